// The divider and offset that bring the +/-12 V pilot into the converter's 0..4095 counts.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace sim {

struct AnalogFrontEndSettings {
  double zero_volt_counts = 1650.0;
  double counts_per_volt = 500.0 / 3.0;
};

class AnalogFrontEnd {
 public:
  explicit AnalogFrontEnd(AnalogFrontEndSettings settings = {}) : settings_(settings) {}

  // 12 V reads 3650, 9 V 3150, 0 V 1650; the rails clamp.
  uint16_t counts(double volts) const {
    const double raw = std::round(settings_.zero_volt_counts + volts * settings_.counts_per_volt);
    return static_cast<uint16_t>(std::clamp(raw, 0.0, 4095.0));
  }

 private:
  AnalogFrontEndSettings settings_;
};

}  // namespace sim
