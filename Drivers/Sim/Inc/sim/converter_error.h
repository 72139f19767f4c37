// The converter's offset and gain error. The firmware never calibrates the converter, so every
// reading carries both; the pilot windows must leave room for them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace sim {

struct ConverterError {
  // The spread a tolerance run draws from: the uncalibrated converter's offset of up to 16
  // counts either way and a gain error of up to 1 % (the datasheets give only calibrated figures).
  static constexpr int kOffsetRange = 16;
  static constexpr double kGainRange = 0.01;

  int offset_counts = 0;
  double gain_error = 0.0;  // 0.01: a full-scale input reads 1 % high

  // The 12-bit result of a conversion of `ideal` counts.
  uint16_t apply(uint16_t ideal) const {
    if (offset_counts == 0 && gain_error == 0.0) {
      return ideal;
    }
    const double read = std::round(ideal * (1.0 + gain_error)) + offset_counts;
    return static_cast<uint16_t>(std::clamp(read, 0.0, 4095.0));
  }
};

}  // namespace sim
