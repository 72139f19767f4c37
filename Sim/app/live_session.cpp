#include "live_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace evse {
namespace {

// A file descriptor that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void system_failure(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The master side of a pseudo-terminal whose slave a terminal program opens. We hold the slave
// open too, in raw mode, so the line discipline passes every byte through and the master stays
// usable while no program has it open.
struct PseudoTerminal {
  Descriptor master;
  Descriptor slave;
  std::string path;
};

PseudoTerminal open_pseudo_terminal() {
  Descriptor master(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK));
  if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    system_failure("cannot create a pseudo-terminal");
  }
  const char* name = ::ptsname(master.get());
  if (name == nullptr) {
    system_failure("cannot name the pseudo-terminal");
  }
  std::string path = name;
  Descriptor slave(::open(path.c_str(), O_RDWR | O_NOCTTY));
  if (slave.get() < 0) {
    system_failure("cannot open the pseudo-terminal");
  }
  termios raw{};
  ::tcgetattr(slave.get(), &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave.get(), TCSANOW, &raw);
  return PseudoTerminal{std::move(master), std::move(slave), path};
}

}  // namespace

LiveSession::LiveSession(ScenarioRunner& runner, sim::Board& board, LiveOptions options)
    : runner_(runner), board_(board), options_(options), console_(runner, std::cout) {}

void LiveSession::set_speed(double speed) {
  wall_start_ = std::chrono::steady_clock::now();
  sim_start_ = board_.now();
  options_.speed = speed;
}

void LiveSession::handle_line(const std::string& line) {
  ++line_number_;
  std::string text = line.substr(0, line.find('#'));
  if (text.find_first_not_of(" \t\r") == std::string::npos) {
    return;
  }
  try {
    if (console_.handle(text)) {
      return;
    }
    std::optional<sim::Cycles> within;
    const auto command = parse_command(text, &within);
    if (const auto* action = std::get_if<Action>(&command)) {
      ended_ = !runner_.perform(*action);
    } else {
      runner_.expect(std::get<Expectation>(command), within,
                     "stdin:" + std::to_string(line_number_) + ": " + text);
    }
  } catch (const ScenarioError& error) {
    std::cerr << "stdin:" << line_number_ << ": " << error.what() << std::endl;
  }
}

int LiveSession::run() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    system_failure("cannot block signals");
  }
  Descriptor signal_fd(::signalfd(-1, &signals, SFD_NONBLOCK));
  std::optional<PseudoTerminal> pty;
  if (options_.pty) {
    pty.emplace(open_pseudo_terminal());
    std::cout << "serial port: " << pty->path << std::endl;
  }

  board_.power_on();
  wall_start_ = std::chrono::steady_clock::now();
  sim_start_ = board_.now();
  size_t forwarded = board_.sent().size();
  bool input_open = true;
  std::string pending_input;

  while (!ended_) {
    pollfd fds[3] = {{signal_fd.get(), POLLIN, 0},
                     {input_open ? STDIN_FILENO : -1, POLLIN, 0},
                     {pty ? pty->master.get() : -1, POLLIN, 0}};
    ::poll(fds, 3, 5);
    if ((fds[0].revents & POLLIN) != 0) {
      break;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[4096];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        input_open = false;
        if (!pty && front_end_ == nullptr) {
          break;
        }
      } else {
        pending_input.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending_input.find('\n')) != std::string::npos;) {
          handle_line(pending_input.substr(0, end));
          pending_input.erase(0, end + 1);
        }
      }
    }
    if (pty && (fds[2].revents & POLLIN) != 0) {
      uint8_t buffer[256];
      const ssize_t n = ::read(pty->master.get(), buffer, sizeof buffer);
      if (n > 0) {
        board_.send(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
      }
    }
    if (front_end_ != nullptr) {
      front_end_->turn(*this);
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start_;
    runner_.advance_to(sim_start_ + sim::cycles(wall * options_.speed));
    if (pty) {
      const auto& sent = board_.sent();
      for (; forwarded < sent.size(); ++forwarded) {
        const uint8_t byte = sent[forwarded].byte;
        (void)!::write(pty->master.get(), &byte, 1);
      }
    }
  }
  runner_.finish();
  return static_cast<int>(runner_.failures().size());
}

}  // namespace evse
