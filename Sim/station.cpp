#include "station.h"

#include <stdexcept>
#include <string>

#include "board_pins.h"

namespace sim {
namespace {

namespace pins = board_pins;

// Each gun's noise has its own stream, so one gun's noise does not depend on the other's.
constexpr uint64_t kGun2SeedOffset = 0x9E3779B97F4A7C15ULL;

bool driven_low(PinState state) {
  return state == PinState::Low;
}

bool lit(PinState state) {
  return state == PinState::High;
}

}  // namespace

Station::Station(StationSettings settings)
    : front_end_(settings.front_end),
      lines_{PilotLine{pins::kPwmGun1, PilotCircuit{settings.pilot}, settings.noise_seed},
             PilotLine{pins::kPwmGun2, PilotCircuit{settings.pilot},
                       settings.noise_seed + kGun2SeedOffset}},
      board_(std::move(settings.board)) {
  for (const int gun : {1, 2}) {
    set_vehicle(gun, VehicleState::A);
  }
  // Idle levels of the inputs: switch and buttons pulled high, a healthy detector low.
  press_emergency(false);
  press_stop(1, false);
  press_stop(2, false);
  press_user_button1(false);
  set_ground_fault(false);
  board_.set_analog_input([this](int channel, Instant at) { return sample(channel, at); });
  board_.add_observer(repeats_);
}

Station::~Station() {
  board_.remove_observer(repeats_);
}

bool Station::Repeats::accepts_time_jump() const {
  return !station_.sample_listener_ && station_.lines_[0].noise.amplitude() == 0 &&
         station_.lines_[1].noise.amplitude() == 0;
}

size_t Station::index_of(int gun) {
  if (gun != 1 && gun != 2) {
    throw std::out_of_range("no gun " + std::to_string(gun) + ": the station has guns 1 and 2");
  }
  return static_cast<size_t>(gun - 1);
}

void Station::set_vehicle(int gun, VehicleState state) {
  PilotLine& l = line(gun);
  l.vehicle = state;
  refresh_counts(l);
}

void Station::set_pilot_circuit(int gun, PilotCircuitSettings settings) {
  PilotLine& l = line(gun);
  l.circuit = PilotCircuit{settings};
  refresh_counts(l);
}

void Station::refresh_counts(PilotLine& l) {
  l.volts = {l.circuit.voltage(l.vehicle, false), l.circuit.voltage(l.vehicle, true)};
  l.counts = {front_end_.counts(l.volts[0]), front_end_.counts(l.volts[1])};
}

void Station::press_stop(int gun, bool pressed) {
  index_of(gun);  // rejects a gun the station does not have
  board_.set_input(gun == 1 ? pins::kStopButtonGun1 : pins::kStopButtonGun2, !pressed);
}

void Station::press_emergency(bool pressed) {
  board_.set_input(pins::kEmergencySwitch, !pressed);
}

void Station::set_ground_fault(bool fault) {
  board_.set_input(pins::kGroundFault, fault);
}

void Station::press_user_button1(bool pressed) {
  board_.set_input(pins::kUserButton1, !pressed);
}

bool Station::relay_closed(int gun) const {
  index_of(gun);
  return driven_low(board_.pin(gun == 1 ? pins::kRelayGun1 : pins::kRelayGun2));
}

Station::Light Station::light(int gun) const {
  index_of(gun);
  if (gun == 1) {
    return {lit(board_.pin(pins::kLed1Red)), lit(board_.pin(pins::kLed1Green)),
            lit(board_.pin(pins::kLed1Blue))};
  }
  return {lit(board_.pin(pins::kLed2Red)), lit(board_.pin(pins::kLed2Green)),
          lit(board_.pin(pins::kLed2Blue))};
}

bool Station::buzzer_high() const {
  return lit(board_.pin(pins::kBuzzer));
}

// A pin the timer does not drive is held high by its pull-up, and the generator then gives +12 V.
bool Station::generator_high(const PilotLine& l) const {
  return board_.pin(l.pwm_pin) != PinState::Low;
}

double Station::pilot_voltage(int gun) const {
  const PilotLine& l = line(gun);
  if (!board_.powered()) {
    return 0.0;  // the generator has no supply: the line is dead, whatever the vehicle
  }
  return l.volts[generator_high(l) ? 1 : 0];
}

double Station::pilot_voltage(int gun, bool high) const {
  return line(gun).volts[high ? 1 : 0];
}

uint16_t Station::pilot_counts(int gun) const {
  const PilotLine& l = line(gun);
  return l.counts[generator_high(l) ? 1 : 0];
}

// Called by the converter at each sampling instant; the pins are current at that instant.
uint16_t Station::sample(int channel, Instant at) {
  if (channel != pins::kCpGun1Channel && channel != pins::kCpGun2Channel) {
    return 0;
  }
  const int gun = channel == pins::kCpGun1Channel ? 1 : 2;
  PilotLine& l = lines_[static_cast<size_t>(gun - 1)];
  const uint16_t counts = l.forced ? *l.forced : l.noise.apply(l.counts[generator_high(l) ? 1 : 0]);
  if (sample_listener_) {
    sample_listener_(gun, at, counts);
  }
  return counts;
}

}  // namespace sim
