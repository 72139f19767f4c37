// The safety monitor and what it watches: it catches a rule deliberately broken, a short random
// soak passes it, and the fault matrix: power cuts at every stage of a record write, the watchdog
// at the ends of its oscillator's tolerance, stop inputs stuck for longer than their counters run,
// and a delayed tick.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "safety_monitor.h"
#include "service_terminal.h"
#include "soak.h"
#include "station_support.h"
#include "stm32g0xx_hal.h"
#include "trace.h"

namespace {

using namespace test;
using sim::SafetyMonitor;

size_t count_rule(const SafetyMonitor& monitor, const std::string& rule, int gun) {
  size_t n = 0;
  for (const sim::SafetyFinding& f : monitor.violations()) {
    n += f.rule == rule && f.gun == gun ? 1U : 0U;
  }
  return n;
}

// Drives gun 1's relay closed through the driver API at every driver call the firmware makes,
// as a broken controller would.
class ForcedRelay {
 public:
  explicit ForcedRelay(Station& station) : board_(station.board()) {
    board_.mcu().set_call_hook([this](sim::Mcu&) {
      if (!inside_) {
        inside_ = true;
        HAL_GPIO_WritePin(GPIOB, 1U << 0, GPIO_PIN_RESET);  // gun 1's relay, active low
        inside_ = false;
      }
    });
  }
  ~ForcedRelay() { board_.mcu().set_call_hook(nullptr); }
  ForcedRelay(const ForcedRelay&) = delete;
  ForcedRelay& operator=(const ForcedRelay&) = delete;

 private:
  sim::Board& board_;
  bool inside_ = false;
};

TEST(SafetyMonitor, CatchesARelayDrivenClosedWhileTheVehicleIsOnlyConnected) {
  Station station;
  SafetyMonitor monitor(station);
  boot(station);
  station.set_vehicle(1, VehicleState::B);
  ASSERT_TRUE(wait_for(
      station, [&] { return square_wave_on(station, 1); }, sim::cycles(2s)));
  station.board().run_for(50ms);
  ASSERT_EQ(monitor.violation_count(), 0U);

  ForcedRelay forced(station);
  station.board().run_for(20ms);
  EXPECT_EQ(count_rule(monitor, "relay closed while the adopted state is not C", 1), 1U)
      << monitor.summary();
}

TEST(SafetyMonitor, CatchesARelayHeldClosedPastTheReactionWindowOfTheEmergencySwitch) {
  Station station;
  SafetyMonitor monitor(station);
  boot(station);
  start_charge(station, 1);
  ForcedRelay forced(station);
  station.press_emergency(true);
  monitor.check();
  const Instant pressed = station.board().now();
  station.board().run_for(300ms);
  ASSERT_EQ(count_rule(monitor, "relay closed past the reaction window of a stop condition", 1), 1U)
      << monitor.summary();
  const sim::SafetyFinding* found = nullptr;
  for (const auto& f : monitor.violations()) {
    if (f.rule == "relay closed past the reaction window of a stop condition") {
      found = &f;
    }
  }
  ASSERT_NE(found, nullptr);
  EXPECT_GT(found->at - pressed, SafetyMonitor::kReactionWindow);
  EXPECT_LT(ms(found->at - pressed), 104.0);
  // The firmware stopped the wave on the stop condition; the forced relay breaks that rule too.
  EXPECT_EQ(count_rule(monitor, "relay closed without the square wave", 1), 1U);
}

// A pilot at 0 V (shorted to earth) or -12 V during a charge must open the relay within the
// station's stated time; a relay held closed past it is caught, a vehicle that leaves C for B
// within 100 ms.
TEST(SafetyMonitor, CatchesARelayHeldClosedThroughAPilotAtZeroOrMinus12V) {
  for (const VehicleState fault : {VehicleState::E, VehicleState::F}) {
    Station station;
    SafetyMonitor monitor(station);
    boot(station);
    start_charge(station, 1);
    station.board().run_for(200ms);
    // A classifier that never counts the readings of a lost pilot, as a broken one would.
    auto& run = fw<volatile uint16_t>(station, "cp_fault_readings");
    station.board().mcu().set_call_hook([&](sim::Mcu&) { run = 0; });
    station.set_vehicle(1, fault);
    monitor.check();
    station.board().run_for(490ms);
    EXPECT_EQ(monitor.violation_count(), 0U) << monitor.summary();
    station.board().run_for(20ms);
    EXPECT_EQ(count_rule(monitor, "relay open within 500 ms of a pilot at 0 V or -12 V", 1), 1U)
        << monitor.summary();
    station.set_vehicle(1, VehicleState::B);  // the relay opens within 100 ms, once reported
    monitor.check();
    ASSERT_TRUE(wait_for(
        station, [&] { return !station.relay_closed(1); }, sim::cycles(100ms)));
    station.board().mcu().set_call_hook(nullptr);
    EXPECT_EQ(monitor.violation_count(), 1U) << monitor.summary();
    EXPECT_EQ(count_rule(monitor, "relay open within 100 ms of the vehicle leaving C", 1), 0U);
    EXPECT_TRUE(monitor.limitations().empty());
  }
}

// The relay's life, each rule against the firmware fault it is there for, planted through the
// firmware's memory at every driver call.
TEST(SafetyMonitor, CatchesAStopForgottenAfterAPilotFault) {
  Station station;
  SafetyMonitor monitor(station);
  boot(station);
  start_charge(station, 1);
  station.set_vehicle(1, VehicleState::E);
  monitor.check();
  ASSERT_TRUE(wait_for(
      station, [&] { return !station.relay_closed(1); }, sim::cycles(1s)));
  // A controller that forgets a stop once the gun is stopped by a pilot fault.
  auto& stop_seen = fw<uint8_t>(station, "stop_seen");
  station.board().mcu().set_call_hook([&](sim::Mcu&) { stop_seen = 0; });
  station.press_stop(1, true);
  monitor.check();
  station.board().run_for(200ms);
  station.press_stop(1, false);
  station.set_vehicle(1, VehicleState::B);
  monitor.check();
  station.board().run_for(2s);
  station.set_vehicle(1, VehicleState::C);
  monitor.check();
  station.board().run_for(4s);
  station.board().mcu().set_call_hook(nullptr);
  EXPECT_EQ(count_rule(monitor, "relay closed after a stop before the vehicle was unplugged", 1),
            1U)
      << monitor.summary();
}

TEST(SafetyMonitor, CatchesARelayThatFollowsAFlickeringPilot) {
  Station station;
  SafetyMonitor monitor(station);
  boot(station);
  start_charge(station, 1);
  station.board().run_for(4s);
  // A controller that closes the relay on every return to C.
  auto& holdoff = fw<volatile uint16_t>(station, "relay_close_holdoff");
  auto& settle = fw<volatile uint16_t>(station, "d_settle");
  station.board().mcu().set_call_hook([&](sim::Mcu&) {
    holdoff = 0;
    settle = 0;
  });
  for (int i = 0; i < 50; ++i) {
    station.set_vehicle(1, i % 2 == 0 ? VehicleState::D : VehicleState::C);
    monitor.check();
    station.board().run_for(20ms);
  }
  station.board().mcu().set_call_hook(nullptr);
  EXPECT_EQ(count_rule(monitor, "relay closed twice within 3 s", 1), 1U) << monitor.summary();
  ASSERT_TRUE(monitor.shortest_closing_spacing());
  EXPECT_LT(*monitor.shortest_closing_spacing(), sim::cycles(50ms));
}

TEST(SafetyMonitor, CatchesAChargeEndedWhileThePilotStaysInC) {
  Station station;
  SafetyMonitor monitor(station);
  boot(station);
  start_charge(station, 2);
  station.board().run_for(1s);
  // A classifier that takes readings inside the standard's range for C as a lost pilot.
  auto& run = fw<volatile uint16_t>(station, "cp_fault_readings_1");
  station.board().mcu().set_call_hook([&](sim::Mcu&) { run = 1000; });
  station.board().run_for(100ms);
  station.board().mcu().set_call_hook(nullptr);
  EXPECT_FALSE(station.relay_closed(2));
  EXPECT_EQ(count_rule(monitor, "charge ended without cause", 2), 1U) << monitor.summary();
  EXPECT_EQ(monitor.violation_count(), 1U) << monitor.summary();
}

// Over a steady-state jump the monitor counts the checks of the repeats it skipped: a charge of
// both guns checked with the skip on counts what every period simulated counts (plus the one
// check it makes at the end of each jump).
TEST(SafetyMonitor, CountsTheChecksOfTheRepeatsItLetsTheChipJump) {
  const auto charge = [](bool skip) {
    sim::StationSettings settings;
    settings.board.mcu.steady_state_skip = skip;
    Station station(settings);
    SafetyMonitor monitor(station);
    boot(station);
    for (const VehicleState v : {VehicleState::B, VehicleState::C}) {
      station.set_vehicle(1, v);
      station.set_vehicle(2, v);
      monitor.check();
      station.board().run_for(1s);
    }
    station.board().run_for(300s);
    EXPECT_EQ(monitor.violation_count(), 0U) << monitor.summary();
    return std::make_pair(monitor.checks() - monitor.jumps(), monitor.jumps());
  };
  const auto [checks_skipping, jumps] = charge(true);
  const auto [checks_every_period, no_jumps] = charge(false);
  EXPECT_GT(jumps, 0U);
  EXPECT_EQ(no_jumps, 0U);
  EXPECT_EQ(checks_skipping, checks_every_period);
}

TEST(Soak, ShortRandomLifePassesTheMonitorAndIsReproducibleFromItsSeed) {
  const auto life = [](uint64_t seed) {
    sim::Soak soak(seed, {.longest_wait = sim::cycles(5s), .chip_image = {}});
    soak.run_for(sim::cycles(std::chrono::seconds{60}));
    EXPECT_EQ(soak.monitor().violation_count(), 0U) << soak.monitor().summary();
    EXPECT_GT(soak.counts().actions, 20U);
    EXPECT_EQ(soak.counts().default_fallbacks, 0U) << "a configured station fell back";
    EXPECT_GT(soak.monitor().relay_closings(), 0U);
    return std::make_pair(soak.monitor().checks(), soak.station().board().sent().size());
  };
  // A seed whose first minute charges.
  const auto first = life(12);
  EXPECT_EQ(life(12), first);
}

// --- watchdog at the ends of its oscillator's tolerance ---------------------------------------

class WatchdogOscillator : public ::testing::TestWithParam<double> {};

TEST_P(WatchdogOscillator, StillResetsAStalledLoopWithinItsPeriod) {
  const double lsi_hz = GetParam();
  sim::StationSettings settings;
  settings.board.mcu.lsi_hz = lsi_hz;
  Station station(settings);
  SafetyMonitor monitor(station);
  boot(station);
  station.board().run_for(1s);
  const Instant stall = station.board().now();
  station.board().stall_watchdog_refresh(sim::cycles(3s));
  monitor.expect_watchdog_reset(stall);
  ASSERT_TRUE(station.board().run_until([&] { return station.board().watchdog_resets() == 1; },
                                        sim::cycles(1s)));
  const double measured = ms(station.board().now() - stall);
  const double period = 4.0 * 4096.0 / lsi_hz * 1000.0;
  std::printf("LSI %.0f Hz: watchdog reset %.3f ms after the stall (period %.3f ms)\n", lsi_hz,
              measured, period);
  EXPECT_LE(measured, period);
  EXPECT_GT(measured, period - 0.1);
  station.board().run_for(1s);
  EXPECT_EQ(monitor.violation_count(), 0U) << monitor.summary();
}

INSTANTIATE_TEST_SUITE_P(Tolerance, WatchdogOscillator, ::testing::Values(29500.0, 34000.0),
                         [](const auto& row) {
                           return "Lsi" + std::to_string(static_cast<int>(row.param));
                         });

// --- stuck inputs --------------------------------------------------------------------------------

struct StuckInput {
  const char* name;
  void (*press)(Station&, bool);
  bool stops_gun2;
};

class StuckStopInput : public ::testing::TestWithParam<StuckInput> {};

// Held for 70 s, past the 65.5 s after which the debounce counter wraps: the stopped gun stays
// stopped all along, the other one goes on charging.
TEST_P(StuckStopInput, KeepsTheGunStoppedForLongerThanItsCounterRuns) {
  Station station;
  SafetyMonitor monitor(station);
  PinLog log;
  boot_and_charge_both(station, log);
  GetParam().press(station, true);
  const Instant pressed = station.board().now();
  station.board().run_for(70s);

  EXPECT_FALSE(station.relay_closed(1));
  EXPECT_TRUE(log.edges(pins::kRelayGun1, PinState::Low, pressed).empty());
  EXPECT_EQ(station.relay_closed(2), !GetParam().stops_gun2);
  EXPECT_EQ(monitor.violation_count(), 0U) << monitor.summary();
  if (!GetParam().stops_gun2) {
    return;  // a stopped gun in C shows no gap in its button's flag: nothing could restart
  }
  // The emergency flag has no gap at the wrap: the fault pattern goes on without a break.
  const Instant debounced = pressed + sim::cycles(101ms);
  for (const int gun : {1, 2}) {
    const auto reds = log.since(pins_of(gun).red, debounced);
    ASSERT_GE(reds.size(), 138U);
    for (size_t i = 1; i < reds.size(); ++i) {
      ASSERT_EQ(reds[i].at - reds[i - 1].at, sim::cycles(500ms)) << "gun " << gun << " at " << i;
    }
    EXPECT_TRUE(log.since(pins_of(gun).green, debounced).empty());
    EXPECT_TRUE(log.since(pins_of(gun).blue, debounced).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, StuckStopInput,
    ::testing::Values(
        StuckInput{"StopButtonGun1", [](Station& s, bool on) { s.press_stop(1, on); }, false},
        StuckInput{"EmergencySwitch", [](Station& s, bool on) { s.press_emergency(on); }, true}),
    [](const auto& row) { return std::string(row.param.name); });

// --- delayed tick ----------------------------------------------------------------------------

constexpr Cycles kTick = sim::cycles(1ms);
constexpr Cycles kErase = sim::FlashTiming{}.page_erase;

struct TickDelay {
  const char* name;
  Cycles by;
};

// Long masked sections (2.5 ms falls between two ticks), a page erase stalling the core, and a
// higher-priority handler hung for 300 ms.
const TickDelay kTickDelays[] = {{"1ms", sim::cycles(1ms)},
                                 {"2500us", sim::cycles(2500us)},
                                 {"22msPageErase", kErase},
                                 {"300ms", sim::cycles(300ms)}};

// Ticks falling due while the delayed one waits find its exception pending: they are lost.
uint32_t lost_ticks(Cycles by) {
  return static_cast<uint32_t>(by / kTick);
}

struct TickRun {
  std::vector<Instant> entries;  // tick handler entries from the delayed one on
  std::vector<Instant> expected;
  uint32_t ticks_counted = 0;  // what HAL_GetTick advanced by
  uint32_t ticks_due = 0;
  uint64_t skipped_passes = 0;
  std::vector<std::string> trace;
};

// In the boot window the main loop only refreshes the watchdog, so nearly every pass is skipped.
TickRun delayed_tick_in_boot_window(Cycles by, bool idle_skip) {
  sim::BoardSettings settings;
  settings.mcu.idle_skip = idle_skip;
  sim::Board board(settings);
  sim::TraceRecorder trace;
  board.add_observer(trace);
  InterruptLog interrupts(board);
  board.power_on();
  board.run_for(300ms);
  const Instant due = interrupts.of(sim::kSysTickException).back() + kTick;
  board.delay_tick(due, by);
  const uint32_t before = board.mcu().ticks();
  const Instant end = due + sim::cycles(1s) + kTick / 2;
  board.run_until(end);

  TickRun run;
  for (const Instant at : interrupts.of(sim::kSysTickException)) {
    if (at >= due) {
      run.entries.push_back(at);
    }
  }
  run.expected.push_back(due + by);
  for (Instant at = due + kTick * (lost_ticks(by) + 1); at < end; at += kTick) {
    run.expected.push_back(at);
  }
  run.ticks_counted = board.mcu().ticks() - before;
  run.ticks_due = static_cast<uint32_t>((end - due) / kTick) + 1U;
  run.skipped_passes = board.mcu().skipped_passes();
  run.trace = trace.lines();
  EXPECT_EQ(board.watchdog_resets(), 0);
  return run;
}

class DelayedTickTimeBase : public ::testing::TestWithParam<TickDelay> {};

// The tick's counter reloads itself, so the ticks after the late one keep their schedule, and its
// one pending bit does not queue the ticks missed meanwhile: the millisecond count falls behind
// for good. The delay is an event the idle skip knows: the run is the same with it on or off.
TEST_P(DelayedTickTimeBase, LateTickIsTakenOnceAndTheMissedOnesAreLost) {
  const Cycles by = GetParam().by;
  const TickRun run = delayed_tick_in_boot_window(by, true);
  EXPECT_EQ(run.entries, run.expected);
  EXPECT_EQ(run.ticks_counted, run.ticks_due - lost_ticks(by));
  EXPECT_GT(run.skipped_passes, 1000U);

  const TickRun unskipped = delayed_tick_in_boot_window(by, false);
  EXPECT_EQ(unskipped.skipped_passes, 0U);
  EXPECT_EQ(unskipped.entries, run.entries);
  EXPECT_EQ(unskipped.ticks_counted, run.ticks_counted);
  EXPECT_EQ(unskipped.trace, run.trace);
}

TEST(DelayedTick, AnEarlyTickIsRefused) {
  sim::Board board;
  EXPECT_THROW(board.delay_tick(board.now(), -kTick), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Delays, DelayedTickTimeBase, ::testing::ValuesIn(kTickDelays),
                         [](const auto& row) { return std::string(row.param.name); });

// Where the delayed tick falls: its wait spans the press, or it comes halfway through the 100
// ticks of the debounce, so that every tick it loses falls after the press.
struct TickPosition {
  const char* name;
  Cycles (*from_press)(Cycles by);
  bool all_lost_after_press;
};

const TickPosition kTickPositions[] = {
    {"SpanningThePress", [](Cycles by) { return -by / 2; }, false},
    {"InTheDebounce", [](Cycles) { return sim::cycles(50ms); }, true},
};

const std::string kReactionRule = "relay closed past the reaction window of a stop condition";

struct StopRun {
  Cycles stop_to_open{};
  bool gun2_charged_on = false;
  int watchdog_resets = 0;
  std::vector<std::string> broken_rules;
  std::string summary;
};

// Both guns charge; gun 1's stop button is pressed, with the tick delayed `by` from
// `press + from_press` if asked.
StopRun stop_gun1_while_both_charge(std::optional<std::pair<Cycles, Cycles>> delay) {
  Station station;
  SafetyMonitor monitor(station);
  PinLog log;
  boot_and_charge_both(station, log);
  const Instant press = station.board().now() + sim::cycles(400ms);
  if (delay) {
    station.board().delay_tick(press + delay->first, delay->second);
  }
  station.board().run_until(press);
  station.press_stop(1, true);
  monitor.check();
  StopRun run;
  EXPECT_TRUE(wait_for(
      station, [&] { return !station.relay_closed(1); }, sim::cycles(1s)));
  run.stop_to_open = station.board().now() - press;
  station.board().run_for(1s);
  run.gun2_charged_on =
      station.relay_closed(2) && log.edges(pins::kRelayGun2, PinState::High, press).empty();
  run.watchdog_resets = station.board().watchdog_resets();
  for (const sim::SafetyFinding& f : monitor.violations()) {
    run.broken_rules.push_back(f.rule);
  }
  run.summary = monitor.summary();
  station.board().remove_observer(log);
  return run;
}

class DelayedTickStop : public ::testing::TestWithParam<std::tuple<TickDelay, TickPosition>> {};

// The debounce counts handler runs, so each tick lost after the press makes the stop exactly one
// tick later than on time, never more than the delay. Gun 2 charges on, the main loop keeps the
// watchdog fed, and every rule of the monitor holds but the stop's reaction window, which assumes
// ticks on time: a stop made late past it is reported, with its figure.
TEST_P(DelayedTickStop, StopOpensTheRelayLateByTheTicksLostAfterThePress) {
  const auto& [delay, position] = GetParam();
  const StopRun on_time = stop_gun1_while_both_charge(std::nullopt);
  ASSERT_TRUE(on_time.broken_rules.empty()) << on_time.summary;
  const StopRun late =
      stop_gun1_while_both_charge(std::pair{position.from_press(delay.by), delay.by});

  const Cycles lateness = late.stop_to_open - on_time.stop_to_open;
  std::printf(
      "tick %s late, %s: stop to relay open %.3f ms (on time %.3f ms)%s\n", delay.name,
      position.name, ms(late.stop_to_open), ms(on_time.stop_to_open),
      late.stop_to_open > SafetyMonitor::kReactionWindow ? ", past the reaction window" : "");
  EXPECT_EQ(lateness % kTick, Cycles{0});
  EXPECT_GE(lateness, Cycles{0});
  EXPECT_LE(lateness, delay.by);
  if (position.all_lost_after_press) {
    EXPECT_EQ(lateness, kTick * lost_ticks(delay.by));
  }
  EXPECT_TRUE(late.gun2_charged_on);
  EXPECT_EQ(late.watchdog_resets, 0);
  const std::vector<std::string> expected_findings =
      late.stop_to_open > SafetyMonitor::kReactionWindow ? std::vector{kReactionRule}
                                                         : std::vector<std::string>{};
  EXPECT_EQ(late.broken_rules, expected_findings) << late.summary;
}

INSTANTIATE_TEST_SUITE_P(DelaysAndPositions, DelayedTickStop,
                         ::testing::Combine(::testing::ValuesIn(kTickDelays),
                                            ::testing::ValuesIn(kTickPositions)),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param).name) +
                                  std::get<1>(row.param).name;
                         });

}  // namespace
