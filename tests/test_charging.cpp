// Charging on the simulated station: a whole charge on each gun, both guns at once, charging that
// waits for an RFID authorization, every way a charge is stopped, and an exact idle skip meanwhile.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "station_support.h"
#include "trace.h"

namespace {

using namespace test;

constexpr Station::Light kDark{false, false, false};
constexpr Station::Light kBlue{false, false, true};
constexpr Station::Light kGreen{false, true, false};

// Falling edges of the gun's square wave at or after `from`: one per period while it runs.
size_t wave_periods(const PinLog& log, int gun, Instant from) {
  return log.edges(pins_of(gun).pwm, PinState::Low, from).size();
}

class WholeCharge : public ::testing::TestWithParam<int> {};

TEST_P(WholeCharge, PlugInChargeStopReturnToBAndUnplugRearmsTheGun) {
  const int gun = GetParam();
  Station station;
  PinLog log;
  station.board().add_observer(log);
  boot(station);
  station.board().run_for(300ms);
  EXPECT_FALSE(station.relay_closed(gun));
  EXPECT_FALSE(square_wave_on(station, gun));
  EXPECT_EQ(station.light(gun), kBlue);

  // Plug-in: the square wave starts; the relay stays open.
  station.set_vehicle(gun, VehicleState::B);
  const Instant plugged = station.board().now();
  ASSERT_TRUE(wait_for(
      station, [&] { return square_wave_on(station, gun); }, sim::cycles(2s)));
  station.board().run_for(100ms);
  EXPECT_GE(wave_periods(log, gun, plugged), 100U);
  EXPECT_FALSE(station.relay_closed(gun));
  EXPECT_EQ(record(station, gun).charging_start, 1);

  // The vehicle asks for energy: the relay closes and the light turns steady green.
  station.set_vehicle(gun, VehicleState::C);
  const Instant requested = station.board().now();
  ASSERT_TRUE(wait_for(
      station, [&] { return station.relay_closed(gun); }, sim::cycles(3s)));
  EXPECT_LT(ms(station.board().now() - requested), 20.0);
  station.board().run_for(600ms);
  EXPECT_TRUE(station.relay_closed(gun));
  EXPECT_EQ(station.light(gun), kGreen);
  EXPECT_TRUE(log.since(pins_of(gun).green, station.board().now() - sim::cycles(550ms)).empty());

  // The stop button held for 100 ms opens the relay; the square wave ends within one period.
  station.press_stop(gun, true);
  const Instant pressed = station.board().now();
  ASSERT_TRUE(wait_for(
      station, [&] { return !station.relay_closed(gun); }, sim::cycles(1s)));
  const Instant opened = station.board().now();
  EXPECT_GE(ms(opened - pressed), 99.0);
  EXPECT_LE(ms(opened - pressed), 101.0);
  station.board().run_for(200ms);
  EXPECT_EQ(wave_periods(log, gun, opened + kPilotPeriod), 0U);
  EXPECT_EQ(station.board().pin(pins_of(gun).pwm), PinState::High);  // resting on its pull-up

  // Releasing the button does not restart the charge.
  station.press_stop(gun, false);
  const Instant released = station.board().now();
  station.board().run_for(1s);
  EXPECT_FALSE(station.relay_closed(gun));
  EXPECT_EQ(wave_periods(log, gun, released), 0U);

  // The vehicle's return to B records the stop; asking again in C changes nothing.
  station.set_vehicle(gun, VehicleState::B);
  ASSERT_TRUE(wait_for(
      station, [&] { return record(station, gun).charging_stop == 1; }, sim::cycles(2s)));
  station.set_vehicle(gun, VehicleState::C);
  station.board().run_for(2s);
  EXPECT_FALSE(station.relay_closed(gun));
  EXPECT_EQ(wave_periods(log, gun, released), 0U);

  // Unplugging re-arms the gun, and the next plug-in charges again.
  station.set_vehicle(gun, VehicleState::A);
  ASSERT_TRUE(wait_for(
      station, [&] { return armed(station, gun) == 1; }, sim::cycles(2s)));
  EXPECT_EQ(record(station, gun).charging_stop, 0);
  station.board().run_for(10ms);
  EXPECT_EQ(station.light(gun), kBlue);
  start_charge(station, gun);
  station.board().run_for(2ms);
  EXPECT_EQ(station.light(gun), kGreen);
}

INSTANTIATE_TEST_SUITE_P(EachGun, WholeCharge, ::testing::Values(1, 2), gun_name);

TEST(BothGuns, ChargeAtTheSameTimeAndStopIndependently) {
  Station station;
  PinLog log;
  station.board().add_observer(log);
  boot(station);
  station.set_vehicle(1, VehicleState::B);
  station.set_vehicle(2, VehicleState::B);
  ASSERT_TRUE(wait_for(
      station, [&] { return square_wave_on(station, 1) && square_wave_on(station, 2); },
      sim::cycles(2s)));
  station.set_vehicle(1, VehicleState::C);
  station.set_vehicle(2, VehicleState::C);
  ASSERT_TRUE(wait_for(
      station, [&] { return station.relay_closed(1) && station.relay_closed(2); },
      sim::cycles(1s)));

  // Gun 1's stop leaves gun 2 charging with its square wave running.
  station.press_stop(1, true);
  ASSERT_TRUE(wait_for(
      station, [&] { return !station.relay_closed(1); }, sim::cycles(1s)));
  station.press_stop(1, false);
  const Instant stopped = station.board().now();
  station.board().run_for(500ms);
  EXPECT_EQ(wave_periods(log, 1, stopped + kPilotPeriod), 0U);
  EXPECT_GE(wave_periods(log, 2, stopped), 500U);
  EXPECT_TRUE(station.relay_closed(2));
  EXPECT_EQ(station.light(2), kGreen);

  // Gun 1 charges again after a new plug-in while gun 2 goes on.
  station.set_vehicle(1, VehicleState::A);
  ASSERT_TRUE(wait_for(
      station, [&] { return armed(station, 1) == 1; }, sim::cycles(2s)));
  start_charge(station, 1);

  // Gun 2's vehicle ends its charge by going back to B; gun 1 goes on.
  station.set_vehicle(2, VehicleState::B);
  ASSERT_TRUE(wait_for(
      station, [&] { return !station.relay_closed(2); }, sim::cycles(1s)));
  const Instant ended = station.board().now();
  station.board().run_for(500ms);
  EXPECT_EQ(wave_periods(log, 2, ended + kPilotPeriod), 0U);
  EXPECT_TRUE(station.relay_closed(1));
  EXPECT_GE(wave_periods(log, 1, ended), 500U);
  EXPECT_EQ(record(station, 2).charging_stop, 1);
}

// A gun, and the record's bypass field: only exactly 1 lets a gun start without a tag.
class RfidRequired : public ::testing::TestWithParam<std::tuple<int, uint8_t>> {
 protected:
  int gun() const { return std::get<0>(GetParam()); }
  void boot_requiring_tags() {
    Record stored;
    stored.rfid_bypass = std::get<1>(GetParam());
    station_.board().program_flash(kParameterPage, stored.bytes());
    station_.board().add_observer(log_);
    boot(station_);
  }
  void authorize_in_b() {
    station_.set_vehicle(gun(), VehicleState::B);
    ASSERT_TRUE(wait_for(
        station_, [&] { return cp_state(station_, gun()) == 1; }, sim::cycles(2s)));
    record(station_, gun()).authentication_done = 1;  // as the gun's tag does
    ASSERT_TRUE(wait_for(
        station_, [&] { return square_wave_on(station_, gun()); }, sim::cycles(10ms)));
  }
  // Unplugs, plugs the next vehicle in and gives it time: it must wait for its own tag.
  void next_vehicle_waits() {
    station_.set_vehicle(gun(), VehicleState::A);
    ASSERT_TRUE(wait_for(
        station_, [&] { return cp_state(station_, gun()) == 0; }, sim::cycles(2s)));
    station_.set_vehicle(gun(), VehicleState::B);
    ASSERT_TRUE(wait_for(
        station_, [&] { return cp_state(station_, gun()) == 1; }, sim::cycles(2s)));
    const Instant plugged = station_.board().now();
    station_.board().run_for(1s);
    EXPECT_EQ(wave_periods(log_, gun(), plugged), 0U);
    EXPECT_EQ(record(station_, gun()).authentication_done, 0);
  }

  Station station_;
  PinLog log_;
};

TEST_P(RfidRequired, AnUnplugBeforeChargingWithdrawsTheAuthorization) {
  boot_requiring_tags();
  authorize_in_b();
  next_vehicle_waits();
}

// Gun 1 uses its authorization up when charging starts; gun 2 keeps it until the unplug.
TEST_P(RfidRequired, AnUnplugAfterAChargeWithdrawsTheAuthorization) {
  boot_requiring_tags();
  authorize_in_b();
  station_.set_vehicle(gun(), VehicleState::C);
  ASSERT_TRUE(wait_for(
      station_, [&] { return station_.relay_closed(gun()); }, sim::cycles(1s)));
  next_vehicle_waits();
}

TEST_P(RfidRequired, GunWaitsWithTheSquareWaveOffUntilAuthenticated) {
  const int gun = this->gun();
  Station& station = station_;
  boot_requiring_tags();

  station.set_vehicle(gun, VehicleState::B);
  const Instant plugged = station.board().now();
  station.board().run_for(3s);
  EXPECT_EQ(cp_state(station, gun), 1);
  EXPECT_EQ(wave_periods(log_, gun, plugged), 0U);
  EXPECT_EQ(record(station, gun).charging_stop, 0);

  // The tag reader's authorization starts the square wave on the next controller pass.
  record(station, gun).authentication_done = 1;
  const Instant authorized = station.board().now();
  ASSERT_TRUE(wait_for(
      station, [&] { return square_wave_on(station, gun); }, sim::cycles(10ms)));
  EXPECT_LT(ms(station.board().now() - authorized), 1.5);

  station.set_vehicle(gun, VehicleState::C);
  ASSERT_TRUE(wait_for(
      station, [&] { return station.relay_closed(gun); }, sim::cycles(1s)));
  // Gun 1 uses its authorization up when charging starts; gun 2 keeps it until unplugged.
  EXPECT_EQ(record(station, gun).authentication_done, gun == 1 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(EachGunAndBypassField, RfidRequired,
                         ::testing::Combine(::testing::Values(1, 2),
                                            ::testing::Values(uint8_t{0}, uint8_t{2})),
                         [](const auto& param) {
                           return "Gun" + std::to_string(std::get<0>(param.param)) + "Bypass" +
                                  std::to_string(std::get<1>(param.param));
                         });

// A stop input, how it is set up, and which guns it stops.
struct StopPath {
  const char* name;
  uint8_t ground_fault_monitoring;  // the record's field; only exactly 1 turns it on
  std::function<void(Station&, bool)> activate;
  bool stops_gun1;
  bool stops_gun2;
};

class StopPaths : public ::testing::TestWithParam<StopPath> {};

TEST_P(StopPaths, OpenTheRelayAfterTheDebounceAndCutTheWaveWithinAPeriod) {
  const StopPath& path = GetParam();
  Record stored;
  stored.gfd_enable = path.ground_fault_monitoring;
  Station station;
  station.board().program_flash(kParameterPage, stored.bytes());
  PinLog log;
  boot_and_charge_both(station, log);
  station.board().run_for(50ms);

  path.activate(station, true);
  const Instant active = station.board().now();
  station.board().run_for(300ms);
  for (const int gun : {1, 2}) {
    SCOPED_TRACE("gun " + std::to_string(gun));
    const bool stops = gun == 1 ? path.stops_gun1 : path.stops_gun2;
    const auto relay = log.since(pins_of(gun).relay, active);
    if (!stops) {
      EXPECT_TRUE(relay.empty());
      EXPECT_GE(wave_periods(log, gun, active), 290U);
      continue;
    }
    // The flag is set on the 100th tick with the input active; the next pass opens the relay.
    ASSERT_EQ(relay.size(), 1U);
    EXPECT_EQ(relay.front().state, PinState::High);
    EXPECT_GE(ms(relay.front().at - active), 99.0);
    EXPECT_LE(ms(relay.front().at - active), 100.0);
    EXPECT_EQ(wave_periods(log, gun, relay.front().at + kPilotPeriod), 0U);
  }

  // Releasing the input restarts nothing before the vehicle is unplugged.
  path.activate(station, false);
  const Instant released = station.board().now();
  station.board().run_for(1s);
  for (const int gun : {1, 2}) {
    const bool stops = gun == 1 ? path.stops_gun1 : path.stops_gun2;
    EXPECT_EQ(station.relay_closed(gun), !stops) << "gun " << gun;
    EXPECT_EQ(wave_periods(log, gun, released) == 0U, stops) << "gun " << gun;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, StopPaths,
    ::testing::Values(StopPath{"StopButtonGun1", 0,
                               [](Station& s, bool on) { s.press_stop(1, on); }, true, false},
                      StopPath{"StopButtonGun2", 0,
                               [](Station& s, bool on) { s.press_stop(2, on); }, false, true},
                      StopPath{"EmergencySwitch", 0,
                               [](Station& s, bool on) { s.press_emergency(on); }, true, true},
                      StopPath{"GroundFaultMonitored", 1,
                               [](Station& s, bool on) { s.set_ground_fault(on); }, true, true},
                      StopPath{"GroundFaultNotMonitored", 0,
                               [](Station& s, bool on) { s.set_ground_fault(on); }, false, false},
                      StopPath{"GroundFaultFieldNotExactlyOne", 2,
                               [](Station& s, bool on) { s.set_ground_fault(on); }, false, false},
                      StopPath{"UnusedButton", 0,
                               [](Station& s, bool on) { s.press_user_button1(on); }, false,
                               false}),
    [](const ::testing::TestParamInfo<StopPath>& param) { return std::string(param.param.name); });

// A short run with both guns busy, a stop, an emergency and noise.
std::vector<std::string> charging_trace(bool idle_skip) {
  sim::StationSettings settings;
  settings.board.mcu.idle_skip = idle_skip;
  settings.noise_seed = 7;
  Station station(settings);
  station.set_noise(2, 30);
  sim::TraceRecorder trace;
  station.board().add_observer(trace);
  boot(station);
  station.set_vehicle(1, VehicleState::B);
  station.set_vehicle(2, VehicleState::B);
  station.board().run_for(30ms);
  station.set_vehicle(1, VehicleState::C);
  station.set_vehicle(2, VehicleState::D);
  station.board().run_for(100ms);
  station.press_stop(1, true);
  station.board().run_for(150ms);
  station.press_emergency(true);
  station.board().run_for(250ms);
  station.press_emergency(false);
  station.set_vehicle(1, VehicleState::A);
  station.board().run_for(200ms);
  return trace.lines();
}

TEST(Determinism, ChargingGivesTheSameTraceWithAndWithoutTheIdleSkip) {
  const auto skipped = charging_trace(true);
  EXPECT_GT(skipped.size(), 1000U);
  EXPECT_EQ(skipped, charging_trace(false));
}

}  // namespace
