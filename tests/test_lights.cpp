// Status lights and buzzer on the simulated station: every row of the light table on both guns,
// the fault pattern, state D, and the buzzer tone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "station_support.h"

namespace {

using namespace test;

constexpr Cycles kTick{48000};

// How a colour behaves over the observed time.
enum class Show { Dark, Lit, Blinks };

// A light-table row, the way a vehicle or a user brings a gun into it.
struct Row {
  const char* name;
  std::function<void(Station&, int gun)> enter;
  Show red, green, blue;
  bool blue_and_green_together = false;
  bool sounds = false;
};

void plug_in(Station& station, int gun) {
  station.set_vehicle(gun, VehicleState::B);
  ASSERT_TRUE(wait_for(
      station, [&] { return cp_state(station, gun) == 1; }, sim::cycles(2s)));
}

void charge(Station& station, int gun) {
  plug_in(station, gun);
  station.set_vehicle(gun, VehicleState::C);
  ASSERT_TRUE(wait_for(
      station, [&] { return station.relay_closed(gun); }, sim::cycles(1s)));
}

// Stops a charge with the gun's button; the vehicle goes on asking in C.
void stop_with_button(Station& station, int gun) {
  station.press_stop(gun, true);
  ASSERT_TRUE(wait_for(
      station, [&] { return !station.relay_closed(gun); }, sim::cycles(1s)));
  station.press_stop(gun, false);
}

// Each gun's light is checked with the other gun unplugged.
const Row kRows[] = {
    {"Unplugged", [](Station&, int) {}, Show::Dark, Show::Dark, Show::Lit},
    {"UnpluggedStraightFromCharging",
     [](Station& s, int gun) {
       charge(s, gun);
       s.board().run_for(5ms);
       s.set_vehicle(gun, VehicleState::A);
     },
     Show::Dark, Show::Dark, Show::Lit},
    {"PluggedInWaitingOrBypassed", [](Station& s, int gun) { plug_in(s, gun); }, Show::Dark,
     Show::Dark, Show::Blinks},
    {"PluggedInAuthorized",
     [](Station& s, int gun) {
       plug_in(s, gun);
       record(s, gun).authentication_done = 1;  // as a presented tag does
     },
     Show::Dark, Show::Blinks, Show::Blinks, true},
    {"Charging", [](Station& s, int gun) { charge(s, gun); }, Show::Dark, Show::Lit, Show::Dark},
    {"RequestingAfterAStop",
     [](Station& s, int gun) {
       charge(s, gun);
       s.set_vehicle(gun, VehicleState::B);  // ends the charge and records the stop
       ASSERT_TRUE(wait_for(
           s, [&] { return record(s, gun).charging_stop == 1; }, sim::cycles(2s)));
       s.set_vehicle(gun, VehicleState::C);
       ASSERT_TRUE(wait_for(
           s, [&] { return cp_state(s, gun) == 2; }, sim::cycles(2s)));
     },
     Show::Lit, Show::Dark, Show::Lit},
    {"StoppedByItsButtonStillRequesting",
     [](Station& s, int gun) {
       charge(s, gun);
       stop_with_button(s, gun);
     },
     Show::Lit, Show::Dark, Show::Lit},
    {"StoppedByItsTagBackInB",
     [](Station& s, int gun) {
       charge(s, gun);
       // As the gun's own tag does in C; gun 2 keeps the authorization afterwards.
       record(s, gun).authentication_done = 1;
       record(s, gun).charging_stop = 1;
       ASSERT_TRUE(wait_for(
           s, [&] { return !s.relay_closed(gun); }, sim::cycles(10ms)));
       s.set_vehicle(gun, VehicleState::B);
       ASSERT_TRUE(wait_for(
           s, [&] { return cp_state(s, gun) == 1; }, sim::cycles(2s)));
     },
     Show::Dark, Show::Dark, Show::Blinks},
    {"StateD",
     [](Station& s, int gun) {
       plug_in(s, gun);
       s.set_vehicle(gun, VehicleState::D);
     },
     Show::Lit, Show::Dark, Show::Dark, false, true},
    {"StateDAfterCharging",
     [](Station& s, int gun) {
       charge(s, gun);
       s.set_vehicle(gun, VehicleState::D);
     },
     Show::Lit, Show::Dark, Show::Dark, false, true},
};

class LightTable : public ::testing::TestWithParam<std::tuple<Row, int>> {};

void expect_shows(const PinLog& log, const Station& station, PinId pin, Show show, Instant from,
                  Instant to) {
  std::vector<Instant> changes;
  for (const auto& c : log.since(pin, from)) {
    if (c.at <= to) {
      changes.push_back(c.at);
    }
  }
  const PinState level = station.board().pin(pin);
  switch (show) {
    case Show::Dark:
    case Show::Lit:
      EXPECT_TRUE(changes.empty());
      EXPECT_EQ(level, show == Show::Lit ? PinState::High : PinState::Low);
      break;
    case Show::Blinks:
      ASSERT_GE(changes.size(), 3U);
      for (size_t i = 1; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i] - changes[i - 1], 500 * kTick);  // 1 s period
      }
      break;
  }
}

TEST_P(LightTable, EachGunShowsItsRow) {
  const auto& [row, gun] = GetParam();
  Record stored;
  stored.rfid_bypass = std::string(row.name) == "PluggedInAuthorized" ? 0 : 1;
  Station station;
  station.board().program_flash(kParameterPage, stored.bytes());
  PinLog log;
  station.board().add_observer(log);
  boot(station);
  row.enter(station, gun);
  station.board().run_for(550ms);  // past the first expiry of a blink countdown
  const Instant from = station.board().now();
  station.board().run_for(1600ms);
  const Instant to = station.board().now();
  const GunPins p = pins_of(gun);
  {
    SCOPED_TRACE("red");
    expect_shows(log, station, p.red, row.red, from, to);
  }
  {
    SCOPED_TRACE("green");
    expect_shows(log, station, p.green, row.green, from, to);
  }
  {
    SCOPED_TRACE("blue");
    expect_shows(log, station, p.blue, row.blue, from, to);
  }
  if (row.blue_and_green_together) {
    EXPECT_EQ(log.edges(p.green, PinState::High, from), log.edges(p.blue, PinState::High, from));
  }
  // The other gun, unplugged, shows steady blue; only state D sounds the buzzer.
  const int other = 3 - gun;
  EXPECT_EQ(station.light(other), (Station::Light{false, false, true}));
  EXPECT_EQ(log.since(pins::kBuzzer, from).empty(), !row.sounds);
}

INSTANTIATE_TEST_SUITE_P(Rows, LightTable,
                         ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Values(1, 2)),
                         [](const ::testing::TestParamInfo<std::tuple<Row, int>>& param) {
                           return std::string(std::get<0>(param.param).name) + "Gun" +
                                  std::to_string(std::get<1>(param.param));
                         });

// Bursts of the buzzer: runs of edges one tick apart.
struct Burst {
  Instant start;
  size_t edges;
};

std::vector<Burst> bursts(const std::vector<PinLog::Change>& changes) {
  std::vector<Burst> out;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i > 0 && changes[i].at - changes[i - 1].at == kTick) {
      ++out.back().edges;
    } else {
      out.push_back({changes[i].at, 1});
    }
  }
  return out;
}

// Sounding phases of `length` ticks with a tone of 500 Hz, separated by silent ones as long.
void expect_bursts(const std::vector<PinLog::Change>& buzzer, size_t length, size_t least) {
  const auto seen = bursts(buzzer);
  ASSERT_GE(seen.size(), least + 2);
  // The first and last may be cut by the observed time.
  for (size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].edges, length);
    EXPECT_EQ(seen[i + 1].start - seen[i].start, static_cast<int64_t>(2 * length) * kTick);
  }
  // Within a burst the output is inverted on every tick: a 2 ms period, 500 Hz.
  for (size_t i = 1; i < buzzer.size(); ++i) {
    if (buzzer[i].at - buzzer[i - 1].at == kTick) {
      EXPECT_NE(buzzer[i].state, buzzer[i - 1].state);
    }
  }
}

struct Fault {
  const char* name;
  uint8_t ground_fault_monitoring;
  std::function<void(Station&)> raise;
  std::function<void(Station&)> end;
  bool gun1_stopped_first;  // its red is lit when the fault begins
};

class FaultPattern : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultPattern, BothRedsBlinkOthersDarkAndTheBuzzerSoundsShortBursts) {
  const Fault& fault = GetParam();
  Record stored;
  stored.gfd_enable = fault.ground_fault_monitoring;
  Station station;
  station.board().program_flash(kParameterPage, stored.bytes());
  PinLog log;
  station.board().add_observer(log);
  boot(station);
  charge(station, 1);  // green lit on gun 1, blue on gun 2
  if (fault.gun1_stopped_first) {
    stop_with_button(station, 1);  // red and blue on gun 1
  }
  station.board().run_for(10ms);
  fault.raise(station);
  station.board().run_for(100ms);  // debounced by now
  const Instant from = station.board().now();
  station.board().run_for(2100ms);
  for (const int gun : {1, 2}) {
    SCOPED_TRACE("gun " + std::to_string(gun));
    const GunPins p = pins_of(gun);
    const auto reds = log.since(p.red, from);
    ASSERT_GE(reds.size(), 4U);
    for (size_t i = 1; i < reds.size(); ++i) {
      EXPECT_EQ(reds[i].at - reds[i - 1].at, 500 * kTick);
    }
    EXPECT_EQ(station.board().pin(p.green), PinState::Low);
    EXPECT_EQ(station.board().pin(p.blue), PinState::Low);
    EXPECT_TRUE(log.since(p.green, from).empty());
    EXPECT_TRUE(log.since(p.blue, from).empty());
  }
  // The reds are toggled: in step when both were dark as the fault began, else in opposite phase.
  EXPECT_EQ(log.edges(pins_of(1).red, PinState::High, from) ==
                log.edges(pins_of(2).red, PinState::High, from),
            !fault.gun1_stopped_first);
  EXPECT_EQ(station.light(1).red == station.light(2).red, !fault.gun1_stopped_first);
  expect_bursts(log.since(pins::kBuzzer, from), 100, 8);

  // Once the fault ends, the guns show their states again and the buzzer falls silent. Gun 1 is
  // still in C, stopped with its relay open: red and blue, not the green of a charge.
  fault.end(station);
  station.board().run_for(2ms);
  const Instant cleared = station.board().now();
  station.board().run_for(1s);
  EXPECT_FALSE(station.relay_closed(1));
  EXPECT_EQ(station.light(1), (Station::Light{true, false, true}));
  EXPECT_EQ(station.light(2), (Station::Light{false, false, true}));
  EXPECT_TRUE(log.since(pins::kBuzzer, cleared).empty());
  EXPECT_FALSE(station.buzzer_high());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultPattern,
    ::testing::Values(
        Fault{"EmergencySwitch", 0, [](Station& s) { s.press_emergency(true); },
              [](Station& s) { s.press_emergency(false); }, false},
        Fault{"EmergencySwitchWithGun1Stopped", 0, [](Station& s) { s.press_emergency(true); },
              [](Station& s) { s.press_emergency(false); }, true},
        Fault{"GroundFault", 1, [](Station& s) { s.set_ground_fault(true); },
              [](Station& s) { s.set_ground_fault(false); }, false},
        // The input stays active: switching monitoring off (as the terminal's command does)
        // clears the stop flag on the next tick.
        Fault{"GroundFaultMonitoringSwitchedOff", 1, [](Station& s) { s.set_ground_fault(true); },
              [](Station& s) { fw<std::array<uint8_t, 40>>(s.board(), "configparameters")[1] = 0; },
              false}),
    [](const ::testing::TestParamInfo<Fault>& param) { return std::string(param.param.name); });

TEST(Buzzer, StateDSoundsHalfSecondBurstsOf500Hz) {
  Station station;
  PinLog log;
  station.board().add_observer(log);
  boot(station);
  plug_in(station, 2);
  station.set_vehicle(2, VehicleState::D);
  ASSERT_TRUE(wait_for(
      station, [&] { return cp_state(station, 2) == 3; }, sim::cycles(2s)));
  const Instant from = station.board().now();
  station.board().run_for(4500ms);
  expect_bursts(log.since(pins::kBuzzer, from), 500, 2);
  EXPECT_EQ(station.light(2), (Station::Light{true, false, false}));
  EXPECT_EQ(station.light(1), (Station::Light{false, false, true}));
}

TEST(Lights, StayDarkWhileNoGunHasBeenClassified) {
  Station station;
  PinLog log;
  station.board().add_observer(log);
  // A pilot shorted to earth reads outside every window, so neither gun is ever classified.
  station.set_vehicle(1, VehicleState::E);
  station.set_vehicle(2, VehicleState::E);
  boot(station);
  station.board().run_for(1s);
  for (const PinId pin : {pins::kLed1Red, pins::kLed1Green, pins::kLed1Blue, pins::kLed2Red,
                          pins::kLed2Green, pins::kLed2Blue, pins::kBuzzer}) {
    EXPECT_EQ(station.board().pin(pin), PinState::Low) << sim::to_string(pin);
    EXPECT_LE(log.of(pin).size(), 1U) << sim::to_string(pin);  // set up low, never written after
  }
  // An alarm ends with its fault, although no gun asks for the buzzer or for silence.
  station.press_emergency(true);
  station.board().run_for(400ms);
  ASSERT_FALSE(log.since(pins::kBuzzer, station.board().now() - sim::cycles(300ms)).empty());
  station.press_emergency(false);
  const Instant released = station.board().now();
  station.board().run_for(1s);
  EXPECT_TRUE(log.since(pins::kBuzzer, released + kTick).empty());
  EXPECT_FALSE(station.buzzer_high());
}

// The buzzer's phase outlives an alarm: one that ended while sounding leaves the next one to
// begin with a full silent phase.
TEST(Buzzer, ANewAlarmAfterOneThatEndedSoundingBeginsSilent) {
  Station station;
  PinLog log;
  station.board().add_observer(log);
  boot(station);
  station.board().run_for(200ms);  // gun 1 unplugged: steady blue, red dark
  const auto fault_begins = [&] {
    station.press_emergency(true);
    EXPECT_TRUE(wait_for(
        station, [&] { return station.light(1).red; }, sim::cycles(200ms)));
    return station.board().now();  // the tick that set the flag toggled the red
  };
  const Instant first = fault_begins();
  // Sounding from the first tick for 100 ms, silent for 100 ms, sounding again.
  station.board().run_for(250ms);
  ASSERT_EQ(log.since(pins::kBuzzer, station.board().now() - kTick).size(), 1U);
  ASSERT_EQ(log.edges(pins::kBuzzer, PinState::High, first).front(), first);
  station.press_emergency(false);
  station.board().run_for(300ms);
  const Instant second = fault_begins();
  station.board().run_for(300ms);
  const auto sounded = log.edges(pins::kBuzzer, PinState::High, second);
  ASSERT_FALSE(sounded.empty());
  EXPECT_EQ(sounded.front() - second, 100 * kTick);
}

// The stopped row of state C keeps the gun's blink countdown going, so the blue blink of B
// that follows keeps the same half-second grid.
TEST(Lights, TheStoppedRowKeepsTheBlinkCountdownRunning) {
  Station station;
  PinLog log;
  station.board().add_observer(log);
  boot(station);
  charge(station, 1);
  station.board().run_for(600ms);  // the countdown of B has run out: the row reloads it first
  station.press_stop(1, true);
  ASSERT_TRUE(wait_for(
      station, [&] { return station.light(1).red; }, sim::cycles(1s)));
  const Instant row_began = station.board().now();
  station.press_stop(1, false);
  station.board().run_for(1234ms);
  station.set_vehicle(1, VehicleState::B);
  ASSERT_TRUE(wait_for(
      station, [&] { return cp_state(station, 1) == 1; }, sim::cycles(2s)));
  const Instant in_b = station.board().now();
  station.board().run_for(600ms);
  const auto blue = log.since(pins_of(1).blue, in_b);
  ASSERT_FALSE(blue.empty());
  EXPECT_EQ(blue.front().state, PinState::Low);
  EXPECT_GT(blue.front().at, in_b);
  EXPECT_EQ((blue.front().at - row_began) % (500 * kTick), Cycles{0});
}

TEST(Lights, BothGunsAuthorizedInBShareOneBlinkPhase) {
  Record stored;
  stored.rfid_bypass = 0;
  Station station;
  station.board().program_flash(kParameterPage, stored.bytes());
  PinLog log;
  station.board().add_observer(log);
  boot(station);
  plug_in(station, 1);
  plug_in(station, 2);
  record(station, 1).authentication_done = 1;
  record(station, 2).authentication_done = 1;
  station.board().run_for(1100ms);
  const Instant from = station.board().now();
  station.board().run_for(2s);
  // With equal periods every expiry of either gun flips the shared phase: one gun stays lit, the
  // other dark, neither blinks.
  const auto one = station.light(1);
  const auto two = station.light(2);
  EXPECT_NE(one.green, two.green);
  EXPECT_EQ(one.green, one.blue);
  EXPECT_EQ(two.green, two.blue);
  for (const int gun : {1, 2}) {
    EXPECT_TRUE(log.since(pins_of(gun).green, from).empty());
  }
}

}  // namespace
