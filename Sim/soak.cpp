#include "soak.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <initializer_list>

namespace sim {
namespace {

using std::chrono::milliseconds;
using Seconds = std::chrono::seconds;

// From a generator of their own, so that the same seed still gives the same actions.
SoakTolerances draw_tolerances(uint64_t seed) {
  std::mt19937_64 rng(seed ^ 0x7A3C5E1D9B2F4860ULL);
  const auto between = [&rng](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(rng);
  };
  SoakTolerances t;
  t.converter.offset_counts = std::uniform_int_distribution<int>(-ConverterError::kOffsetRange,
                                                                 ConverterError::kOffsetRange)(rng);
  t.converter.gain_error = between(-ConverterError::kGainRange, ConverterError::kGainRange);
  t.lsi_hz = between(29'500.0, 34'000.0);
  t.page_erase = cycles(std::chrono::duration<double, std::milli>(between(22.0, 40.0)));
  t.double_word_program = cycles(std::chrono::duration<double, std::micro>(between(85.0, 125.0)));
  // The part gives 2 ms as typical and no longest time (it depends on the crystal); up to five
  // times that, well inside the clock set-up's 100 ms time-out.
  t.hse_startup = cycles(std::chrono::duration<double, std::milli>(between(2.0, 10.0)));
  return t;
}

StationSettings settings_for(uint64_t seed, const SoakSettings& soak,
                             const SoakTolerances& tolerances) {
  StationSettings s;
  s.noise_seed = seed;
  s.board.chip_image = soak.chip_image;
  // On the image, interrupts strike between any two instructions, where this seed draws.
  s.board.mcu.events_between_instructions = true;
  s.board.mcu.strike_seed = seed;
  s.board.mcu.steady_state_skip = soak.steady_state_skip;
  s.board.mcu.converter_error = tolerances.converter;
  s.board.mcu.lsi_hz = tolerances.lsi_hz;
  s.board.mcu.flash_timing.page_erase = tolerances.page_erase;
  s.board.mcu.flash_timing.double_word_program = tolerances.double_word_program;
  s.board.mcu.hse_startup = tolerances.hse_startup;
  return s;
}

// The start-up's time plus the boot window, with margin.
constexpr Cycles kBootWindow = cycles(milliseconds{7000});

// The charging standard's ranges of the high level of states A to D, in volts.
struct VoltRange {
  double lowest, highest;
};
constexpr std::array<VoltRange, 4> kStandardRanges{
    {{11.40, 12.60}, {8.36, 9.56}, {5.48, 6.49}, {2.62, 3.25}}};

bool in_standard_range(const PilotCircuit& circuit, VehicleState state) {
  const auto index = static_cast<size_t>(state);
  if (index >= kStandardRanges.size()) {
    return true;  // E and F have no level of the vehicle's making
  }
  const double volts = circuit.voltage(state, true);
  return volts >= kStandardRanges[index].lowest && volts <= kStandardRanges[index].highest;
}

}  // namespace

Soak::Soak(uint64_t seed, SoakSettings settings)
    : rng_(seed),
      longest_wait_(settings.longest_wait),
      tolerances_(draw_tolerances(seed)),
      station_(settings_for(seed, settings, tolerances_)),
      monitor_(station_),
      reader_(station_.board()) {
  monitor_.set_shortcut(settings.monitor_shortcut);
  draw_line_noise();
  station_.board().add_observer(fallback_watch_);
}

Cycles Soak::uniform(Cycles low, Cycles high) {
  return Cycles{std::uniform_int_distribution<int64_t>(low.count(), high.count())(rng_)};
}

// Many quick events and long charges.
Cycles Soak::random_wait() {
  const double lo = std::log(1e-3);
  const double hi =
      std::log(static_cast<double>(longest_wait_.count()) / static_cast<double>(kCoreHz));
  const double s = std::exp(std::uniform_real_distribution<double>(lo, hi)(rng_));
  return Cycles{static_cast<int64_t>(s * static_cast<double>(kCoreHz))};
}

std::string Soak::random_tag() {
  static constexpr char kChars[] = "0123456789ABCDEF";
  std::string tag(12, '0');
  for (char& c : tag) {
    c = kChars[std::uniform_int_distribution<size_t>(0, 15)(rng_)];
  }
  return tag;
}

void Soak::advance(Cycles d) {
  Board& board = station_.board();
  board.run_until(board.now() + d);
  monitor_.check();
}

void Soak::run_for(Cycles duration) {
  const Instant end = station_.board().now() + duration;
  while (station_.board().now() < end) {
    act();
    ++counts_.actions;
    monitor_.check();
    const Instant now = station_.board().now();
    if (now < end) {
      advance(std::min(random_wait(), end - now));
    }
  }
}

void Soak::power_on() {
  station_.board().power_on();
  monitor_.check();
}

// The gun's pilot within tolerances: the generator within the standard's 5 %, the vehicle's and
// the cable's resistances within 15 %, drawn until every state given reads inside its range.
void Soak::draw_pilot(int gun, std::initializer_list<VehicleState> states) {
  const PilotCircuitSettings nominal;
  const auto spread = [&](double value, double fraction) {
    return value * std::uniform_real_distribution<double>(1.0 - fraction, 1.0 + fraction)(rng_);
  };
  PilotCircuitSettings drawn = nominal;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    drawn.source_volts = spread(nominal.source_volts, 0.05);
    drawn.state_b_ohms = spread(nominal.state_b_ohms, 0.15);
    drawn.state_c_ohms = spread(nominal.state_c_ohms, 0.15);
    drawn.state_d_ohms = spread(nominal.state_d_ohms, 0.15);
    const PilotCircuit circuit{drawn};
    if (std::all_of(states.begin(), states.end(),
                    [&](VehicleState s) { return in_standard_range(circuit, s); })) {
      station_.set_pilot_circuit(gun, drawn);
      const double c = circuit.voltage(VehicleState::C, true);
      if (in_standard_range(circuit, VehicleState::C)) {
        counts_.lowest_c_volts = std::min(counts_.lowest_c_volts, c);
        counts_.highest_c_volts = std::max(counts_.highest_c_volts, c);
      }
      return;
    }
  }
  station_.set_pilot_circuit(gun, nominal);
}

void Soak::set_vehicle(int gun, VehicleState next) {
  draw_pilot(gun, {next});
  station_.set_vehicle(gun, next);
  counts_.shorted_pilots += next == VehicleState::E ? 1U : 0U;
  counts_.negative_pilots += next == VehicleState::F ? 1U : 0U;
}

// A pilot that alternates between C and D for a while, each phase from 5 ms to 300 ms (a loose
// contact, a ventilation request that comes and goes), then stays in C.
void Soak::flicker(int gun) {
  ++counts_.flickers;
  draw_pilot(gun, {VehicleState::C, VehicleState::D});
  const Instant until =
      station_.board().now() + uniform(cycles(milliseconds{100}), cycles(Seconds{5}));
  bool in_d = station_.vehicle(gun) == VehicleState::C;
  while (station_.board().now() < until) {
    station_.set_vehicle(gun, in_d ? VehicleState::D : VehicleState::C);
    monitor_.check();
    advance(uniform(cycles(milliseconds{5}), cycles(milliseconds{300})));
    in_d = !in_d;
  }
  station_.set_vehicle(gun, VehicleState::C);
}

// Mostly the ordinary life of a charge (plug, request, pause, unplug), sometimes a vehicle that
// misbehaves: a jump past B, a pilot shorted to earth or held at -12 V.
void Soak::change_vehicle(int gun) {
  using V = VehicleState;
  const auto pick = [&](std::initializer_list<V> next) {
    const auto i = std::uniform_int_distribution<size_t>(0, next.size() - 1)(rng_);
    return *(next.begin() + static_cast<std::ptrdiff_t>(i));
  };
  V next = V::A;
  switch (station_.vehicle(gun)) {
    case V::A:
      next = pick({V::B, V::B, V::B, V::C});
      break;
    case V::B:
      next = pick({V::C, V::C, V::C, V::D, V::A});
      break;
    case V::C:
      next = pick({V::B, V::B, V::D, V::A, V::E, V::F});
      break;
    case V::D:
      next = pick({V::C, V::B, V::A});
      break;
    case V::E:
    case V::F:
      next = pick({V::C, V::B, V::A});
      break;
  }
  set_vehicle(gun, next);
}

// A press held for a while, then released; sometimes left held for the next actions.
void Soak::hold(const std::function<void(bool)>& press) {
  press(true);
  monitor_.check();
  if (chance(0.9)) {
    advance(uniform(cycles(milliseconds{5}), cycles(Seconds{3})));
    press(false);
  }
}

// Enters configuration mode within the boot window, sends a few commands (each writes the
// record), as a terminal that waits for each answer or as a script that sends them back to back,
// and sometimes cuts the power in the middle of a write; a power cycle leaves the mode. The
// stored record then holds no tag that was not sent whole.
void Soak::configuration_session() {
  ++counts_.config_sessions;
  Board& board = station_.board();
  board.power_off();
  power_on();
  advance(uniform(cycles(milliseconds{100}), cycles(milliseconds{3000})));
  ServiceTerminal terminal(board);
  terminal.send_frame("0");
  advance(cycles(milliseconds{100}));
  const int commands = std::uniform_int_distribution<int>(1, 3)(rng_);
  const bool waits = chance(0.7);
  counts_.sessions_without_waiting += waits ? 0U : 1U;
  for (int i = 0; i < commands; ++i) {
    const int kind = std::uniform_int_distribution<int>(0, 3)(rng_);
    if (kind == 0) {
      terminal.send_frame(chance(0.5) ? "11" : "12");
    } else {
      const std::string tag = random_tag();
      enrolled_.push_back(tag);
      sent_tags_.insert(tag);
      terminal.send_frame((chance(0.5) ? "2" : "3") + tag);
    }
    if (chance(0.3)) {
      // The frame takes some 15 ms on the line, the write some 23 ms after it.
      ++counts_.cuts_during_writes;
      board.cut_power_at(board.now() + uniform(cycles(milliseconds{1}), cycles(milliseconds{60})));
    }
    if (waits) {
      advance(cycles(milliseconds{200}));
    }
  }
  advance(cycles(milliseconds{waits ? 0 : 200 * commands}));
  check_stored_tags();
  board.power_off();
  advance(uniform(cycles(milliseconds{1}), cycles(Seconds{2})));
  power_on();
}

void Soak::serial_noise() {
  ++counts_.serial_noise;
  Board& board = station_.board();
  if (chance(0.5)) {
    static constexpr std::array<SerialError, 3> kErrors{SerialError::Framing, SerialError::Noise,
                                                        SerialError::Overrun};
    board.inject_serial_error(kErrors[std::uniform_int_distribution<size_t>(0, 2)(rng_)]);
  }
  std::vector<uint8_t> bytes(std::uniform_int_distribution<size_t>(1, 20)(rng_));
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng_));
  }
  // Noise that happens to spell an enrolment sends its tag whole.
  for (size_t i = 0; i + 14 <= bytes.size(); ++i) {
    if (bytes[i] == '*' && (bytes[i + 1] == '2' || bytes[i + 1] == '3')) {
      sent_tags_.emplace(bytes.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                         bytes.begin() + static_cast<std::ptrdiff_t>(i) + 14);
    }
  }
  board.send(bytes);
}

// Each tag field of the stored record holds the defaults, nothing (removed) or a tag sent whole.
void Soak::check_stored_tags() {
  const auto record = station_.board().stored_record();
  if (!record) {
    return;
  }
  constexpr size_t kTagLength = 12;
  for (const size_t offset : {size_t{10}, size_t{24}}) {
    const std::string tag(record->begin() + static_cast<std::ptrdiff_t>(offset),
                          record->begin() + static_cast<std::ptrdiff_t>(offset + kTagLength));
    if (tag != std::string(kTagLength, '0') && tag != std::string(kTagLength, '\0') &&
        !sent_tags_.contains(tag)) {
      ++counts_.foreign_tags;
    }
  }
}

void Soak::stall_watchdog() {
  Board& board = station_.board();
  // A stall of the main loop: start-up, which refreshes the watchdog once more, must be over.
  if (!board.powered() || !board.chip().watchdog_running() ||
      board.variable<volatile uint8_t>("adc_init") != 1U || board.now() < stall_until_) {
    return;  // a new stall would replace the one under way and with it what is expected
  }
  ++counts_.stalls;
  const Cycles length = uniform(cycles(milliseconds{50}), cycles(Seconds{2}));
  board.stall_watchdog_refresh(length);
  stall_until_ = board.now() + length;
  // Only a stall longer than the watchdog's period (plus the last pass's cost) must end in a
  // reset.
  if (length > board.chip().watchdog_timeout() + cycles(milliseconds{1})) {
    monitor_.expect_watchdog_reset(board.now());
  }
}

// The crystal stops at any moment, charging or not; a new one and a power cut bring the station
// back.
void Soak::stop_crystal() {
  ++counts_.crystal_stops;
  Board& board = station_.board();
  board.fail_crystal();
  monitor_.check();
  advance(uniform(cycles(milliseconds{1}), cycles(Seconds{3})));
  board.fail_crystal(false);
  board.power_off();
  advance(uniform(cycles(milliseconds{1}), cycles(Seconds{2})));
  power_on();
}

SoakCounts Soak::counts() const {
  SoakCounts c = counts_;
  if (noisy_since_) {
    c.noisy += station_.board().now() - *noisy_since_;
  }
  return c;
}

void Soak::set_line_noise(uint16_t gun1, uint16_t gun2) {
  const Instant now = station_.board().now();
  if (noisy_since_) {
    counts_.noisy += now - *noisy_since_;
    noisy_since_.reset();
  }
  if (gun1 != 0 || gun2 != 0) {
    ++counts_.noise_episodes;
    noisy_since_ = now;
  }
  station_.set_noise(1, gun1);
  station_.set_noise(2, gun2);
}

// Noise comes in episodes, drawn for both lines together: half the time both lines are quiet, so
// that the station's steady stretches repeat and the chip may jump them; otherwise one line or
// both carry up to 60 counts of noise on each reading (each line as before: quiet or noisy alike
// often, now with at least one noisy). Long stretches are mostly quiet, so noise stays on a small
// share of the simulated time while the busy hours between them carry it half the time.
void Soak::draw_line_noise() {
  if (chance(0.5)) {
    set_line_noise(0, 0);
    return;
  }
  std::array<uint16_t, 2> amplitude{};
  while (amplitude[0] == 0 && amplitude[1] == 0) {
    for (uint16_t& a : amplitude) {
      a = static_cast<uint16_t>(chance(0.5) ? 0 : std::uniform_int_distribution<int>(1, 60)(rng_));
    }
  }
  set_line_noise(amplitude[0], amplitude[1]);
}

// A vehicle that charges: one already charging stays; otherwise the gun is unplugged long enough
// for the station to see it (a stop held on the gun ends there) and a new vehicle plugs in and
// asks for energy a moment later.
void Soak::plug_in_to_charge(int gun) {
  if (station_.vehicle(gun) == VehicleState::C && station_.relay_closed(gun)) {
    return;
  }
  unplug(gun);
  // B long enough to be adopted (about 1.2 s with the square wave's timer stopped), so that the
  // gun starts before the vehicle asks for energy.
  set_vehicle(gun, VehicleState::B);
  monitor_.check();
  advance(uniform(cycles(milliseconds{1500}), cycles(Seconds{3})));
  set_vehicle(gun, VehicleState::C);
  monitor_.check();
}

// An A level near the edge of the standard's range may read outside it through the converter's
// error, and the station then keeps the last state: the next circuit drawn is another's.
void Soak::unplug(int gun) {
  const char* adopted = gun == 1 ? "CURRENT_STATE" : "CURRENT_STATE_1";
  for (int attempt = 0; attempt < 3 && (station_.vehicle(gun) != VehicleState::A ||
                                        station_.board().variable<volatile uint8_t>(adopted) != 0U);
       ++attempt) {
    set_vehicle(gun, VehicleState::A);
    monitor_.check();
    advance(uniform(cycles(milliseconds{1500}), cycles(Seconds{3})));
  }
}

// A long stretch with nothing from outside. Mostly a charge of an hour: quiet lines and vehicles
// in C (on gun 1, or both guns, whose lights then stay steady, so the station's state repeats
// every 2.18 s and the chip may jump it); otherwise a car parked as the life left it, noise and
// all. Afterwards the busy hours draw a new noise episode.
void Soak::long_stretch() {
  ++counts_.long_stretches;
  if (chance(0.85)) {
    ++counts_.long_charges;
    set_line_noise(0, 0);
    // Whoever held a button or the switch has let go, and the detector is healthy.
    station_.press_emergency(false);
    station_.press_stop(1, false);
    station_.press_stop(2, false);
    station_.set_ground_fault(false);
    plug_in_to_charge(1);
    if (chance(0.6)) {
      plug_in_to_charge(2);
    } else {
      unplug(2);
    }
  }
  // With the longest wait at its default of 5 minutes: 5 to 60 minutes.
  advance(uniform(longest_wait_, longest_wait_ * 12));
  draw_line_noise();
}

void Soak::act() {
  Board& board = station_.board();
  if (!board.powered()) {
    power_on();
    if (chance(0.8)) {
      advance(kBootWindow);  // mostly the guns get to act before the next event
    }
    return;
  }
  const int gun = std::uniform_int_distribution<int>(1, 2)(rng_);
  const int pick = std::uniform_int_distribution<int>(0, 99)(rng_);
  if (pick < 41) {
    change_vehicle(gun);
  } else if (pick < 45) {
    const VehicleState v = station_.vehicle(gun);
    if (v == VehicleState::B || v == VehicleState::C || v == VehicleState::D) {
      flicker(gun);
    }
  } else if (pick < 53) {
    hold([&](bool on) { station_.press_stop(gun, on); });
  } else if (pick < 57) {
    hold([&](bool on) { station_.press_emergency(on); });
  } else if (pick < 61) {
    hold([&](bool on) { station_.set_ground_fault(on); });
  } else if (pick < 63) {
    hold([&](bool on) { station_.press_user_button1(on); });
  } else if (pick < 71) {
    ++counts_.tags;
    const bool known = !enrolled_.empty() && chance(0.5);
    reader_.present(
        known ? enrolled_[std::uniform_int_distribution<size_t>(0, enrolled_.size() - 1)(rng_)]
              : random_tag());
  } else if (pick < 78) {
    serial_noise();
  } else if (pick < 83) {
    ++counts_.power_cuts;
    board.cut_power_at(board.now() + uniform(Cycles{1}, cycles(Seconds{2})));
  } else if (pick < 86) {
    configuration_session();
  } else if (pick < 90) {
    stall_watchdog();
  } else if (pick < 92) {
    draw_line_noise();
  } else if (pick < 95) {
    // Let the boot window close and the station settle.
    advance(kBootWindow);
  } else if (pick < 96) {
    stop_crystal();
  } else {
    long_stretch();
  }
}

}  // namespace sim
