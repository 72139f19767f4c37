// The live terminal's own commands next to the scenario language (`help`, `status`), and the
// filter that leaves the blinking of the lights out of the log.
#pragma once

#include <array>
#include <optional>
#include <ostream>
#include <string>

#include "event_log.h"
#include "scenario_runner.h"

namespace evse {

// The commands that live mode takes, one per line, as `help` prints them.
std::string live_help();

// The terminal's own questions, which read the station instead of acting on it.
enum class ConsoleQuery { Help, Status };
// `help` or `status`; nothing for any other command. Throws ScenarioError for either with words
// after it.
std::optional<ConsoleQuery> console_query(const std::string& text);

class LiveConsole {
 public:
  LiveConsole(ScenarioRunner& runner, std::ostream& out) : runner_(runner), out_(out) {}
  // Carries out `help` or `status` and returns true; false for anything else. Throws
  // ScenarioError for either with words after it.
  bool handle(const std::string& text);

 private:
  ScenarioRunner& runner_;
  std::ostream& out_;
};

// For EventLog::set_filter: once a light goes back to the colour it had two changes ago within
// the blink period, says "light blinking ..." once and leaves out the toggles that follow, until
// the light does something else. The buzzer's bursts likewise: "buzzer sounding in bursts, 100 ms
// on, 100 ms off".
class BlinkingLightsFilter {
 public:
  bool operator()(Event& event);

 private:
  struct Light {
    std::string previous[2];  // newest first
    sim::Instant previous_at[2]{};
    bool blinking = false;
  };
  std::array<Light, 3> lights_;  // both guns' lights and the buzzer
};

}  // namespace evse
