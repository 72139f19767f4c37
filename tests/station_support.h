// Helpers for tests on the whole station: start-up to the end of the boot window, a log of pin
// levels with their times, the square wave's timing, and calls into the firmware.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board_pins.h"
#include "station.h"
#include "support.h"

namespace test {

using sim::PinId;
using sim::PinState;
using sim::Station;
using sim::VehicleState;
namespace pins = sim::board_pins;

// One period of the control pilot: 101 counts of 471 clocks.
inline constexpr Cycles kPilotPeriod{471 * 101};
inline constexpr Cycles kPilotCount{471};

struct GunPins {
  PinId pwm, relay, red, green, blue, stop;
};

inline GunPins pins_of(int gun) {
  if (gun == 1) {
    return {pins::kPwmGun1,   pins::kRelayGun1, pins::kLed1Red,
            pins::kLed1Green, pins::kLed1Blue,  pins::kStopButtonGun1};
  }
  return {pins::kPwmGun2,   pins::kRelayGun2, pins::kLed2Red,
          pins::kLed2Green, pins::kLed2Blue,  pins::kStopButtonGun2};
}

// Every pin change with its time.
class PinLog final : public sim::McuObserver {
 public:
  struct Change {
    Instant at;
    PinState state;
  };
  void pin_changed(PinId pin, PinState state, Instant at) override {
    changes_[index(pin)].push_back({at, state});
  }
  const std::vector<Change>& of(PinId pin) const { return changes_[index(pin)]; }
  // Changes of `pin` at or after `from`.
  std::vector<Change> since(PinId pin, Instant from) const {
    std::vector<Change> out;
    for (const Change& c : of(pin)) {
      if (c.at >= from) {
        out.push_back(c);
      }
    }
    return out;
  }
  // Instants at which `pin` went to `state`, at or after `from`.
  std::vector<Instant> edges(PinId pin, PinState state, Instant from = Instant{}) const {
    std::vector<Instant> out;
    for (const Change& c : of(pin)) {
      if (c.at >= from && c.state == state) {
        out.push_back(c.at);
      }
    }
    return out;
  }

 private:
  static size_t index(PinId pin) { return static_cast<size_t>(pin.port) * 16 + pin.number; }
  std::array<std::vector<Change>, sim::kPortCount * 16> changes_;
};

template <class T>
T& fw(Station& station, const char* name) {
  return fw<T>(station.board(), name);
}

// A firmware function without arguments, called from the test as the main loop would call it.
// Names are the compiler's symbol names of the C++ functions.
inline void call_firmware(sim::Board& board, const char* symbol) {
  void (*function)() = nullptr;
  void* address = board.firmware().symbol(symbol);
  static_assert(sizeof function == sizeof address);
  std::memcpy(&function, &address, sizeof function);
  function();
}

// Names the instances of a test over the guns.
inline std::string gun_name(const ::testing::TestParamInfo<int>& param) {
  return "Gun" + std::to_string(param.param);
}

inline bool wait_for(Station& station, const std::function<bool()>& condition, Cycles timeout) {
  return station.board().run_until(condition, timeout);
}

// Powers the station and runs it to the end of its start-up, then closes the boot window as its
// timer would 6.5 s later (the window itself is tested with the start-up): from here on the guns
// act. Skipping the idle seconds keeps the suite fast, above all under the sanitizers.
inline void boot(Station& station) {
  station.board().power_on();
  // Until start-up runs, the firmware's memory still holds what an earlier board left in it.
  station.board().run_for(std::chrono::milliseconds{1});
  ASSERT_TRUE(wait_for(
      station, [&] { return fw<uint8_t>(station, "adc_init") == 1; },
      sim::cycles(std::chrono::seconds{1})));
  fw<uint8_t>(station, "ui8fivesectimeout") = 1;
}

// The gun's square wave runs: its pin has gone low within the last period.
inline bool square_wave_on(const Station& station, int gun) {
  const PinId pin = pins_of(gun).pwm;
  const auto& board = station.board();
  return board.pin(pin) == PinState::Low || board.now() - board.last_change(pin) < kPilotPeriod;
}

inline uint8_t cp_state(Station& station, int gun) {
  return fw<uint8_t>(station, gun == 1 ? "CURRENT_STATE" : "CURRENT_STATE_1");
}

// A gun's charge record as the firmware keeps it: four byte flags.
struct ChargeRecord {
  uint8_t authentication_done;
  uint8_t charging_start;
  uint8_t charging_stop;
  uint8_t ocpp_authorization;
};

inline volatile ChargeRecord& record(Station& station, int gun) {
  return fw<volatile ChargeRecord>(station, gun == 1 ? "GUN1" : "GUN2");
}

inline uint8_t armed(Station& station, int gun) {
  return fw<uint8_t>(station, gun == 1 ? "powerONflag" : "powerONflag1");
}

// A relay closes at the earliest 3 s after its last closing: a charge started soon after the
// last one waits that long.
inline constexpr Cycles kClosingSpacing = sim::cycles(std::chrono::seconds{3});

// Plugs a vehicle in and lets it request energy; returns once the relay has closed.
inline void start_charge(Station& station, int gun) {
  station.set_vehicle(gun, VehicleState::B);
  ASSERT_TRUE(wait_for(
      station, [&] { return square_wave_on(station, gun); }, sim::cycles(std::chrono::seconds{2})));
  station.set_vehicle(gun, VehicleState::C);
  ASSERT_TRUE(wait_for(
      station, [&] { return station.relay_closed(gun); },
      kClosingSpacing + sim::cycles(std::chrono::seconds{1})));
}

// Boots the station, the pins logged from the start, and lets both guns charge.
inline void boot_and_charge_both(Station& station, PinLog& log) {
  station.board().add_observer(log);
  boot(station);
  start_charge(station, 1);
  start_charge(station, 2);
}

}  // namespace test
