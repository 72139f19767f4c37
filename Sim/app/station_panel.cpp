#include "station_panel.h"

#include <cstdio>

#include "board_pins.h"
#include "pilot_circuit.h"

namespace evse {
namespace {

namespace pins = sim::board_pins;

constexpr const char* kStateNames[] = {"A", "B", "C", "D"};

// The level the world gives an input pin, whatever the chip makes of it.
bool input_high(const sim::Board& board, sim::PinId pin) {
  return board.chip().input_level(pin);
}

}  // namespace

std::string blinking_light(const std::string& one, const std::string& other) {
  if (one == "dark") {
    return "blinking " + other;
  }
  if (other == "dark") {
    return "blinking " + one;
  }
  return "blinking " + one + "/" + other;
}

std::string light_description(const std::vector<Event>& printed, int gun, sim::Instant now,
                              const std::array<bool, 3>& lit) {
  const std::string source = "gun" + std::to_string(gun);
  std::vector<const Event*> last;  // newest first
  // Only the last three blink levels matter: the log before them need not be read.
  for (auto it = printed.rbegin();
       it != printed.rend() && last.size() < 3 && now - it->at <= 3 * kBlinkLevel; ++it) {
    if (it->source == source && it->text.starts_with("light ")) {
      last.push_back(&*it);
    }
  }
  if (last.size() == 3 && now - last[0]->at <= kBlinkLevel &&
      last[0]->at - last[1]->at <= kBlinkLevel && last[1]->at - last[2]->at <= kBlinkLevel &&
      last[0]->text == last[2]->text) {
    return blinking_light(last[1]->text.substr(6), last[0]->text.substr(6));
  }
  return colours(lit);
}

PanelSnapshot panel_snapshot(sim::Station& station, const StationWatcher& watcher,
                             const std::vector<Event>& printed) {
  sim::Board& board = station.board();
  const sim::Instant now = board.now();
  PanelSnapshot panel;
  panel.seconds = sim::seconds(now);
  panel.powered = board.powered();
  if (panel.powered) {
    panel.boot_window_open = board.variable<volatile uint8_t>("ui8fivesectimeout") == 0;
    panel.configuration_mode = board.variable<volatile uint8_t>("configmode") == 1;
  }
  panel.buzzer = watcher.buzzer_sounding(now);
  panel.emergency = !input_high(board, pins::kEmergencySwitch);
  panel.ground_fault = input_high(board, pins::kGroundFault);
  panel.button1 = !input_high(board, pins::kUserButton1);
  panel.watchdog_resets = board.watchdog_resets();
  for (int gun = 1; gun <= 2; ++gun) {
    GunPanel& g = panel.guns[static_cast<size_t>(gun - 1)];
    const sim::VehicleState vehicle = station.vehicle(gun);
    g.vehicle = "ABCDEF"[static_cast<int>(vehicle)];
    g.state = watcher.state(gun);
    g.pwm_on = watcher.pwm_on(gun);
    g.period = watcher.last_period(gun);
    g.relay_closed = watcher.relay_closed(gun);
    g.light = watcher.light(gun);
    g.light_text = light_description(printed, gun, now, g.light);
    g.stop_pressed = !input_high(board, gun == 1 ? pins::kStopButtonGun1 : pins::kStopButtonGun2);
    // A stopped wave rests high, so the line then sits at the high level.
    g.pilot_high = station.pilot_voltage(gun, true);
    g.pilot_low = g.pwm_on ? station.pilot_voltage(gun, false) : g.pilot_high;
  }
  return panel;
}

std::string status_lines(const PanelSnapshot& panel) {
  std::string text;
  char buffer[256];
  for (int gun = 1; gun <= 2; ++gun) {
    const GunPanel& g = panel.guns[static_cast<size_t>(gun - 1)];
    std::string pwm = "off";
    if (g.pwm_on && g.period) {
      std::snprintf(buffer, sizeof buffer, "%.2f Hz %.2f%%", g.period->hz, g.period->percent);
      pwm = buffer;
    } else if (g.pwm_on) {
      pwm = "on";
    }
    std::snprintf(buffer, sizeof buffer,
                  "gun%d: vehicle %c, state %s, pilot %+.1f/%+.1f V, pwm %s, relay %s, light %s, "
                  "stop %s\n",
                  gun, g.vehicle, g.state ? kStateNames[*g.state] : "none", g.pilot_high,
                  g.pilot_low, pwm.c_str(), g.relay_closed ? "closed" : "open",
                  g.light_text.c_str(), g.stop_pressed ? "pressed" : "released");
    text += buffer;
  }
  std::snprintf(
      buffer, sizeof buffer,
      "station: %.3f s, power %s, boot window %s%s, buzzer %s, emergency %s, ground "
      "fault %s, button1 %s, watchdog resets %d\n",
      panel.seconds, panel.powered ? "on" : "off", panel.boot_window_open ? "open" : "closed",
      panel.configuration_mode ? ", configuration mode" : "", panel.buzzer ? "sounding" : "silent",
      panel.emergency ? "pressed" : "released", panel.ground_fault ? "fault" : "clear",
      panel.button1 ? "pressed" : "released", panel.watchdog_resets);
  return text + buffer;
}

}  // namespace evse
