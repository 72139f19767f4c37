// The control-pilot line of one gun: the station's +/-12 V generator behind 1 kOhm, and the
// vehicle's diode and resistors to ground, which load only the positive half.
#pragma once

#include <cstdint>

namespace sim {

// A: nothing connected. B: connected. C: requesting energy. D: requesting energy with
// ventilation. E: pilot shorted to earth. F: pilot held at the negative level (the generator's
// high half lost).
enum class VehicleState { A, B, C, D, E, F };

struct PilotCircuitSettings {
  double source_volts = 12.0;
  double series_ohms = 1000.0;
  double diode_volts = 0.7;
  double state_b_ohms = 2740.0;
  double state_c_ohms = 1300.0;  // in parallel with the state-B resistor
  double state_d_ohms = 270.0;   // in parallel with the state-B resistor
};

class PilotCircuit {
 public:
  explicit PilotCircuit(PilotCircuitSettings settings = {}) : settings_(settings) {}
  const PilotCircuitSettings& settings() const { return settings_; }

  // Pilot voltage while the generator drives its high (+) or low (-) level.
  double voltage(VehicleState vehicle, bool generator_high) const;

 private:
  // The vehicle's load to ground behind its diode; 0 for an open line.
  double load_ohms(VehicleState vehicle) const;

  PilotCircuitSettings settings_;
};

}  // namespace sim
