/*
 * Paces the simulated station by the wall clock and feeds it from the terminal, the
 * pseudo-terminal and the front end. Each pass of run() waits at most 5 ms for input, takes what
 * came in, advances the simulation to the instant the wall clock stands for and forwards the
 * station's bytes. That instant is counted from two anchors, wall_start_ and sim_start_, which
 * run() sets and set_speed() moves.
 */
#include "live_session.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <system_error>

#include "pty_bridge.h"

namespace evse {
namespace {

// Reads errno, so call it directly after the failed call, before anything else can change it.
[[noreturn]] void system_failure(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// "2x" is refused because parsing stops before the end. from_chars accepts "inf" and "nan", hence
// the test for a finite number.
std::optional<double> parse_speed(std::string_view text) {
  double times = 0;
  const char* end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, times);
  if (text.empty() || error != std::errc{} || last != end || !std::isfinite(times) || times <= 0 ||
      times > kMostSpeed) {
    return std::nullopt;
  }
  return times;
}

LiveSession::LiveSession(ScenarioRunner& runner, sim::Board& board, LiveOptions options)
    : runner_(runner), board_(board), options_(options), console_(runner, std::cout) {}

// Both anchors move together. If they stayed, a change from 1 to 2 times after 10 s would also
// double the time already run and jump to 20 s.
void LiveSession::set_speed(double speed) {
  wall_start_ = std::chrono::steady_clock::now();
  sim_start_ = board_.now();
  options_.speed = speed;
}

void LiveSession::handle_line(const std::string& line) {
  // Blank and comment lines count too, so that the number in a message matches the input.
  ++line_number_;
  const std::string text = without_comment(line);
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
    // A bad line is reported and the session goes on.
    std::cerr << "stdin:" << line_number_ << ": " << printable_text(error.what()) << std::endl;
  }
}

int LiveSession::run() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked signals no longer end the process; they wait to be read through signal_fd, so the loop
  // can leave and still reach finish().
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    system_failure("cannot block signals");
  }
  Descriptor signal_fd(::signalfd(-1, &signals, SFD_NONBLOCK));
  using WallClock = std::chrono::steady_clock;
  wall_start_ = WallClock::now();
  sim_start_ = board_.now();
  const auto line_now = [this] {
    const std::chrono::duration<double> wall = WallClock::now() - wall_start_;
    return sim_start_ + sim::cycles(wall * options_.speed);
  };
  std::optional<PtyBridge> pty;
  if (options_.pty) {
    pty.emplace(board_, runner_.log(), line_now);
    std::cout << "serial port: " << pty->path() << std::endl;
  }

  bool awaiting_client = pty && options_.wait_client;
  if (!awaiting_client) {
    board_.power_on();
  }
  // Read the anchors at each use: a change of speed moves them.
  const auto wall_of = [&](sim::Instant t) {
    return wall_start_ + std::chrono::duration_cast<WallClock::duration>(
                             std::chrono::duration<double>((t - sim_start_) / options_.speed));
  };
  bool input_open = true;
  std::string pending_input;

  while (!ended_) {
    // follow_client() stands before awaiting_client in the condition so that it runs on every
    // pass, also after the first client came. The supply may already be on by then, through a
    // typed command for instance.
    if (pty && pty->follow_client() && awaiting_client) {
      awaiting_client = false;
      if (!board_.powered()) {
        board_.power_on();
      }
    }
    // Wake when the next byte for the client has left the line, at the latest after 5 ms.
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds{5});
    if (pty && pty->next_due() != sim::kNever) {
      // An overdue byte gives a negative time, which becomes no wait at all.
      wait = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            wall_of(pty->next_due()) - WallClock::now()),
                        std::chrono::nanoseconds{0}, wait);
    }
    const timespec timeout{0, static_cast<long>(wait.count())};
    // poll skips a negative descriptor, so a closed input or an absent pseudo-terminal keeps its
    // slot without waking the loop.
    pollfd fds[3] = {{signal_fd.get(), POLLIN, 0},
                     {input_open ? STDIN_FILENO : -1, POLLIN, 0},
                     {pty ? pty->descriptor() : -1, POLLIN, 0}};
    ::ppoll(fds, 3, &timeout, nullptr);
    if ((fds[0].revents & POLLIN) != 0) {
      break;
    }
    // A closed pipe can report POLLHUP without POLLIN; the read then returns 0 and marks the end
    // of input.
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
        // One read may bring several lines or part of one; an unfinished line stays here until its
        // line end arrives.
        for (size_t end; (end = pending_input.find('\n')) != std::string::npos;) {
          handle_line(pending_input.substr(0, end));
          pending_input.erase(0, end + 1);
        }
      }
    }
    if (pty && (fds[2].revents & POLLIN) != 0) {
      pty->take_client_bytes();
    }
    if (front_end_ != nullptr) {
      front_end_->turn(*this);
    }
    runner_.advance_to(line_now());
    if (pty) {
      pty->forward_station_bytes();
    }
  }
  runner_.finish();
  return static_cast<int>(runner_.failures().size());
}

}  // namespace evse
