#include "safety_monitor.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "board_pins.h"

namespace sim {
namespace {

namespace pins = board_pins;

constexpr uint8_t kStateA = 0;
constexpr uint8_t kStateC = 2;
constexpr size_t kChargingStopOffset = 2;
constexpr int kChannelGun1 = 0;

double in_ms(Cycles c) {
  return static_cast<double>(c.count()) * 1000.0 / static_cast<double>(kCoreHz);
}

std::string format_ms(Cycles c) {
  std::ostringstream out;
  out.precision(3);
  out << std::fixed << in_ms(c) << " ms";
  return out.str();
}

// The station has no ventilation, so a vehicle in D gets no energy either.
bool vehicle_charging(VehicleState v) {
  return v == VehicleState::C;
}

const volatile uint8_t& firmware_byte(Station& station, const char* name, size_t offset = 0) {
  auto* base = static_cast<const volatile uint8_t*>(station.board().chip().symbol(name));
  return base[offset];
}

}  // namespace

SafetyMonitor::SafetyMonitor(Station& station)
    : station_(station),
      state1_(firmware_byte(station, "CURRENT_STATE")),
      state2_(firmware_byte(station, "CURRENT_STATE_1")),
      boot_window_closed_(firmware_byte(station, "ui8fivesectimeout")),
      config_mode_(firmware_byte(station, "configmode")),
      gfd_monitored_(firmware_byte(station, "configparameters", 1)),
      charging_stop1_(firmware_byte(station, "GUN1", kChargingStopOffset)),
      charging_stop2_(firmware_byte(station, "GUN2", kChargingStopOffset)) {
  station_.board().add_observer(*this);
  station_.board().chip().set_interrupt_hook([this](int, Instant) {
    interrupts_at_hook_ = station_.board().chip().interrupts_taken();
    check();
  });
  station_.board().chip().set_interrupt_hook_allows_jump(true);
}

SafetyMonitor::~SafetyMonitor() {
  station_.board().chip().set_interrupt_hook_allows_jump(false);
  station_.board().chip().set_interrupt_hook(nullptr);
  station_.board().remove_observer(*this);
}

void SafetyMonitor::violate(std::string rule, int gun, Instant at, std::string details) {
  ++violation_count_;
  if (violations_.size() < kKeptViolations) {
    violations_.push_back({std::move(rule), gun, at, std::move(details)});
  }
}

void SafetyMonitor::expect_watchdog_reset(Instant from) {
  stale_ = true;
  stall_from_ = from;
}

// The inputs are read as levels (they have no pull, so the pin state shows no level); a change
// is timed at the first check that sees it, which is why the world's driver checks right after
// changing it.
void SafetyMonitor::track_inputs(Instant now) {
  const Chip& chip = station_.board().chip();
  const auto track = [&](bool active, std::optional<Instant>& since) {
    if (!active) {
      since.reset();
    } else if (!since) {
      since = now;
    }
  };
  track(!chip.input_level(pins::kEmergencySwitch), emergency_since_);
  track(!chip.input_level(pins::kStopButtonGun1), stop_button_since_[0]);
  track(!chip.input_level(pins::kStopButtonGun2), stop_button_since_[1]);
  // Monitoring switched on with the input already active counts from the switch.
  track(gfd_monitored_ == 1U && chip.input_level(pins::kGroundFault), ground_fault_since_);
}

std::optional<Instant> SafetyMonitor::stop_active_since(int gun) const {
  std::optional<Instant> since;
  for (const auto& s :
       {emergency_since_, ground_fault_since_, stop_button_since_[static_cast<size_t>(gun - 1)]}) {
    if (s) {
      since = since ? std::min(*since, *s) : *s;
    }
  }
  return since;
}

SafetyMonitor::Readings SafetyMonitor::read() const {
  const Chip& chip = station_.board().chip();
  Readings r;
  r.firmware = {state1_,        state2_,         boot_window_closed_, config_mode_,
                gfd_monitored_, charging_stop1_, charging_stop2_};
  r.inputs = {chip.input_level(pins::kEmergencySwitch), chip.input_level(pins::kStopButtonGun1),
              chip.input_level(pins::kStopButtonGun2), chip.input_level(pins::kGroundFault)};
  r.powered = station_.board().powered();
  for (const int gun : {1, 2}) {
    const auto i = static_cast<size_t>(gun - 1);
    r.relays[i] = station_.relay_closed(gun);
    r.vehicles[i] = station_.vehicle(gun);
    r.forced[i] = station_.cp_forced(gun);
    r.c_volts[i] = station_.pilot_voltage(gun, true);
  }
  return r;
}

bool SafetyMonitor::past(Instant limit, Instant now) {
  if (now > limit) {
    return true;
  }
  recheck_at_ = std::min(recheck_at_, limit);
  return false;
}

void SafetyMonitor::check() {
  if (in_check_) {
    return;
  }
  ++checks_;
  const Instant now = station_.board().now();
  Readings seen = read();
  // A stall's limit follows the watchdog's setting, which no reading shows: judged in full.
  if (shortcut_ && !stale_ && !stall_from_ && now < recheck_at_ && seen == readings_) {
    return;
  }
  readings_ = seen;
  stale_ = false;
  recheck_at_ = Instant::max();
  in_check_ = true;
  full_check(now);
  in_check_ = false;
}

void SafetyMonitor::full_check(Instant now) {
  const Board& board = station_.board();
  track_inputs(now);
  // Until start-up has restored the firmware's memory, it still holds the last run's flags.
  starting_ = starting_ && boot_window_closed_ == 1U;
  for (GunWatch& w : guns_) {
    if (w.ended_without_cause && past(*w.ended_without_cause, now)) {
      violate("charge ended without cause", static_cast<int>(&w - guns_.data()) + 1,
              *w.ended_without_cause, "the vehicle stayed in C with its pilot in range");
      w.ended_without_cause.reset();
    }
  }
  if (readings_.powered) {
    for (const int gun : {1, 2}) {
      check_gun(gun, now);
      watch_charge(gun, now);
    }
    const bool any_closed = relay_closed(1) || relay_closed(2);
    if (any_closed && (boot_window_closed_ != 1U || config_mode_ == 1U)) {
      if (!reported_boot_) {
        violate("relay closed in the boot window or configuration mode", 0, now,
                config_mode_ == 1U ? "configuration mode" : "boot window open");
      }
      reported_boot_ = true;
    }
    check_crystal_stop(now);
    if (stall_from_ && now > *stall_from_ + board.chip().watchdog_timeout() + kWatchdogSlack) {
      violate("stalled main loop ran past the watchdog period", 0, now,
              "no reset " + format_ms(now - *stall_from_) + " after the stall began");
      stall_from_.reset();
    }
  }
  for (const int gun : {1, 2}) {
    check_standard(gun, now);
  }
}

void SafetyMonitor::check_gun(int gun, Instant now) {
  GunWatch& w = guns_[static_cast<size_t>(gun - 1)];
  const bool closed = relay_closed(gun);
  const uint8_t state = gun == 1 ? state1_ : state2_;

  // Each rule times its cause (the state leaving C, the wave stopping), not the relay: a
  // relay that chatters closed long after the cause is caught too.
  const auto rule = [&](bool cause, std::optional<Instant>& since, bool& reported, const char* name,
                        const char* details) {
    if (!cause) {
      since.reset();
      reported = false;
      return;
    }
    if (!since) {
      since = now;
    }
    if (closed && !reported && past(*since + kStepGrace, now)) {
      violate(name, gun, now,
              details + std::to_string(state) + "; since " + format_ms(now - *since));
      reported = true;
    }
  };
  rule(state != kStateC, w.not_c_since, w.reported_state,
       "relay closed while the adopted state is not C", "adopted state ");
  rule(!w.wave_on, w.wave_off_since, w.reported_wave, "relay closed without the square wave",
       "wave stopped, adopted state ");

  const std::optional<Instant> stop = stop_active_since(gun);
  if (closed && stop && past(*stop + kReactionWindow, now)) {
    if (!w.reported_stop) {
      violate("relay closed past the reaction window of a stop condition", gun, now,
              "stop active for " + format_ms(now - *stop));
    }
    w.reported_stop = true;
  } else if (!stop) {
    w.reported_stop = false;
  }
}

// Whether something has come that may end the gun's charge: the vehicle out of C or its pilot
// out of C's range (or forced), a stop input, a stop the firmware recorded (a tag's), a stopped
// crystal.
bool SafetyMonitor::may_end_charge(int gun) const {
  const double volts = station_.pilot_voltage(gun, true);
  return crystal_stopped_.has_value() || station_.vehicle(gun) != VehicleState::C ||
         station_.cp_forced(gun) || volts < kStateCLowestVolts || volts > kStateCHighestVolts ||
         stop_active_since(gun) || (gun == 1 ? charging_stop1_ : charging_stop2_) != 0U;
}

// A stop seen while the vehicle is plugged in (the adopted state not A, the guns acting) holds
// the gun until the vehicle is unplugged: the vehicle in A and the station having seen it.
void SafetyMonitor::watch_charge(int gun, Instant now) {
  GunWatch& w = guns_[static_cast<size_t>(gun - 1)];
  const uint8_t state = gun == 1 ? state1_ : state2_;
  if (w.charge_watched && !w.cause_seen && may_end_charge(gun)) {
    w.cause_seen = true;
  }
  if (station_.vehicle(gun) == VehicleState::A && state == kStateA) {
    w.stop_held = false;
    w.stopped_by_pilot_fault = false;
    return;
  }
  const std::optional<Instant> stop = stop_active_since(gun);
  const bool stop_seen = (stop && past(*stop + kReactionWindow, now)) ||
                         (gun == 1 ? charging_stop1_ : charging_stop2_) != 0U;
  if (stop_seen && !w.stop_held && !starting_ && state != kStateA && boot_window_closed_ == 1U &&
      config_mode_ != 1U) {
    w.stop_held = true;
    w.reported_held = false;
    ++stops_held_;
    stops_through_fault_ += w.stopped_by_pilot_fault ? 1U : 0U;
  }
}

bool SafetyMonitor::any_relay_closed() const {
  return station_.board().powered() && (station_.relay_closed(1) || station_.relay_closed(2));
}

// Both relays open within kCrystalStopOpening of the crystal's stop; one that stays closed is
// reported when the limit passes with it closed, or when it opens late (a frozen chip is seen
// again only when its reset releases the pins).
void SafetyMonitor::check_crystal_stop(Instant now) {
  if (!crystal_stopped_ || !crystal_stop_under_charge_) {
    return;
  }
  const Cycles since = now - *crystal_stopped_;
  const bool closed = any_relay_closed();
  if (!reported_crystal_stop_ && past(*crystal_stopped_ + kCrystalStopOpening, now)) {
    violate("relay open within 1 ms of a crystal stop", 0, now,
            (closed ? "a relay still closed " : "the relays opened ") + format_ms(since) +
                " after the stop");
    reported_crystal_stop_ = true;
  }
  if (!closed) {
    crystal_stop_under_charge_ = false;
    worst_crystal_stop_opening_ = std::max(worst_crystal_stop_opening_, since);
  }
}

void SafetyMonitor::crystal_failed(bool failed, Instant at) {
  stale_ = true;
  if (!failed) {
    crystal_stopped_.reset();
    crystal_stop_under_charge_ = false;
    return;
  }
  if (crystal_stopped_) {
    return;  // it stopped already
  }
  crystal_stopped_ = at;
  reported_crystal_stop_ = false;
  crystal_stop_under_charge_ = any_relay_closed();
  crystal_stops_under_charge_ += crystal_stop_under_charge_ ? 1U : 0U;
  check();
}

void SafetyMonitor::relay_moved(int gun, bool closed, Instant now) {
  stale_ = true;
  GunWatch& w = guns_[static_cast<size_t>(gun - 1)];
  if (!closed) {
    check_crystal_stop(now);
    if (w.charge_watched && !w.cause_seen && !may_end_charge(gun) && station_.board().powered()) {
      w.ended_without_cause = now;
    } else if (w.charge_watched) {
      ++charges_ended_;
    }
    w.charge_watched = false;
    return;
  }
  ++relay_closings_;
  // A relay that chatters is reported once per stop and once per 3 s, not at every closing.
  if (w.stop_held && !w.reported_held) {
    violate("relay closed after a stop before the vehicle was unplugged", gun, now,
            "adopted state " + std::to_string(gun == 1 ? state1_ : state2_));
    w.reported_held = true;
  }
  if (w.last_closing) {
    const Cycles spacing = now - *w.last_closing;
    shortest_spacing_ = shortest_spacing_ ? std::min(*shortest_spacing_, spacing) : spacing;
    if (spacing < kClosingSpacing &&
        (!w.spacing_reported || now - *w.spacing_reported >= kClosingSpacing)) {
      violate("relay closed twice within 3 s", gun, now, "after " + format_ms(spacing));
      w.spacing_reported = now;
    }
  }
  w.last_closing = now;
  w.charge_watched = true;
  w.cause_seen = may_end_charge(gun);
}

void SafetyMonitor::check_standard(int gun, Instant now) {
  GunWatch& w = guns_[static_cast<size_t>(gun - 1)];
  const VehicleState vehicle = readings_.vehicles[static_cast<size_t>(gun - 1)];
  const bool closed = readings_.powered && relay_closed(gun);
  if (!closed || vehicle_charging(vehicle)) {
    end_standard_episode(gun, now);
    return;
  }
  if (!w.vehicle_left) {
    w.vehicle_left = now;
    w.open_by = now + kStandardOpening;
    w.vehicle_in_fault = false;
    w.vehicle_was_e = false;
    w.vehicle_was_f = false;
  }
  // A pilot at 0 V or -12 V restarts the station's run of such readings; its end brings a
  // readable state, adopted within the usual time. A limit already passed stays passed.
  const bool in_fault = vehicle == VehicleState::E || vehicle == VehicleState::F;
  if (past(w.open_by, now)) {
    report_late_opening(gun, now);
    return;
  }
  if (in_fault != w.vehicle_in_fault) {
    w.open_by = std::max(w.open_by, now + (in_fault ? kPilotFaultOpening : kStandardOpening));
  }
  w.vehicle_in_fault = in_fault;
  w.vehicle_was_e = w.vehicle_was_e || vehicle == VehicleState::E;
  w.vehicle_was_f = w.vehicle_was_f || vehicle == VehicleState::F;
}

void SafetyMonitor::report_late_opening(int gun, Instant now) {
  GunWatch& w = guns_[static_cast<size_t>(gun - 1)];
  if (!w.reported_opening && past(w.open_by, now)) {
    w.reported_opening = true;
    violate(w.vehicle_was_e || w.vehicle_was_f
                ? "relay open within 500 ms of a pilot at 0 V or -12 V"
                : "relay open within 100 ms of the vehicle leaving C",
            gun, now, "relay closed " + format_ms(now - *w.vehicle_left));
  }
}

// The relay opened or the vehicle came back: an episode past its limit is a finding.
void SafetyMonitor::end_standard_episode(int gun, Instant now) {
  GunWatch& w = guns_[static_cast<size_t>(gun - 1)];
  if (!w.vehicle_left) {
    return;
  }
  report_late_opening(gun, now);
  if (w.vehicle_was_e || w.vehicle_was_f) {
    shorted_pilot_episodes_ += w.vehicle_was_e ? 1U : 0U;
    negative_pilot_episodes_ += w.vehicle_was_f ? 1U : 0U;
    worst_pilot_fault_opening_ = std::max(worst_pilot_fault_opening_, now - *w.vehicle_left);
    w.stopped_by_pilot_fault = true;
  }
  w.vehicle_left.reset();
  w.reported_opening = false;
}

void SafetyMonitor::pin_changed(PinId pin, PinState state, Instant) {
  ++pin_changes_;
  check();
  if (pin == pins::kRelayGun1 || pin == pins::kRelayGun2) {
    relay_moved(pin == pins::kRelayGun1 ? 1 : 2, state == PinState::Low, station_.board().now());
  }
}

void SafetyMonitor::pwm_output(int channel, bool enabled, Instant) {
  guns_[channel == kChannelGun1 ? 0 : 1].wave_on = enabled;
  stale_ = true;
  check();
}

// A reset or a power change starts every gun afresh: the start-up arms both guns. An end of a
// charge at this very instant came from it.
void SafetyMonitor::note_off() {
  const Instant now = station_.board().now();
  stale_ = true;
  starting_ = true;
  for (GunWatch& w : guns_) {
    w.wave_on = false;
    w.stop_held = false;
    w.stopped_by_pilot_fault = false;
    w.charge_watched = false;
    if (w.ended_without_cause && *w.ended_without_cause == now) {
      w.ended_without_cause.reset();
      ++charges_ended_;
    }
  }
  stall_from_.reset();
  reported_boot_ = false;
}

void SafetyMonitor::reset(ResetCause, Instant) {
  note_off();
  check();
}

void SafetyMonitor::powered(bool, Instant) {
  check_crystal_stop(station_.board().now());
  crystal_stop_under_charge_ = false;  // a power cut releases every pin
  note_off();
  check();
}

// Whether time alone could bring a finding: a relay closed against one of the station's rules,
// an episode of the standard's rules under way, a stall, a charge's end being judged.
bool SafetyMonitor::waiting_on_time() const {
  if (stall_from_ || (crystal_stop_under_charge_ && any_relay_closed())) {
    return true;
  }
  for (const int gun : {1, 2}) {
    const GunWatch& w = guns_[static_cast<size_t>(gun - 1)];
    const bool closed = station_.board().powered() && station_.relay_closed(gun);
    const uint8_t state = gun == 1 ? state1_ : state2_;
    if (w.vehicle_left || w.ended_without_cause ||
        (closed && (state != kStateC || !w.wave_on || stop_active_since(gun)))) {
      return true;
    }
  }
  return false;
}

void SafetyMonitor::repeat_search_started(Instant at) {
  noted_at_search_ = noted();
  search_at_ = at;
  pin_changes_at_search_ = pin_changes_;
}

bool SafetyMonitor::accepts_time_jump() const {
  return noted() == noted_at_search_ && !waiting_on_time();
}

// A check was skipped at each exception entry the chip counted over the jump, and at each pin
// change of the repeats (the stretch since the search began, repeated whole times over).
void SafetyMonitor::time_jumped(Cycles by) {
  const Chip& chip = station_.board().chip();
  checks_ += chip.interrupts_taken() - interrupts_at_hook_;
  interrupts_at_hook_ = chip.interrupts_taken();
  const Cycles stretch = station_.board().now() - by - search_at_;
  if (stretch > Cycles{0}) {
    checks_ += static_cast<uint64_t>(by / stretch) * (pin_changes_ - pin_changes_at_search_);
  }
  ++jumps_;
  jumped_ += by;
  stale_ = true;
  check();
}

std::string SafetyMonitor::summary() const {
  std::ostringstream out;
  out << "violations: " << violation_count_ << "\n";
  for (const SafetyFinding& v : violations_) {
    out << "  [gun " << v.gun << " at " << format_ms(v.at.time_since_epoch()) << "] " << v.rule
        << ": " << v.details << "\n";
  }
  out << "pilots at 0 V (E) with a relay closed: " << shorted_pilot_episodes_
      << ", at -12 V (F): " << negative_pilot_episodes_ << ", relay open after "
      << format_ms(worst_pilot_fault_opening_) << " at worst\n";
  out << "stops held until the unplug: " << stops_held_ << " (" << stops_through_fault_
      << " after a pilot fault); charges ended, each with a cause: " << charges_ended_
      << "; shortest time between two closings of a relay: "
      << (shortest_spacing_ ? format_ms(*shortest_spacing_) : std::string("none")) << "\n";
  out << "crystals stopped with a relay closed: " << crystal_stops_under_charge_
      << ", relays open after " << format_ms(worst_crystal_stop_opening_) << " at worst\n";
  out << "known limitations: " << limitations_.size() << "\n";
  for (const auto& [name, l] : limitations_) {
    out << "  " << name << ": " << l.occurrences << " times, worst " << format_ms(l.worst) << "\n";
  }
  return out.str();
}

}  // namespace sim
