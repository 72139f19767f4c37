#include "pty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace evse {

Descriptor::~Descriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Descriptor::Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  std::swap(fd_, other.fd_);
  return *this;
}

namespace {

[[noreturn]] void system_failure(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

int baud_of(speed_t speed) {
  switch (speed) {
    case B50:
      return 50;
    case B75:
      return 75;
    case B110:
      return 110;
    case B134:
      return 134;
    case B150:
      return 150;
    case B200:
      return 200;
    case B300:
      return 300;
    case B600:
      return 600;
    case B1200:
      return 1200;
    case B1800:
      return 1800;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    case B460800:
      return 460800;
    case B500000:
      return 500000;
    case B576000:
      return 576000;
    case B921600:
      return 921600;
    case B1000000:
      return 1000000;
    case B1152000:
      return 1152000;
    case B1500000:
      return 1500000;
    case B2000000:
      return 2000000;
    case B2500000:
      return 2500000;
    case B3000000:
      return 3000000;
    case B3500000:
      return 3500000;
    case B4000000:
      return 4000000;
    default:
      return 0;
  }
}

}  // namespace

PtyPort::PtyPort() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK)) {
  if (master_.get() < 0 || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
    system_failure("cannot create a pseudo-terminal");
  }
  const char* name = ::ptsname(master_.get());
  if (name == nullptr) {
    system_failure("cannot name the pseudo-terminal");
  }
  path_ = name;
  // Opened and closed once, the slave side reports a hang-up on the master until a client opens
  // it; before that first open it would look connected.
  const Descriptor slave(::open(path_.c_str(), O_RDWR | O_NOCTTY));
  if (slave.get() < 0) {
    system_failure("cannot open the pseudo-terminal");
  }
  reset_terminal();
}

void PtyPort::reset_terminal() {
  termios settings{};
  if (::tcgetattr(master_.get(), &settings) != 0) {
    return;
  }
  ::cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  ::cfsetispeed(&settings, B9600);
  ::cfsetospeed(&settings, B9600);
  ::tcsetattr(master_.get(), TCSANOW, &settings);
  ::tcflush(master_.get(), TCIOFLUSH);
}

bool PtyPort::connected() {
  pollfd fd{master_.get(), 0, 0};
  const bool now = ::poll(&fd, 1, 0) >= 0 && (fd.revents & POLLHUP) == 0;
  if (connected_ && !now) {
    reset_terminal();
  }
  connected_ = now;
  return connected_;
}

int PtyPort::client_baud() const {
  termios settings{};
  if (::tcgetattr(master_.get(), &settings) != 0) {
    return 0;
  }
  return baud_of(::cfgetospeed(&settings));
}

PtyPort::ErrorMarking PtyPort::error_marking() const {
  termios settings{};
  if (::tcgetattr(master_.get(), &settings) != 0) {
    return {};
  }
  return {(settings.c_iflag & INPCK) != 0, (settings.c_iflag & IGNPAR) != 0,
          (settings.c_iflag & PARMRK) != 0};
}

std::vector<uint8_t> PtyPort::read() {
  std::vector<uint8_t> bytes;
  uint8_t buffer[256];
  for (;;) {
    const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
    if (n <= 0) {
      break;  // nothing waiting (EAGAIN), or no client (EIO)
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

void PtyPort::write(std::span<const uint8_t> bytes) {
  if (!connected_ || bytes.empty()) {
    return;
  }
  // A client that does not read loses what overflows its queue, as on a real line.
  (void)!::write(master_.get(), bytes.data(), bytes.size());
}

bool PtyPort::write_received(std::span<const DecodedByte> bytes) {
  const ErrorMarking marking = error_marking();
  if (marking.check && marking.mark && !marking.ignore) {
    return write_with_parity_marks(bytes);
  }
  std::vector<uint8_t> out;
  for (const DecodedByte& d : bytes) {
    if (!d.framing_error || !marking.check) {
      out.push_back(d.value);
    } else if (!marking.ignore) {
      out.push_back(0x00);
    }
  }
  write(out);
  return true;
}

// With PARMRK set the terminal layer doubles every 0xFF it takes in, as it must for a 0xFF that a
// real port received whole, so a mark (0xFF 0x00 before the byte) written through the master
// would read 0xFF 0xFF 0x00. The mark therefore goes in with the flag off. Bytes written through
// the master are taken in later, by the kernel's worker, under whatever flags are set by then; so
// here every byte is put into the client's input queue at once (TIOCSTI), in order, each under
// the flags it needs. The client may see PARMRK off for the microseconds a mark takes. Where the
// kernel refuses that (it needs the right to administer the system), the bytes go through the
// master and each mark reads with its 0xFF doubled.
bool PtyPort::write_with_parity_marks(std::span<const DecodedByte> bytes) {
  if (!connected_ || bytes.empty()) {
    return true;
  }
  const Descriptor slave(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  termios flags{};
  const auto insert = [&](uint8_t byte) { return ::ioctl(slave.get(), TIOCSTI, &byte) == 0; };
  bool exact = slave.get() >= 0 && ::tcgetattr(master_.get(), &flags) == 0;
  std::vector<uint8_t> through_master;
  for (const DecodedByte& d : bytes) {
    if (exact && !d.framing_error) {
      exact = insert(d.value);
      if (exact) {
        continue;
      }
    } else if (exact) {
      termios unmarked = flags;
      unmarked.c_iflag &= ~static_cast<tcflag_t>(PARMRK);
      exact = ::tcsetattr(master_.get(), TCSANOW, &unmarked) == 0 && insert(0xFF) && insert(0x00) &&
              insert(d.value);
      ::tcsetattr(master_.get(), TCSANOW, &flags);
      if (exact) {
        continue;
      }
    }
    if (d.framing_error) {
      through_master.insert(through_master.end(), {0xFF, 0x00});
    }
    through_master.push_back(d.value);
  }
  write(through_master);
  return through_master.empty();
}

}  // namespace evse
