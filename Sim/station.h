// The station around the chip: a vehicle on each gun's control-pilot line, the analog front-end,
// the emergency switch, the stop buttons and the ground-fault detector, with the outputs (relays,
// lights, buzzer) read as the board sees them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "analog_front_end.h"
#include "board.h"
#include "noise.h"
#include "pilot_circuit.h"

namespace sim {

struct StationSettings {
  BoardSettings board;
  uint64_t noise_seed = 1;
  PilotCircuitSettings pilot;
  AnalogFrontEndSettings front_end;
};

class Station {
 public:
  explicit Station(StationSettings settings = {});
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  ~Station();
  Board& board() { return board_; }
  const Board& board() const { return board_; }

  // --- the world: guns are numbered 1 and 2 ------------------------------------------------
  void set_vehicle(int gun, VehicleState state);
  VehicleState vehicle(int gun) const { return line(gun).vehicle; }
  // The gun's own pilot circuit: the generator's level and the vehicle's and cable's resistances
  // within their tolerances.
  void set_pilot_circuit(int gun, PilotCircuitSettings settings);
  const PilotCircuitSettings& pilot_circuit(int gun) const { return line(gun).circuit.settings(); }
  // A raw converter reading on the gun's line in place of the circuit (no noise); nullopt
  // returns the line to the circuit.
  void force_cp_counts(int gun, std::optional<uint16_t> counts) { line(gun).forced = counts; }
  bool cp_forced(int gun) const { return line(gun).forced.has_value(); }
  void set_noise(int gun, uint16_t amplitude_counts) {
    line(gun).noise.set_amplitude(amplitude_counts);
  }
  void press_stop(int gun, bool pressed);
  void press_emergency(bool pressed);
  void set_ground_fault(bool fault);
  void press_user_button1(bool pressed);

  // --- what the board sees -------------------------------------------------------------------
  bool relay_closed(int gun) const;  // relay pin driven low
  struct Light {
    bool red, green, blue;
    friend bool operator==(const Light&, const Light&) = default;
  };
  Light light(int gun) const;  // a colour is lit while its pin is driven high
  bool buzzer_high() const;
  // The pilot voltage now, from the square-wave pin and the vehicle; 0 V while unpowered.
  double pilot_voltage(int gun) const;
  // The pilot voltage with the generator at its high or low level.
  double pilot_voltage(int gun, bool high) const;
  // The converter reading the circuit gives now (without noise or forcing).
  uint16_t pilot_counts(int gun) const;

  // Called with every reading the converter takes of a pilot line, at its sampling instant.
  using SampleListener = std::function<void(int gun, Instant at, uint16_t counts)>;
  void on_sample(SampleListener listener) { sample_listener_ = std::move(listener); }

 private:
  struct PilotLine {
    PilotLine(PinId pin, PilotCircuit line_circuit, uint64_t noise_seed)
        : pwm_pin(pin), circuit(line_circuit), noise(noise_seed) {}
    PinId pwm_pin;
    PilotCircuit circuit;
    VehicleState vehicle = VehicleState::A;
    // Voltages and readings of the circuit with the generator low and high, kept current with the
    // vehicle so that sampling is a lookup.
    std::array<uint16_t, 2> counts{};
    std::array<double, 2> volts{};
    std::optional<uint16_t> forced;
    Noise noise;
  };

  static size_t index_of(int gun);
  PilotLine& line(int gun) { return lines_[index_of(gun)]; }
  const PilotLine& line(int gun) const { return lines_[index_of(gun)]; }
  bool generator_high(const PilotLine& line) const;
  uint16_t sample(int channel, Instant at);

  // The pilot lines take part in the steady-state skip: a line with noise draws a new random
  // number for every reading, and a sample listener sees every one, so neither ever repeats.
  class Repeats final : public McuObserver {
   public:
    explicit Repeats(const Station& station) : station_(station) {}
    bool accepts_time_jump() const override;
    void time_jumped(Cycles) override {}

   private:
    const Station& station_;
  };

  void refresh_counts(PilotLine& line);

  AnalogFrontEnd front_end_;
  std::array<PilotLine, 2> lines_;
  SampleListener sample_listener_;
  Board board_;
  Repeats repeats_{*this};
};

}  // namespace sim
