#include "station_watcher.h"

#include <algorithm>
#include <cstdio>

#include "board_pins.h"

namespace evse {
namespace {

namespace pins = sim::board_pins;

// A square wave at 500 Hz changes every millisecond; a longer quiet means it has stopped.
constexpr sim::Cycles kBuzzerQuiet = sim::cycles(std::chrono::microseconds{1500});
constexpr const char* kStateNames[] = {"A", "B", "C", "D"};

std::optional<std::pair<int, int>> light_pin(sim::PinId pin) {
  static constexpr std::pair<sim::PinId, std::pair<int, int>> kLights[] = {
      {pins::kLed1Red, {1, 0}}, {pins::kLed1Green, {1, 1}}, {pins::kLed1Blue, {1, 2}},
      {pins::kLed2Red, {2, 0}}, {pins::kLed2Green, {2, 1}}, {pins::kLed2Blue, {2, 2}}};
  for (const auto& [id, where] : kLights) {
    if (id == pin) {
      return where;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string colours(const std::array<bool, 3>& lit) {
  static constexpr const char* kNames[] = {"red", "green", "blue"};
  std::string text;
  for (size_t i = 0; i < 3; ++i) {
    if (lit[i]) {
      text += (text.empty() ? "" : "+") + std::string(kNames[i]);
    }
  }
  return text.empty() ? "dark" : text;
}

StationWatcher::StationWatcher(sim::Board& board, EventLog& log)
    : board_(board),
      log_(log),
      state_gun1_(&board.variable<volatile uint8_t>("CURRENT_STATE")),
      state_gun2_(&board.variable<volatile uint8_t>("CURRENT_STATE_1")),
      window_(&board.variable<volatile uint8_t>("ui8fivesectimeout")),
      configuration_(&board.variable<volatile uint8_t>("configmode")) {
  board_.add_observer(*this);
}

StationWatcher::~StationWatcher() {
  board_.remove_observer(*this);
}

bool StationWatcher::relay_closed(int gun) const {
  return board_.pin(gun == 1 ? pins::kRelayGun1 : pins::kRelayGun2) == sim::PinState::Low;
}

std::array<bool, 3> StationWatcher::light(int gun) const {
  const auto lit = [&](sim::PinId pin) { return board_.pin(pin) == sim::PinState::High; };
  if (gun == 1) {
    return {lit(pins::kLed1Red), lit(pins::kLed1Green), lit(pins::kLed1Blue)};
  }
  return {lit(pins::kLed2Red), lit(pins::kLed2Green), lit(pins::kLed2Blue)};
}

bool StationWatcher::buzzer_sounding(sim::Instant now) const {
  return buzzer_on_ && now - buzzer_toggled_ <= kBuzzerQuiet;
}

std::optional<int> StationWatcher::state(int gun) const {
  // Unpowered, or powered but not yet started: the memory still holds the last state, which
  // nothing has adopted.
  if (!board_.powered() || starting_[index(gun)]) {
    return std::nullopt;
  }
  const uint8_t code = gun == 1 ? *state_gun1_ : *state_gun2_;
  if (code > 3) {
    return std::nullopt;
  }
  return code;
}

void StationWatcher::poll(sim::Instant now) {
  for (int gun = 1; gun <= 2; ++gun) {
    const uint8_t code = gun == 1 ? *state_gun1_ : *state_gun2_;
    if (code > 3) {
      starting_[index(gun)] = false;  // the start-up has set the state to unclassified
    }
    // Before that the memory holds what the power left there (the old state, or zeros).
    if (!starting_[index(gun)] && code != states_[index(gun)]) {
      states_[index(gun)] = code;
      if (code <= 3) {
        log_.add(now, "gun" + std::to_string(gun), std::string("state ") + kStateNames[code]);
      }
    }
    const Light& light = lights_[index(gun)];
    if (light.changed && *light.changed < now) {
      report_light(gun);
    }
  }
  if (*window_ != window_closed_) {
    window_closed_ = *window_;
    if (window_closed_ == 1) {
      log_.add(now, "station", "boot window closed");
    }
  }
  if (*configuration_ != config_mode_) {
    config_mode_ = *configuration_;
    if (config_mode_ == 1) {
      log_.add(now, "station", "configuration mode entered");
    }
  }
  if (buzzer_on_ && now - buzzer_toggled_ > kBuzzerQuiet) {
    buzzer_on_ = false;
    log_.add(buzzer_toggled_, "buzzer", "silent");
  }
  const sim::Cycles character = board_.serial_bit_time() * 10;
  if (!sent_.bytes.empty() && now > sent_.end + character) {
    end_burst(sent_, "tx");
  }
  if (!received_.bytes.empty() && now > received_.end + character) {
    end_burst(received_, "rx");
  }
}

sim::Instant StationWatcher::earliest_open() const {
  sim::Instant earliest = sim::kNever;
  for (const Burst* burst : {&sent_, &received_}) {
    if (!burst->bytes.empty()) {
      earliest = std::min(earliest, burst->start);
    }
  }
  for (const Light& light : lights_) {
    if (light.changed) {
      earliest = std::min(earliest, *light.changed);
    }
  }
  if (buzzer_on_) {
    earliest = std::min(earliest, buzzer_toggled_);
  }
  return earliest;
}

void StationWatcher::report_light(int gun) {
  Light& light = lights_[index(gun)];
  const std::string now_lit = colours(light.lit);
  if (now_lit != light.reported) {
    log_.add(*light.changed, "gun" + std::to_string(gun), "light " + now_lit);
    light.reported = now_lit;
  }
  light.changed.reset();
}

void StationWatcher::pin_changed(sim::PinId pin, sim::PinState state, sim::Instant at) {
  if (pin == pins::kRelayGun1 || pin == pins::kRelayGun2) {
    // Driven high or left floating, the relay is open: report only what changes it.
    const int gun = pin == pins::kRelayGun1 ? 1 : 2;
    const bool closed = state == sim::PinState::Low;
    if (closed != relays_[index(gun)]) {
      relays_[index(gun)] = closed;
      log_.add(at, "gun" + std::to_string(gun), closed ? "relay closed" : "relay open");
    }
  } else if (pin == pins::kPwmGun1 || pin == pins::kPwmGun2) {
    on_pwm_edge(pin == pins::kPwmGun1 ? 1 : 2, state == sim::PinState::High, at);
  } else if (pin == pins::kBuzzer) {
    if (!buzzer_on_ && state == sim::PinState::High) {
      log_.add(at, "buzzer", "sounding");
      buzzer_on_ = true;
    }
    buzzer_toggled_ = at;
  } else if (const auto where = light_pin(pin)) {
    const auto [gun, colour] = *where;
    Light& light = lights_[index(gun)];
    if (light.changed && *light.changed != at) {
      report_light(gun);
    }
    light.lit[static_cast<size_t>(colour)] = state == sim::PinState::High;
    light.changed = at;
  }
}

void StationWatcher::on_pwm_edge(int gun, bool high, sim::Instant at) {
  Pwm& pwm = pwm_[index(gun)];
  if (!pwm.enabled) {
    return;
  }
  if (!high) {
    pwm.fall = at;
    return;
  }
  if (pwm.rise && pwm.fall && *pwm.fall > *pwm.rise) {
    const sim::Cycles period = at - *pwm.rise;
    const sim::Cycles high_time = *pwm.fall - *pwm.rise;
    if (pwm.last && period == pwm.period && high_time == pwm.high_time) {
      pwm.rise = at;  // the same period as the last: the same figures and text
      return;
    }
    pwm.period = period;
    pwm.high_time = high_time;
    pwm.last = PwmPeriod{1.0 / sim::seconds(period),
                         100.0 * sim::seconds(high_time) / sim::seconds(period)};
    char text[64];
    std::snprintf(text, sizeof text, "pwm %.2f Hz %.2f%%", pwm.last->hz, pwm.last->percent);
    if (pwm.reported != text) {
      pwm.reported = text;
      log_.add(at, "gun" + std::to_string(gun), text);
    }
  }
  pwm.rise = at;
}

void StationWatcher::pwm_output(int channel, bool enabled, sim::Instant at) {
  const int gun = channel + 1;
  Pwm& pwm = pwm_[index(gun)];
  // A wave started in the middle of a timer period has no complete period before its next rise.
  pwm = Pwm{};
  pwm.enabled = enabled;
  log_.add(at, "gun" + std::to_string(gun), enabled ? "pwm on" : "pwm off");
}

void StationWatcher::repeat_search_started(sim::Instant at) {
  logged_at_search_ = log_.added();
  // A run that logged within the last seconds (a blinking light, a buzzer's bursts) would log
  // again within a repeat: refused at once, which spares the search.
  recently_logged_ = at - log_.last_added_at() < sim::cycles(std::chrono::seconds{10});
  edges_at_search_ = {pwm_[0].rise, pwm_[0].fall, pwm_[1].rise, pwm_[1].fall};
}

// A stretch that logged nothing and leaves nothing open repeats without a word; only the square
// waves' last edges, which the next period is measured from, move along with the jump.
bool StationWatcher::accepts_time_jump() const {
  return !recently_logged_ && log_.added() == logged_at_search_ && sent_.bytes.empty() &&
         received_.bytes.empty() && !buzzer_on_ && !lights_[0].changed && !lights_[1].changed;
}

void StationWatcher::time_jumped(sim::Cycles by) {
  size_t i = 0;
  for (Pwm& pwm : pwm_) {
    for (std::optional<sim::Instant>* edge : {&pwm.rise, &pwm.fall}) {
      if (*edge && *edge != edges_at_search_[i]) {
        **edge += by;
      }
      ++i;
    }
  }
}

void StationWatcher::add_byte(Burst& burst, const char* direction, uint8_t byte,
                              sim::Instant start) {
  if (!burst.bytes.empty() && start != burst.end) {
    end_burst(burst, direction);
  }
  if (burst.bytes.empty()) {
    burst.start = start;
  }
  burst.bytes.push_back(static_cast<char>(byte));
  burst.end = start + board_.serial_bit_time() * 10;
}

void StationWatcher::end_burst(Burst& burst, const char* direction) {
  log_.add(burst.start, "serial", std::string(direction) + " " + quoted_bytes(burst.bytes));
  burst.bytes.clear();
}

void StationWatcher::serial_sent(uint8_t byte, sim::Instant start) {
  add_byte(sent_, "tx", byte, start);
}

void StationWatcher::serial_arriving(uint8_t byte, sim::Instant start) {
  add_byte(received_, "rx", byte, start);
}

void StationWatcher::reset(sim::ResetCause cause, sim::Instant at) {
  // The start-up runs again; until it has, the memory holds the last run's states (a watchdog
  // reset keeps the RAM), which the new run has not adopted.
  starting_ = {true, true};
  log_.add(at, "station", cause == sim::ResetCause::Watchdog ? "watchdog reset" : "reset");
}

void StationWatcher::powered(bool on, sim::Instant at) {
  starting_ = {on, on};
  log_.add(at, "power", on ? "on" : "off");
}

void StationWatcher::flash_erased(uint32_t page, sim::Instant at) {
  // With the page's erases so far (wear: about 1,000 per page are promised).
  log_.add(at, "flash",
           "erase page " + std::to_string(page) + " (erase " +
               std::to_string(board_.chip().flash_erase_count(page)) + " of this page)");
}

void StationWatcher::flash_programmed(uint32_t address, uint64_t value, sim::Instant at) {
  char text[64];
  std::snprintf(text, sizeof text, "program 0x%08X 0x%016llX", address,
                static_cast<unsigned long long>(value));
  log_.add(at, "flash", text);
}

}  // namespace evse
