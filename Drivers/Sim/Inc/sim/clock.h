// Virtual time of the simulated microcontroller, counted in cycles of its 48 MHz system clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>

namespace sim {

struct McuClock {
  using rep = int64_t;
  using period = std::ratio<1, 48'000'000>;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<McuClock>;
  static constexpr bool is_steady = true;
};

using Cycles = McuClock::duration;
using Instant = McuClock::time_point;

inline constexpr int64_t kCoreHz = 48'000'000;
inline constexpr Instant kPowerOn{};
inline constexpr Instant kNever = Instant::max();

// Seconds since power-on, for printing.
inline double seconds(Instant t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}
inline double seconds(Cycles d) {
  return std::chrono::duration<double>(d).count();
}

template <class Rep, class Period>
constexpr Cycles cycles(std::chrono::duration<Rep, Period> d) {
  return std::chrono::round<Cycles>(d);
}

}  // namespace sim
