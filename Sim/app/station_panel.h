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

// What the firmware holds about a gun's right to charge.
struct GunAuthorization {
  bool authorized = false;     // a tag (or the bypass) let it start
  bool stop_recorded = false;  // a stop holds it until the vehicle is unplugged
  friend bool operator==(const GunAuthorization&, const GunAuthorization&) = default;
};
GunAuthorization gun_authorization(const sim::Station& station, int gun);

// A tag the reader presented, with what the guns held just before.
struct PresentedTag {
  std::string tag;
  sim::Instant at{};
  std::array<GunAuthorization, 2> before{};
};

struct GunPanel {
  char vehicle = 'A';
  std::optional<int> state;  // 0 to 3 for A to D; nothing while unpowered
  bool pilot_fault = false;  // the pilot read 0 V or -12 V while charging
  GunAuthorization authorization;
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
  std::string buzzer_text;  // "silent", "sounding", "sounding in bursts, 100 ms on, 100 ms off"
  bool ground_fault_monitored = false;
  bool tags_needed = false;  // RFID mode: a gun starts only on its tag
  bool emergency = false;
  bool ground_fault = false;
  bool button1 = false;
  int watchdog_resets = 0;
  std::array<GunPanel, 2> guns;
  std::string tag_text;  // the last tag presented and what the station made of it; "" for none
};

// `printed` is the event log so far; a light that has toggled back and forth lately blinks.
PanelSnapshot panel_snapshot(sim::Station& station, const StationWatcher& watcher,
                             const std::vector<Event>& printed,
                             const std::optional<PresentedTag>& tag = std::nullopt);

// "tag ABC at 12.345 s: gun 1 authorized", once the station has had the time to read it.
std::string tag_outcome(const PresentedTag& tag, const PanelSnapshot& panel, sim::Instant now);

// One line per gun, then one for the station.
std::string status_lines(const PanelSnapshot& panel);

// The lights blink with 500 ms per level; a little more covers a late tick.
inline constexpr sim::Cycles kBlinkLevel = sim::cycles(std::chrono::milliseconds{600});
// "blinking blue" for blue and dark, "blinking green+blue/red" for two lit colours.
std::string blinking_light(const std::string& one, const std::string& other);

// Describes a gun's light from the log's light events: "blinking blue" once it has toggled and
// come back at the blink rate, else the colours lit now.
std::string light_description(const std::vector<Event>& printed, int gun, sim::Instant now,
                              const std::array<bool, 3>& lit);
// The buzzer as the log's events show it: "sounding in bursts, 100 ms on, 100 ms off" while it
// keeps starting and stopping within a blink level, else "sounding" or "silent".
std::string buzzer_description(const std::vector<Event>& printed, sim::Instant now, bool sounding);
// "sounding in bursts, 100 ms on, 100 ms off" from a start, its stop and the next start.
std::string burst_text(sim::Cycles on, sim::Cycles off);

}  // namespace evse
