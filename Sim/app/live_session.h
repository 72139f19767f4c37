// Runs the station in real time (or a multiple of it): commands typed on standard input are
// carried out at once, and with a pseudo-terminal a real terminal program can be the station's
// serial peer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "live_console.h"
#include "live_front_end.h"
#include "scenario_runner.h"

namespace evse {

// The fastest a live run goes: at 10,000 times, a second of the station's life takes 0.1 ms.
inline constexpr double kMostSpeed = 10000;
// A speed as typed: a finite number above 0 and at most kMostSpeed; nothing otherwise.
std::optional<double> parse_speed(std::string_view text);
inline constexpr const char* kSpeedRule = "a number above 0 and at most 10000";

struct LiveOptions {
  double speed = 1.0;
  bool pty = false;
  bool wait_client = false;   // with a pseudo-terminal: power on when a client first opens it
  bool quiet_lights = false;  // leave the blinking of the lights out of the log
};

class LiveSession {
 public:
  LiveSession(ScenarioRunner& runner, sim::Board& board, LiveOptions options);
  // Runs until `end`, end of input (without a pseudo-terminal or a front end), SIGINT or
  // SIGTERM; returns the number of failed expectations. Throws std::system_error when the
  // pseudo-terminal cannot be made.
  int run();

  void set_front_end(LiveFrontEnd* front_end) { front_end_ = front_end; }
  ScenarioRunner& runner() { return runner_; }
  sim::Board& board() { return board_; }
  double speed() const { return options_.speed; }
  // Goes on from the simulated time reached so far at the new speed.
  void set_speed(double speed);

 private:
  void handle_line(const std::string& line);

  ScenarioRunner& runner_;
  sim::Board& board_;
  LiveOptions options_;
  LiveConsole console_;
  LiveFrontEnd* front_end_ = nullptr;
  std::chrono::steady_clock::time_point wall_start_;
  sim::Instant sim_start_{};
  bool ended_ = false;
  int line_number_ = 0;
};

}  // namespace evse
