/*
 * Gathers a simulated station's condition into a PanelSnapshot and puts it into words.
 * panel_snapshot() combines firmware variables looked up by symbol name, input pin levels, the
 * watcher's view and the printed event log. Blinking lights and buzzer bursts cannot be seen at
 * one instant, so toggling() looks for them by reading the log backwards. tag_outcome() compares
 * the guns' earlier authorizations with those in the snapshot, so it runs once the guns are filled
 * in. status_lines() formats a finished snapshot and reads nothing from the station.
 */
#include "station_panel.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "board_pins.h"
#include "pilot_circuit.h"

namespace evse {
namespace {

namespace pins = sim::board_pins;

// Indexed by the adopted state, 0 to 3; an empty state has to be caught before the lookup.
constexpr const char* kStateNames[] = {"A", "B", "C", "D"};

// The level the world gives an input pin, whatever the chip makes of it.
bool input_high(const sim::Board& board, sim::PinId pin) {
  return board.chip().input_level(pin);
}

}  // namespace

// "dark" is compared as a word, so it must be spelled as in the log's light events. Only two lit
// colours are joined by a slash, in the order given.
std::string blinking_light(const std::string& one, const std::string& other) {
  if (one == "dark") {
    return "blinking " + other;
  }
  if (other == "dark") {
    return "blinking " + one;
  }
  return "blinking " + one + "/" + other;
}

namespace {

// The newest three events of `source` starting with `prefix`, newest first, when the newest came
// within a blink level of `now` and the one before within a blink level of it; the third may be
// older (with `recent_third`, within a blink level too). A long log is read back only so far.
std::optional<std::array<const Event*, 3>> toggling(const std::vector<Event>& printed,
                                                    const std::string& source,
                                                    std::string_view prefix, sim::Instant now,
                                                    bool recent_third) {
  constexpr int kMostRead = 4096;
  std::array<const Event*, 3> last{};
  size_t found = 0;
  int read = 0;
  for (auto it = printed.rbegin(); it != printed.rend() && found < 3 && read < kMostRead;
       ++it, ++read) {
    // The newest event may be 600 ms old and the one before it 600 ms older, so beyond 1.2 s no
    // pair can qualify and the search ends early. This relies on the log being in time order. Once
    // two are found, only the count of entries read limits the search for the third.
    if (found < 2 && now - it->at > 2 * kBlinkLevel) {
      return std::nullopt;
    }
    if (it->source == source && it->text.starts_with(prefix)) {
      // These point into `printed`, so the result is good only until that vector changes.
      last[found++] = &*it;
    }
  }
  // The newest and third newest must say the same, which tells blinking from a run of different
  // lights: blue, dark, blue passes, but blue, dark, green does not. With now at 10.0 s, events at
  // 9.7, 9.2 and 8.7 s pass on time, their gaps being 0.3, 0.5 and 0.5 s.
  if (found < 3 || now - last[0]->at > kBlinkLevel || last[0]->at - last[1]->at > kBlinkLevel ||
      last[0]->text != last[2]->text || (recent_third && last[1]->at - last[2]->at > kBlinkLevel)) {
    return std::nullopt;
  }
  return last;
}

// To 10 ms: the log times a burst from the tone's first edge to its last, a millisecond short.
std::string milliseconds_text(sim::Cycles c) {
  // Rounds to hundredths of a second and then multiplies by ten: 99 ms gives 9.9, rounded to 10,
  // printed as "100 ms"; 94 ms gives "90 ms".
  return std::to_string(std::llround(sim::seconds(c) * 100) * 10) + " ms";
}

}  // namespace

std::string light_description(const std::vector<Event>& printed, int gun, sim::Instant now,
                              const std::array<bool, 3>& lit) {
  // One toggle and back is enough: waiting for a second would have the panel a second behind.
  if (const auto last = toggling(printed, "gun" + std::to_string(gun), "light ", now, false)) {
    // Drops the six characters of "light " to leave the colours, the earlier light first and the
    // newest second.
    return blinking_light((*last)[1]->text.substr(6), (*last)[0]->text.substr(6));
  }
  return colours(lit);
}

std::string burst_text(sim::Cycles on, sim::Cycles off) {
  return "sounding in bursts, " + milliseconds_text(on) + " on, " + milliseconds_text(off) + " off";
}

std::string buzzer_description(const std::vector<Event>& printed, sim::Instant now, bool sounding) {
  // The empty prefix accepts any event of the buzzer. The third must be recent here, unlike for a
  // light, because both gaps are printed as durations.
  if (const auto last = toggling(printed, "buzzer", "", now, true)) {
    const auto& [newest, middle, oldest] = *last;
    const sim::Cycles newer = newest->at - middle->at;
    const sim::Cycles older = middle->at - oldest->at;
    // A newest event of "sounding" means the gap just ended was silence. Sounding at 1.0 s, silent
    // at 1.1 s and sounding at 1.3 s give older = 100 ms on and newer = 200 ms off; if the newest
    // event is the stop, the two swap roles.
    return newest->text == "sounding" ? burst_text(older, newer) : burst_text(newer, older);
  }
  return sounding ? "sounding" : "silent";
}

GunAuthorization gun_authorization(const sim::Station& station, int gun) {
  // The gun's charge record: Authentication_done, chargingStart, chargingStop, ...
  const auto* record = static_cast<const volatile uint8_t*>(
      station.board().chip().symbol(gun == 1 ? "GUN1" : "GUN2"));
  // Bytes 0 and 2 are read straight from the firmware's memory, so these offsets must follow any
  // change in the record's layout. Authorization counts only as exactly 1, a stop as any value but
  // 0.
  return {record[0] == 1, record[2] != 0};
}

// The checks run from least to most known: too early to tell, no power, then a comparison of each
// gun before and now. The snapshot must already hold its power flag and both authorizations.
std::string tag_outcome(const PresentedTag& tag, const PanelSnapshot& panel, sim::Instant now) {
  char when[32];
  std::snprintf(when, sizeof when, " at %.3f s: ", sim::seconds(tag.at));
  std::string text = "tag " + printable_text(tag.tag) + when;
  // The frame takes 15 ms on the line; the main loop reads it within a pass after that.
  if (now - tag.at < sim::cycles(std::chrono::milliseconds{100})) {
    return text + "being read";
  }
  if (!panel.powered) {
    return text + "the station is off";
  }
  std::string changes;
  for (size_t i = 0; i < 2; ++i) {
    const GunAuthorization& before = tag.before[i];
    const GunAuthorization& after = panel.guns[i].authorization;
    const std::string gun = "gun " + std::to_string(i + 1);
    // Puts a comma before every change but the first, giving for example "gun 1 authorized, gun 2
    // stopped".
    const auto add = [&](const std::string& change) {
      changes += (changes.empty() ? "" : ", ") + change;
    };
    if (!before.authorized && after.authorized) {
      add(gun + " authorized");
    } else if (before.authorized && !after.authorized) {
      add(gun + "'s authorization withdrawn");
    }
    // Tested apart from the authorization, so one gun can contribute two changes. Only a newly
    // recorded stop is told, not its clearing.
    if (!before.stop_recorded && after.stop_recorded) {
      add(gun + " stopped");
    }
  }
  // With nothing changed, what each gun holds is told instead, so that a tag that had no effect
  // still gets an answer.
  if (changes.empty()) {
    const auto held = [&](size_t i) {
      return std::string(panel.guns[i].authorization.authorized ? "" : "not ") + "authorized";
    };
    return text + "no change (gun 1 " + held(0) + ", gun 2 " + held(1) + ")";
  }
  return text + changes;
}

PanelSnapshot panel_snapshot(sim::Station& station, const StationWatcher& watcher,
                             const std::vector<Event>& printed,
                             const std::optional<PresentedTag>& tag) {
  sim::Board& board = station.board();
  const sim::Instant now = board.now();
  PanelSnapshot panel;
  panel.seconds = sim::seconds(now);
  panel.powered = board.powered();
  // Firmware variables are read only under power; otherwise these flags keep their default of
  // false.
  if (panel.powered) {
    panel.boot_window_open = board.variable<volatile uint8_t>("ui8fivesectimeout") == 0;
    panel.configuration_mode = board.variable<volatile uint8_t>("configmode") == 1;
    // The configuration record in force: RFIDBypassEn, then GFDBypassEn (exactly 1: monitored).
    const auto* configuration =
        static_cast<const volatile uint8_t*>(board.chip().symbol("configparameters"));
    // The two settings treat odd values differently: only an exact 1 bypasses the tags, and only
    // an exact 1 turns monitoring on.
    panel.tags_needed = configuration[0] != 1;
    panel.ground_fault_monitored = configuration[1] == 1;
  }
  panel.buzzer = panel.powered && watcher.buzzer_sounding(now);
  panel.buzzer_text = panel.powered ? buzzer_description(printed, now, panel.buzzer) : "silent";
  // The emergency switch, button 1 and the stop buttons count as pressed when their pin is low,
  // whereas a ground fault is a high pin. Pins are read with or without power.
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
    // Without power the log is left aside: its last toggles could still be recent enough to pass
    // for blinking.
    g.light_text = panel.powered ? light_description(printed, gun, now, g.light) : colours(g.light);
    g.stop_pressed = !input_high(board, gun == 1 ? pins::kStopButtonGun1 : pins::kStopButtonGun2);
    if (!panel.powered) {
      // Off is off: no generator, no square wave, nothing adopted.
      g.pwm_on = false;
      g.period.reset();
      // Skips the firmware's fault flag and charge record and the pilot voltages, which keep their
      // defaults of false and 0.
      continue;
    }
    g.pilot_fault = board.variable<volatile uint8_t>(gun == 1 ? "cp_fault" : "cp_fault_1") != 0;
    g.authorization = gun_authorization(station, gun);
    // A stopped wave rests high, so the line then sits at the high level.
    g.pilot_high = station.pilot_voltage(gun, true);
    g.pilot_low = g.pwm_on ? station.pilot_voltage(gun, false) : g.pilot_high;
  }
  // Has to follow the loop, since the outcome is read from the authorizations stored there.
  if (tag) {
    panel.tag_text = tag_outcome(*tag, panel, now);
  }
  return panel;
}

std::string status_lines(const PanelSnapshot& panel) {
  std::string text;
  // Shared by all the formatted lines. snprintf cuts whatever exceeds 255 characters, and the
  // newline at the end would go first, so longer wording needs a larger buffer.
  char buffer[256];
  for (int gun = 1; gun <= 2; ++gun) {
    const GunPanel& g = panel.guns[static_cast<size_t>(gun - 1)];
    std::string pwm = "off";
    if (g.pwm_on && g.period) {
      std::snprintf(buffer, sizeof buffer, "%.2f Hz %.2f%%", g.period->hz, g.period->percent);
      // Copied out before the buffer is used again: the gun's line is written into the same buffer
      // with this text as an argument, and the two must not overlap.
      pwm = buffer;
    } else if (g.pwm_on) {
      pwm = "on";
    }
    // Gives, for example, "gun1: vehicle C, state C, pilot +6.0/-12.0 V, pwm 1000.00 Hz 50.00%,
    // relay closed, light blue, stop released". The sign is printed for positive voltages too.
    std::snprintf(buffer, sizeof buffer,
                  "gun%d: vehicle %c, state %s%s, pilot %+.1f/%+.1f V, pwm %s, relay %s, light %s, "
                  "stop %s\n",
                  gun, g.vehicle, g.state ? kStateNames[*g.state] : "none",
                  g.pilot_fault ? ", pilot fault" : "", g.pilot_high, g.pilot_low, pwm.c_str(),
                  g.relay_closed ? "closed" : "open", g.light_text.c_str(),
                  g.stop_pressed ? "pressed" : "released");
    text += buffer;
  }
  std::snprintf(buffer, sizeof buffer,
                "station: %.3f s, power %s, boot window %s%s, buzzer %s, emergency %s, ground "
                "fault %s, button1 %s, watchdog resets %d\n",
                panel.seconds, panel.powered ? "on" : "off",
                panel.boot_window_open ? "open" : "closed",
                panel.configuration_mode ? ", configuration mode" : "", panel.buzzer_text.c_str(),
                panel.emergency ? "pressed" : "released", panel.ground_fault ? "fault" : "clear",
                panel.button1 ? "pressed" : "released", panel.watchdog_resets);
  text += buffer;
  // Left out without power, when both flags hold only their defaults and would read as real
  // settings.
  if (panel.powered) {
    text += std::string("settings: ground-fault monitoring ") +
            (panel.ground_fault_monitored ? "on" : "off") + ", RFID " +
            (panel.tags_needed ? "tags needed" : "bypassed (no tag needed)") + '\n';
  }
  if (!panel.tag_text.empty()) {
    text += panel.tag_text + '\n';
  }
  return text;
}

}  // namespace evse
