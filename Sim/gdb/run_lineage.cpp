#include "run_lineage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>

namespace gdb {

RunLineage::~RunLineage() {
  for (const int fd : {status_read_, status_write_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void RunLineage::prepare() {
  if (status_write_ >= 0) {
    return;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "gdb: the run's status channel");
  }
  status_read_ = ends[0];
  status_write_ = ends[1];
}

void RunLineage::became_copy() {
  copy_ = true;
  if (status_read_ >= 0) {
    ::close(status_read_);
    status_read_ = -1;
  }
}

void RunLineage::hand_over() {
  if (copy_) {
    ::_exit(0);
  }
  // The first process: every copy holds the status channel open until it ends, so that the end
  // of the channel without a status means the run was lost.
  ::close(status_write_);
  unsigned char status = 0;
  ssize_t n = 0;
  do {
    n = ::read(status_read_, &status, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    std::fputs("evse-sim: the process carrying the run ended without its exit status\n", stderr);
    ::_exit(1);
  }
  ::_exit(status);
}

int RunLineage::finish(int status) {
  if (looks_ahead_) {
    ::_exit(1);
  }
  if (!copy_ || status_write_ < 0) {
    return status;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // the first process may have been killed meanwhile
  const auto byte = static_cast<unsigned char>(status);
  ssize_t n = 0;
  do {
    n = ::write(status_write_, &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(status_write_);
  status_write_ = -1;
  return status;
}

}  // namespace gdb
