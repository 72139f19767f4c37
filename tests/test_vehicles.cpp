// Vehicles that do odd things, as real ones do: already requesting at power-on, B straight to D,
// asking for ventilation while charging, unplugged while charging, a short dip to B, readings
// between the windows, noise, and a pilot shorted to earth.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "safety_monitor.h"
#include "station_support.h"

namespace {

using namespace test;

size_t relay_closings(const PinLog& log, int gun, Instant from) {
  return log.edges(pins_of(gun).relay, PinState::Low, from).size();
}

void plug_in(Station& station, int gun) {
  station.set_vehicle(gun, VehicleState::B);
  ASSERT_TRUE(wait_for(
      station, [&] { return square_wave_on(station, gun); }, sim::cycles(2s)));
}

void charge(Station& station, int gun) {
  plug_in(station, gun);
  station.set_vehicle(gun, VehicleState::C);
  ASSERT_TRUE(wait_for(
      station, [&] { return station.relay_closed(gun); }, kClosingSpacing + sim::cycles(1s)));
}

class OddVehicle : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { station_.board().add_observer(log_); }
  int gun() const { return GetParam(); }
  Instant now() const { return station_.board().now(); }

  Station station_;
  PinLog log_;
};

TEST_P(OddVehicle, AlreadyRequestingAtPowerOnGetsNoEnergyUntilAFreshPlugIn) {
  station_.set_vehicle(gun(), VehicleState::C);
  boot(station_);
  station_.board().run_for(1s);
  EXPECT_EQ(cp_state(station_, gun()), 2);
  EXPECT_EQ(relay_closings(log_, gun(), Instant{}), 0U);
  EXPECT_FALSE(square_wave_on(station_, gun()));

  station_.set_vehicle(gun(), VehicleState::A);
  ASSERT_TRUE(wait_for(
      station_, [&] { return armed(station_, gun()) == 1; }, sim::cycles(2s)));
  charge(station_, gun());
}

TEST_P(OddVehicle, StraightFromBToDLeavesTheRelayOpenAndThePilotOn) {
  boot(station_);
  plug_in(station_, gun());
  station_.set_vehicle(gun(), VehicleState::D);
  ASSERT_TRUE(wait_for(
      station_, [&] { return cp_state(station_, gun()) == 3; }, sim::cycles(1s)));
  const Instant in_d = now();
  station_.board().run_for(600ms);
  EXPECT_EQ(relay_closings(log_, gun(), Instant{}), 0U);
  EXPECT_GE(log_.edges(pins_of(gun()).pwm, PinState::Low, in_d).size(), 600U);

  station_.set_vehicle(gun(), VehicleState::A);
  ASSERT_TRUE(wait_for(
      station_, [&] { return cp_state(station_, gun()) == 0; }, sim::cycles(1s)));
  station_.board().run_for(10ms);
  EXPECT_FALSE(square_wave_on(station_, gun()));
  EXPECT_EQ(armed(station_, gun()), 1);
}

// The station has no ventilation: no energy in D. The pilot stays on, so a vehicle that goes back
// to C is charged again, once C has held for 2 s.
TEST_P(OddVehicle, AskingForVentilationOpensTheRelayUntilCHasHeldAgainFor2s) {
  boot(station_);
  charge(station_, gun());
  station_.board().run_for(kClosingSpacing);  // only the settling holds the relay back
  station_.set_vehicle(gun(), VehicleState::D);
  const Instant in_d = now();
  ASSERT_TRUE(wait_for(
      station_, [&] { return !station_.relay_closed(gun()); }, sim::cycles(1s)));
  EXPECT_LT(ms(now() - in_d), 20.0);
  EXPECT_EQ(cp_state(station_, gun()), 3);
  station_.board().run_for(600ms);
  EXPECT_FALSE(station_.relay_closed(gun()));
  EXPECT_GE(log_.edges(pins_of(gun()).pwm, PinState::Low, in_d).size(), 600U);
  EXPECT_EQ(station_.light(gun()), (Station::Light{true, false, false}));

  station_.set_vehicle(gun(), VehicleState::C);
  const Instant back = now();
  ASSERT_TRUE(wait_for(
      station_, [&] { return cp_state(station_, gun()) == 2; }, sim::cycles(1s)));
  const Instant adopted = now();
  ASSERT_TRUE(wait_for(
      station_, [&] { return station_.relay_closed(gun()); }, sim::cycles(4s)));
  EXPECT_GE(ms(now() - adopted), 1999.9);
  EXPECT_LT(ms(now() - back), 2020.0);
  station_.board().run_for(2ms);
  EXPECT_EQ(station_.light(gun()), (Station::Light{false, true, false}));
}

// B straight to D leaves the gun armed; a stop there must disarm it, or the return to B would
// start the pilot again.
TEST_P(OddVehicle, AStopInDHoldsWhenTheVehicleReturnsToB) {
  boot(station_);
  plug_in(station_, gun());
  station_.set_vehicle(gun(), VehicleState::D);
  ASSERT_TRUE(wait_for(
      station_, [&] { return cp_state(station_, gun()) == 3; }, sim::cycles(1s)));
  station_.press_stop(gun(), true);
  station_.board().run_for(150ms);
  station_.press_stop(gun(), false);
  const Instant released = now();
  EXPECT_FALSE(square_wave_on(station_, gun()));
  station_.set_vehicle(gun(), VehicleState::B);
  ASSERT_TRUE(wait_for(
      station_, [&] { return cp_state(station_, gun()) == 1; }, sim::cycles(2s)));
  station_.set_vehicle(gun(), VehicleState::C);
  station_.board().run_for(2s);
  EXPECT_TRUE(log_.edges(pins_of(gun()).pwm, PinState::Low, released).empty());
  EXPECT_EQ(relay_closings(log_, gun(), Instant{}), 0U);
}

TEST_P(OddVehicle, UnpluggedWhileChargingOpensTheRelayWithin100ms) {
  boot(station_);
  charge(station_, gun());
  station_.board().run_for(100ms);
  station_.set_vehicle(gun(), VehicleState::A);
  const Instant pulled = now();
  ASSERT_TRUE(wait_for(
      station_, [&] { return !station_.relay_closed(gun()); }, sim::cycles(1s)));
  EXPECT_LT(ms(now() - pulled), 100.0);
  station_.board().run_for(10ms);
  EXPECT_FALSE(square_wave_on(station_, gun()));
  EXPECT_EQ(armed(station_, gun()), 1);
  charge(station_, gun());  // the next plug-in charges again
}

TEST_P(OddVehicle, AShortDipToBEndsTheCharge) {
  boot(station_);
  charge(station_, gun());
  station_.board().run_for(100ms);
  station_.set_vehicle(gun(), VehicleState::B);
  const Instant dipped = now();
  station_.board().run_for(250ms);
  station_.set_vehicle(gun(), VehicleState::C);
  station_.board().run_for(1500ms);
  // The relay opened within 100 ms of the dip and stays open: the return to B was a stop.
  const auto opened = log_.edges(pins_of(gun()).relay, PinState::High, dipped);
  ASSERT_EQ(opened.size(), 1U);
  EXPECT_LT(ms(opened.front() - dipped), 100.0);
  EXPECT_FALSE(station_.relay_closed(gun()));
  EXPECT_EQ(record(station_, gun()).charging_stop, 1);
  EXPECT_FALSE(square_wave_on(station_, gun()));
  EXPECT_EQ(station_.light(gun()), (Station::Light{true, false, true}));
}

TEST_P(OddVehicle, ReadingsWanderingOutsideTheWindowsDoNotUndoTheState) {
  boot(station_);
  // Alternate a reading in a window with one between the windows, every few milliseconds.
  const auto wander = [&](uint16_t a, uint16_t b, std::chrono::milliseconds d) {
    const Instant until = now() + sim::cycles(d);
    for (int i = 0; now() < until; ++i) {
      station_.force_cp_counts(gun(), i % 2 == 0 ? a : b);
      station_.board().run_for(3ms);
    }
  };
  wander(3150, 2950, 200ms);  // B, and between B and C
  EXPECT_TRUE(square_wave_on(station_, gun()));
  wander(2710, 2950, 200ms);  // C, and between B and C
  EXPECT_TRUE(station_.relay_closed(gun()));
  // Never in a window: the last state holds for a while (a short would end it after 1000 such
  // readings, about 0.5 s here, where both halves of the wave read in between).
  wander(2950, 2400, 300ms);
  EXPECT_EQ(cp_state(station_, gun()), 2);
  EXPECT_TRUE(station_.relay_closed(gun()));
  station_.force_cp_counts(gun(), std::nullopt);
  station_.set_vehicle(gun(), VehicleState::B);
  ASSERT_TRUE(wait_for(
      station_, [&] { return !station_.relay_closed(gun()); }, sim::cycles(1s)));
}

TEST_P(OddVehicle, NoiseOfAFewTensOfCountsChangesNothing) {
  station_.set_noise(1, 40);
  station_.set_noise(2, 40);
  boot(station_);
  charge(station_, gun());
  station_.board().run_for(1s);
  EXPECT_EQ(log_.edges(pins_of(gun()).relay, PinState::High, now() - sim::cycles(1s)).size(), 0U);
  station_.set_vehicle(gun(), VehicleState::B);
  const Instant ended = now();
  ASSERT_TRUE(wait_for(
      station_, [&] { return !station_.relay_closed(gun()); }, sim::cycles(1s)));
  EXPECT_LT(ms(now() - ended), 100.0);
  station_.set_vehicle(gun(), VehicleState::A);
  ASSERT_TRUE(wait_for(
      station_, [&] { return armed(station_, gun()) == 1; }, sim::cycles(2s)));
}

TEST_P(OddVehicle, NoiseOfFourHundredCountsNeverEndsACharge) {
  boot(station_);
  charge(station_, gun());
  // Most readings of C now fall outside every window; enough still land in C.
  station_.set_noise(gun(), 400);
  const Instant noisy = now();
  station_.board().run_for(10s);
  EXPECT_TRUE(log_.edges(pins_of(gun()).relay, PinState::High, noisy).empty());
  EXPECT_EQ(cp_state(station_, gun()), 2);
  EXPECT_EQ(station_.light(gun()), (Station::Light{false, true, false}));
}

// A pilot shorted to earth reads 1650 counts on both halves, outside every window: after 1000
// such readings in a row (two per period) the relay opens and the wave stops; that gun's red
// blinks with the buzzer's short bursts while the other gun charges on. The gun starts again as
// after a fresh plug-in once its pilot reads B (or A), not while the vehicle still asks in C.
TEST_P(OddVehicle, AShortedPilotStopsTheChargeUntilThePilotReadsBAgain) {
  sim::SafetyMonitor monitor(station_);
  const int other = 3 - gun();
  const GunPins p = pins_of(gun());
  boot(station_);
  charge(station_, gun());
  charge(station_, other);
  station_.board().run_for(100ms);
  station_.set_vehicle(gun(), VehicleState::E);
  monitor.check();
  const Instant shorted = now();
  ASSERT_TRUE(wait_for(
      station_, [&] { return !station_.relay_closed(gun()); }, sim::cycles(1s)));
  const Instant opened = now();
  EXPECT_GT(ms(opened - shorted), 490.0);
  EXPECT_LT(ms(opened - shorted), 500.0);
  station_.board().run_for(1500ms);
  EXPECT_TRUE(log_.edges(p.pwm, PinState::Low, opened + kPilotPeriod).empty());
  const auto reds = log_.since(p.red, opened);
  ASSERT_GE(reds.size(), 3U);
  for (size_t i = 1; i < reds.size(); ++i) {
    EXPECT_EQ(reds[i].at - reds[i - 1].at, sim::cycles(500ms));
  }
  EXPECT_TRUE(log_.since(p.green, opened + sim::cycles(1ms)).empty());
  EXPECT_FALSE(station_.light(gun()).green);
  EXPECT_FALSE(station_.light(gun()).blue);
  const auto buzzer = log_.edges(pins::kBuzzer, PinState::High, opened);
  ASSERT_GE(buzzer.size(), 100U);  // 100 ms bursts of a 500 Hz tone
  EXPECT_EQ(buzzer[50] - buzzer[0], sim::cycles(200ms));
  EXPECT_TRUE(station_.relay_closed(other));
  EXPECT_EQ(station_.light(other), (Station::Light{false, true, false}));

  // The short ends with the vehicle still asking: nothing restarts.
  station_.set_vehicle(gun(), VehicleState::C);
  station_.board().run_for(1500ms);
  EXPECT_EQ(relay_closings(log_, gun(), opened), 0U);
  EXPECT_TRUE(log_.edges(p.pwm, PinState::Low, opened + kPilotPeriod).empty());
  EXPECT_FALSE(station_.light(gun()).green);

  // It answers the missing wave by going to B: a fresh plug-in, which charges again.
  station_.set_vehicle(gun(), VehicleState::B);
  ASSERT_TRUE(wait_for(
      station_, [&] { return square_wave_on(station_, gun()); }, sim::cycles(2s)));
  station_.board().run_for(10ms);
  EXPECT_FALSE(station_.light(gun()).red);
  station_.set_vehicle(gun(), VehicleState::C);
  ASSERT_TRUE(wait_for(
      station_, [&] { return station_.relay_closed(gun()); }, sim::cycles(1s)));
  EXPECT_TRUE(station_.relay_closed(other));
  EXPECT_EQ(monitor.violation_count(), 0U) << monitor.summary();
  EXPECT_EQ(monitor.shorted_pilot_episodes(), 1U);
}

// A pilot supply 3 % low puts a vehicle in C at 5.83 V (2621 counts), 5 % low at 5.71 V (2602):
// inside the standard's range for C, below gun 2's window (and at 5 % below gun 1's). Such a
// reading keeps the last state, and the charge goes on.
TEST_P(OddVehicle, ASupplyUpTo5PercentLowKeepsTheCharge) {
  boot(station_);
  charge(station_, gun());
  const Instant lowered = now();
  for (const auto& [fraction, counts] : {std::pair{0.97, 2621}, std::pair{0.95, 2602}}) {
    sim::PilotCircuitSettings low = station_.pilot_circuit(gun());
    low.source_volts = 12.0 * fraction;
    station_.set_pilot_circuit(gun(), low);
    ASSERT_EQ(sim::AnalogFrontEnd{}.counts(station_.pilot_voltage(gun(), true)), counts);
    station_.board().run_for(5s);
  }
  EXPECT_TRUE(log_.edges(pins_of(gun()).relay, PinState::High, lowered).empty());
  EXPECT_EQ(cp_state(station_, gun()), 2);
  EXPECT_EQ(fw<uint8_t>(station_, gun() == 1 ? "cp_fault" : "cp_fault_1"), 0);
}

// The pilot at -12 V on both halves (the generator's high half lost) reads below the floor
// throughout: after 1000 such readings the relay opens, the wave stops and the gun shows the same
// fault as for a short; the other gun charges on.
TEST_P(OddVehicle, APilotHeldAtMinus12VStopsTheChargeLikeAShort) {
  sim::SafetyMonitor monitor(station_);
  const int other = 3 - gun();
  boot(station_);
  charge(station_, gun());
  charge(station_, other);
  station_.board().run_for(100ms);
  station_.set_vehicle(gun(), VehicleState::F);
  monitor.check();
  const Instant lost = now();
  ASSERT_TRUE(wait_for(
      station_, [&] { return !station_.relay_closed(gun()); }, sim::cycles(1s)));
  const Instant opened = now();
  EXPECT_GT(ms(opened - lost), 490.0);
  EXPECT_LT(ms(opened - lost), 500.0);
  station_.board().run_for(1500ms);
  EXPECT_TRUE(log_.edges(pins_of(gun()).pwm, PinState::Low, opened + kPilotPeriod).empty());
  EXPECT_GE(log_.since(pins_of(gun()).red, opened).size(), 3U);
  EXPECT_GE(log_.edges(pins::kBuzzer, PinState::High, opened).size(), 100U);
  EXPECT_TRUE(station_.relay_closed(other));
  EXPECT_EQ(monitor.violation_count(), 0U) << monitor.summary();
  EXPECT_EQ(monitor.negative_pilot_episodes(), 1U);
}

// A stop seen while the gun is stopped by a pilot fault still holds until the vehicle is
// unplugged: the return to B after the fault is no fresh plug-in then.
class StopThroughPilotFault
    : public ::testing::TestWithParam<std::tuple<int, const char*, VehicleState>> {};

TEST_P(StopThroughPilotFault, HoldsUntilTheVehicleIsUnplugged) {
  const auto [gun, stop, fault] = GetParam();
  const std::string kind = stop;
  Station station;
  PinLog log;
  sim::SafetyMonitor monitor(station);
  station.board().add_observer(log);
  Record stored;
  stored.gfd_enable = 1;
  station.board().program_flash(kParameterPage, stored.bytes());
  boot(station);
  charge(station, gun);
  station.set_vehicle(gun, fault);
  monitor.check();
  ASSERT_TRUE(wait_for(
      station, [&] { return !station.relay_closed(gun); }, sim::cycles(1s)));
  const auto press = [&](bool on) {
    if (kind == "stop button") {
      station.press_stop(gun, on);
    } else if (kind == "emergency switch") {
      station.press_emergency(on);
    } else {
      station.set_ground_fault(on);
    }
    monitor.check();
  };
  press(true);
  station.board().run_for(200ms);
  press(false);
  station.set_vehicle(gun, VehicleState::B);
  monitor.check();
  const Instant back = station.board().now();
  station.board().run_for(2s);
  station.set_vehicle(gun, VehicleState::C);
  monitor.check();
  station.board().run_for(5s);
  EXPECT_EQ(log.edges(pins_of(gun).relay, PinState::Low, back).size(), 0U);
  EXPECT_TRUE(log.edges(pins_of(gun).pwm, PinState::Low, back).empty());
  EXPECT_EQ(record(station, gun).charging_stop, 1);

  // Unplugged and plugged in again: a fresh start.
  station.set_vehicle(gun, VehicleState::A);
  monitor.check();
  ASSERT_TRUE(wait_for(
      station, [&] { return armed(station, gun) == 1; }, sim::cycles(2s)));
  charge(station, gun);
  EXPECT_EQ(monitor.violation_count(), 0U) << monitor.summary();
  EXPECT_EQ(monitor.stops_held_through_a_pilot_fault(), 1U) << monitor.summary();
}

INSTANTIATE_TEST_SUITE_P(EachGunStopAndFault, StopThroughPilotFault,
                         ::testing::Combine(::testing::Values(1, 2),
                                            ::testing::Values("stop button", "emergency switch",
                                                              "ground fault"),
                                            ::testing::Values(VehicleState::E, VehicleState::F)),
                         [](const auto& test_info) {
                           std::string name = "Gun" + std::to_string(std::get<0>(test_info.param));
                           for (const char* c = std::get<1>(test_info.param); *c != '\0'; ++c) {
                             name += *c == ' ' ? '_' : *c;
                           }
                           return name +
                                  (std::get<2>(test_info.param) == VehicleState::E ? "_E" : "_F");
                         });

// A pilot flickering between C and D at any pace: the relay opens at the first D and closes again
// only once C has held for 2 s since the last D, and never twice within 3 s.
class FlickeringPilot : public ::testing::TestWithParam<std::tuple<int, std::pair<int, int>>> {};

TEST_P(FlickeringPilot, NeverMakesTheRelayChatter) {
  const auto [gun, phases] = GetParam();
  const auto [c_ms, d_ms] = phases;
  const Cycles in_c = sim::cycles(std::chrono::milliseconds{c_ms});
  const Cycles in_d = sim::cycles(std::chrono::milliseconds{d_ms});
  Station station;
  PinLog log;
  sim::SafetyMonitor monitor(station);
  station.board().add_observer(log);
  boot(station);
  charge(station, gun);
  station.board().run_for(3s);
  const Instant flicker_start = station.board().now();
  std::vector<Instant> back_in_c;
  for (int i = 0; station.board().now() - flicker_start < sim::cycles(10s); ++i) {
    station.set_vehicle(gun, i % 2 == 0 ? VehicleState::D : VehicleState::C);
    monitor.check();
    if (i % 2 == 1) {
      back_in_c.push_back(station.board().now());
    }
    station.board().run_for(i % 2 == 0 ? in_d : in_c);
  }
  if (station.vehicle(gun) == VehicleState::D) {
    station.set_vehicle(gun, VehicleState::C);
    monitor.check();
    back_in_c.push_back(station.board().now());
  }
  station.board().run_for(4s);

  const auto closings = log.edges(pins_of(gun).relay, PinState::Low, flicker_start);
  ASSERT_FALSE(closings.empty());
  EXPECT_TRUE(station.relay_closed(gun));
  for (size_t i = 0; i < closings.size(); ++i) {
    // The last return to C before it lies at least 2 s back, with no D since.
    Instant last_c{};
    for (const Instant c : back_in_c) {
      last_c = c <= closings[i] ? c : last_c;
    }
    EXPECT_GE(closings[i] - last_c, sim::cycles(2s)) << "at " << ms(closings[i] - flicker_start);
    if (i > 0) {
      EXPECT_GE(closings[i] - closings[i - 1], kClosingSpacing);
    }
  }
  if (in_c < sim::cycles(2s)) {
    EXPECT_EQ(closings.size(), 1U);  // C never held long enough while it flickered
  } else {
    EXPECT_GE(closings.size(), 2U);
  }
  EXPECT_EQ(monitor.violation_count(), 0U) << monitor.summary();
}

using Flicker = std::tuple<int, std::pair<int, int>>;

std::string flicker_name(const ::testing::TestParamInfo<Flicker>& info) {
  const auto [gun, phases] = info.param;
  return "Gun" + std::to_string(gun) + "_C" + std::to_string(phases.first) + "ms_D" +
         std::to_string(phases.second) + "ms";
}

// C and D phases: even, each too short for C to settle; C long enough with a D blip (the closing
// spacing holds the relay); both long.
INSTANTIATE_TEST_SUITE_P(
    EachGunAndPace, FlickeringPilot,
    ::testing::Combine(::testing::Values(1, 2),
                       ::testing::Values(std::pair{20, 20}, std::pair{150, 150},
                                         std::pair{1000, 1000}, std::pair{2500, 20},
                                         std::pair{3500, 3500})),
    flicker_name);

INSTANTIATE_TEST_SUITE_P(EachGun, OddVehicle, ::testing::Values(1, 2), gun_name);

// What each vehicle state reads at the converter, and that it lies in the default window of its
// state on both guns (the narrower margins of gun 2: 80 counts for B, C and D).
TEST(PilotCircuit, EachStateReadsInsideItsDefaultWindowOnBothGuns) {
  struct Row {
    VehicleState vehicle;
    double volts;
    uint16_t counts;
    int level;  // 0: no window
    int margin;
  };
  const Row rows[] = {{VehicleState::A, 12.00, 3650, 3650, 100},
                      {VehicleState::B, 8.98, 3146, 3150, 80},
                      {VehicleState::C, 5.99, 2649, 2710, 80},
                      {VehicleState::D, 2.93, 2138, 2100, 80},
                      {VehicleState::E, 0.00, 1650, 0, 0}};
  const sim::PilotCircuit circuit;
  const sim::AnalogFrontEnd front_end;
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.vehicle));
    const double volts = circuit.voltage(row.vehicle, true);
    EXPECT_NEAR(volts, row.volts, 0.005);
    EXPECT_EQ(front_end.counts(volts), row.counts);
    if (row.level != 0) {
      EXPECT_LE(std::abs(row.counts - row.level), row.margin);
    }
    // The vehicle's diode leaves the low half unloaded: -12 V, below the converter's range.
    if (row.vehicle != VehicleState::E) {
      EXPECT_DOUBLE_EQ(circuit.voltage(row.vehicle, false), -12.0);
      EXPECT_EQ(front_end.counts(circuit.voltage(row.vehicle, false)), 0);
    }
  }
  // Shorted to earth: 0 V on both halves, outside every window and above the floor.
  EXPECT_DOUBLE_EQ(circuit.voltage(VehicleState::E, false), 0.0);
}

}  // namespace
