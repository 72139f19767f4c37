#include "checkpoints.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <utility>

namespace gdb {
namespace {

enum : uint8_t { kQuit = 0, kResume = 1, kLookAhead = 2, kAbort = 3 };
// What a checkpoint sends back: a look ahead's answer, or that an abort was done.
enum : uint8_t { kAnswer = 0, kAborted = 3 };

// The whole of `size` bytes sent or received; false if the other end is gone.
template <typename Bytes, typename Transfer>
bool whole(int fd, Bytes* data, size_t size, Transfer transfer) {
  while (size > 0) {
    const ssize_t n = transfer(fd, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const char* data, size_t size) {
  return whole(fd, data, size,
               [](int f, const char* d, size_t n) { return ::send(f, d, n, MSG_NOSIGNAL); });
}

bool read_all(int fd, char* data, size_t size) {
  return whole(fd, data, size, [](int f, char* d, size_t n) { return ::recv(f, d, n, 0); });
}

void reap_ended_copies() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

// While the copy `look` runs ahead, the checkpoint stays ready to end it when it is no longer
// wanted (the client interrupted the continue back, or went away). A message that is not an
// abort comes only once the look ahead has answered: it is returned, for the checkpoint itself.
std::optional<std::pair<uint8_t, std::string>> await_look_ahead(pid_t look, int channel) {
  for (;;) {
    if (::waitpid(look, nullptr, WNOHANG) == look) {
      return std::nullopt;
    }
    if (!readable(channel, 20)) {
      continue;
    }
    auto message = receive_message(channel);
    if (message && message->first != kAbort) {
      ::waitpid(look, nullptr, 0);
      return message;
    }
    ::kill(look, SIGKILL);
    ::waitpid(look, nullptr, 0);
    if (!message) {
      ::_exit(0);
    }
    send_message(channel, kAborted, {});
    return std::nullopt;
  }
}

}  // namespace

bool send_message(int channel, uint8_t kind, const std::string& bytes) {
  const auto size = static_cast<uint32_t>(bytes.size());
  const char header[5] = {static_cast<char>(kind), static_cast<char>(size),
                          static_cast<char>(size >> 8), static_cast<char>(size >> 16),
                          static_cast<char>(size >> 24)};
  return write_all(channel, header, sizeof header) && write_all(channel, bytes.data(), size);
}

std::optional<std::pair<uint8_t, std::string>> receive_message(int channel) {
  unsigned char header[5];
  if (!read_all(channel, reinterpret_cast<char*>(header), sizeof header)) {
    return std::nullopt;
  }
  const uint32_t size = uint32_t{header[1]} | uint32_t{header[2]} << 8 | uint32_t{header[3]} << 16 |
                        uint32_t{header[4]} << 24;
  std::string bytes(size, '\0');
  if (!read_all(channel, bytes.data(), size)) {
    return std::nullopt;
  }
  return std::pair{header[0], std::move(bytes)};
}

Checkpoints::Checkpoints(RunLineage& lineage, uint64_t spacing, size_t budget)
    : lineage_(lineage), spacing_(spacing), budget_(budget < 3 ? 3 : budget) {}

Checkpoints::~Checkpoints() {
  clear();
}

std::optional<Wake> Checkpoints::take(uint64_t count, sim::Instant at) {
  lineage_.prepare();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw std::system_error(errno, std::generic_category(), "gdb: a checkpoint's channel");
  }
  // What is buffered would be written by both processes.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    throw std::system_error(errno, std::generic_category(), "gdb: a checkpoint (fork)");
  }
  if (pid > 0) {
    ::close(ends[1]);
    list_.push_back({count, at, ends[0], pid});
    thin(count);
    return std::nullopt;
  }
  // The frozen copy: it waits for its channel until it is woken, ended, or left alone.
  lineage_.became_copy();
  ::close(ends[0]);
  int channel = ends[1];
  std::optional<std::pair<uint8_t, std::string>> pending;
  for (;;) {
    const auto message = pending ? std::exchange(pending, std::nullopt) : receive_message(channel);
    reap_ended_copies();
    if (!message || message->first == kQuit) {
      ::_exit(0);
    }
    if (message->first == kAbort) {
      send_message(channel, kAborted, {});  // its look ahead had ended before the abort came
      continue;
    }
    if (message->first == kLookAhead) {
      const pid_t look = ::fork();
      if (look == 0) {
        return Wake{Wake::Kind::LookAhead, message->second, channel};
      }
      if (look > 0) {
        pending = await_look_ahead(look, channel);
      }
      continue;
    }
    // Resume: the copy takes the run over and this checkpoint stays, on a new channel to it.
    int next[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, next) != 0) {
      ::_exit(1);
    }
    const pid_t present = ::fork();
    if (present < 0) {
      ::_exit(1);
    }
    if (present == 0) {
      ::close(channel);
      ::close(next[1]);
      list_.push_back({count, at, next[0], ::getppid()});
      return Wake{Wake::Kind::Resume, message->second, -1};
    }
    ::close(next[0]);
    ::close(channel);
    channel = next[1];
  }
}

std::optional<size_t> Checkpoints::newest_at_or_before(uint64_t count) const {
  for (size_t i = list_.size(); i-- > 0;) {
    if (list_[i].count <= count) {
      return i;
    }
  }
  return std::nullopt;
}

bool Checkpoints::wake(size_t index, Wake::Kind kind, const std::string& message) {
  std::cout.flush();
  std::fflush(nullptr);
  const uint8_t code = kind == Wake::Kind::Resume ? kResume : kLookAhead;
  if (send_message(list_[index].channel, code, message)) {
    return true;
  }
  ::close(list_[index].channel);
  list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(index));
  return false;
}

Checkpoints::Answer Checkpoints::answer(size_t index, int interrupt_fd,
                                        const std::function<bool()>& interrupted) {
  const int channel = list_[index].channel;
  for (;;) {
    pollfd watched[2] = {{channel, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
    if (::poll(watched, interrupt_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {Answer::Kind::Lost, {}};
    }
    if (watched[0].revents != 0) {
      auto reply = receive_message(channel);
      if (!reply) {
        return {Answer::Kind::Lost, {}};
      }
      return {Answer::Kind::Seen, std::move(reply->second)};
    }
    if (watched[1].revents != 0 && interrupted()) {
      break;
    }
  }
  // Ended: an answer that was on its way already is passed over.
  if (!send_message(channel, kAbort, {})) {
    return {Answer::Kind::Lost, {}};
  }
  for (;;) {
    const auto reply = receive_message(channel);
    if (!reply) {
      return {Answer::Kind::Lost, {}};
    }
    if (reply->first == kAborted) {
      return {Answer::Kind::Interrupted, {}};
    }
  }
}

void Checkpoints::drop(size_t index) {
  const Checkpoint gone = list_[index];
  list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(index));
  send_message(gone.channel, kQuit, {});
  ::close(gone.channel);
  ::waitpid(gone.pid, nullptr, 0);  // only where it is this process's own copy
}

void Checkpoints::drop_after(uint64_t count) {
  while (!list_.empty() && list_.back().count > count) {
    drop(list_.size() - 1);
  }
}

void Checkpoints::clear() {
  while (!list_.empty()) {
    drop(list_.size() - 1);
  }
}

void Checkpoints::release() {
  for (const Checkpoint& c : list_) {
    ::close(c.channel);
  }
  list_.clear();
}

// Over budget: the one whose going leaves the smallest gap for its age goes, so that the spacing
// grows with the distance from the present; the first (the start of the history) and the newest
// stay.
void Checkpoints::thin(uint64_t now) {
  while (list_.size() > budget_) {
    size_t victim = 1;
    double best = 0;
    for (size_t i = 1; i + 1 < list_.size(); ++i) {
      const double gap = static_cast<double>(list_[i + 1].count - list_[i - 1].count);
      const double age = static_cast<double>(now - list_[i - 1].count) + 1;
      if (i == 1 || gap / age < best) {
        best = gap / age;
        victim = i;
      }
    }
    drop(victim);
  }
}

}  // namespace gdb
