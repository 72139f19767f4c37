/*
 * Solves the pilot line as a divider: voltage() picks the generator level, then subtracts the
 * series resistor's drop for the load from load_ohms().
 */
#include "pilot_circuit.h"

namespace sim {
namespace {

double parallel(double a, double b) {
  return a * b / (a + b);
}

}  // namespace

double PilotCircuit::load_ohms(VehicleState vehicle) const {
  switch (vehicle) {
    case VehicleState::B:
      return settings_.state_b_ohms;
    case VehicleState::C:
      return parallel(settings_.state_b_ohms, settings_.state_c_ohms);
    case VehicleState::D:
      return parallel(settings_.state_b_ohms, settings_.state_d_ohms);
    case VehicleState::A:
    case VehicleState::E:
    case VehicleState::F:
      break;
  }
  return 0.0;
}

double PilotCircuit::voltage(VehicleState vehicle, bool generator_high) const {
  // Must come first: load_ohms() gives 0 for E too, which below means an open line.
  if (vehicle == VehicleState::E) {
    return 0.0;
  }
  const bool high = generator_high && vehicle != VehicleState::F;
  const double source = high ? settings_.source_volts : -settings_.source_volts;
  const double load = load_ohms(vehicle);
  // The diode blocks the negative half, and an open line carries no current.
  if (!high || load <= 0.0 || source <= settings_.diode_volts) {
    return source;
  }
  // With the default settings in C, 2740 and 1300 ohms make about 882, so 6.0 mA flows and the
  // line reads about 6.0 V.
  const double current = (source - settings_.diode_volts) / (settings_.series_ohms + load);
  return source - current * settings_.series_ohms;
}

}  // namespace sim
