// What the station's front panel shows at one instant: per gun the vehicle, the adopted state,
// the square wave, relay, light and stop button, and the station's own inputs and outputs. The
// terminal's `status` prints it; the web panel sends it as JSON.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "event_log.h"
#include "station.h"
#include "station_watcher.h"

namespace evse {

struct GunPanel {
  char vehicle = 'A';
  std::optional<int> state;  // 0 to 3 for A to D
  bool pwm_on = false;
  std::optional<PwmPeriod> period;
  bool relay_closed = false;
  std::array<bool, 3> light{};  // red, green, blue lit now
  std::string light_text;       // "blue", "blinking blue", "dark"
  bool stop_pressed = false;
  double pilot_high = 0;  // pilot volts with the generator high and low: the wave's envelope
  double pilot_low = 0;
};

struct PanelSnapshot {
  double seconds = 0;
  bool powered = false;
  bool boot_window_open = false;
  bool configuration_mode = false;
  bool buzzer = false;
  bool emergency = false;
  bool ground_fault = false;
  bool button1 = false;
  int watchdog_resets = 0;
  std::array<GunPanel, 2> guns;
};

// `printed` is the event log so far; a light that has toggled back and forth lately blinks.
PanelSnapshot panel_snapshot(sim::Station& station, const StationWatcher& watcher,
                             const std::vector<Event>& printed);

// One line per gun, then one for the station.
std::string status_lines(const PanelSnapshot& panel);

// The lights blink with 500 ms per level; a little more covers a late tick.
inline constexpr sim::Cycles kBlinkLevel = sim::cycles(std::chrono::milliseconds{600});
// "blinking blue" for blue and dark, "blinking green+blue/red" for two lit colours.
std::string blinking_light(const std::string& one, const std::string& other);

// Describes a gun's light from the log's light events: "blinking blue" while it keeps toggling
// at the blink rate, else the colours lit now.
std::string light_description(const std::vector<Event>& printed, int gun, sim::Instant now,
                              const std::array<bool, 3>& lit);

}  // namespace evse
