// Reproducible noise on a converter reading: uniform in [-amplitude, +amplitude] counts from a
// seeded 64-bit Mersenne Twister, mapped by plain arithmetic so every standard library gives the
// same sequence.
#pragma once

#include <cstdint>
#include <random>

namespace sim {

class Noise {
 public:
  explicit Noise(uint64_t seed) : engine_(seed) {}

  void set_amplitude(uint16_t counts) { amplitude_ = counts; }
  uint16_t amplitude() const { return amplitude_; }

  // `counts` with noise added, kept within 0..4095.
  uint16_t apply(uint16_t counts) {
    if (amplitude_ == 0) {
      return counts;
    }
    const uint64_t span = 2ULL * amplitude_ + 1ULL;
    const int64_t offset = static_cast<int64_t>(engine_() % span) - amplitude_;
    const int64_t noisy = static_cast<int64_t>(counts) + offset;
    return static_cast<uint16_t>(noisy < 0 ? 0 : (noisy > 4095 ? 4095 : noisy));
  }

 private:
  std::mt19937_64 engine_;
  uint16_t amplitude_ = 0;
};

}  // namespace sim
