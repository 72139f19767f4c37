// Soaks the simulated station in a seeded random life under the safety monitor:
//   evse_soak --seed N --hours H
// (--max-wall-seconds S ends it early, after a whole simulated hour) prints simulated hours, wall
// time, counts and every finding; exits 1 on a violation.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "soak.h"

namespace {

struct Options {
  uint64_t seed = 1;
  double hours = 1.0;
  double max_wall_seconds = 0;  // 0: no limit
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    try {
      if (name == "--seed") {
        options.seed = std::stoull(argv[i + 1]);
      } else if (name == "--max-wall-seconds") {
        options.max_wall_seconds = std::stod(argv[i + 1]);
      } else if (name == "--hours") {
        options.hours = std::stod(argv[i + 1]);
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return argc % 2 == 1 && options.hours > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::cerr << "usage: evse_soak [--seed N] [--hours H] [--max-wall-seconds S]\n";
    return 2;
  }
  sim::Soak soak(options.seed);
  const auto wall_start = std::chrono::steady_clock::now();
  // In slices of one simulated hour, so a long run shows its progress.
  const auto total = sim::cycles(std::chrono::duration<double, std::ratio<3600>>{options.hours});
  const sim::Instant end = soak.station().board().now() + total;
  const auto out_of_time = [&] {
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - wall_start;
    return options.max_wall_seconds > 0 && spent.count() >= options.max_wall_seconds;
  };
  while (soak.station().board().now() < end && soak.monitor().violation_count() == 0 &&
         !out_of_time()) {
    const sim::Cycles left = end - soak.station().board().now();
    soak.run_for(std::min(left, sim::cycles(std::chrono::hours{1})));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::printf("seed %llu: %.2f simulated hours, %.1f s wall\n",
                static_cast<unsigned long long>(options.seed),
                sim::seconds(soak.station().board().now()) / 3600.0, wall);
    std::fflush(stdout);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const sim::SoakCounts& c = soak.counts();
  std::printf(
      "seed %llu\nsimulated hours: %.3f\nwall time: %.1f s\nevents: %llu actions, %llu relay "
      "closings, %llu monitor "
      "checks, %llu power cuts, %llu cuts around record writes, %llu configuration sessions, "
      "%llu watchdog stalls, %d watchdog resets, %llu tags, %llu serial noise bursts\n"
      "vehicles: %llu C/D flickers, %llu pilots shorted to earth (E), %llu held at -12 V (F), "
      "C levels drawn from %.2f to %.2f V\n"
      "start-ups falling back to the defaults on a configured station: %llu\n%s",
      static_cast<unsigned long long>(options.seed),
      sim::seconds(soak.station().board().now()) / 3600.0, wall,
      static_cast<unsigned long long>(c.actions),
      static_cast<unsigned long long>(soak.monitor().relay_closings()),
      static_cast<unsigned long long>(soak.monitor().checks()),
      static_cast<unsigned long long>(c.power_cuts),
      static_cast<unsigned long long>(c.cuts_during_writes),
      static_cast<unsigned long long>(c.config_sessions), static_cast<unsigned long long>(c.stalls),
      soak.station().board().watchdog_resets(), static_cast<unsigned long long>(c.tags),
      static_cast<unsigned long long>(c.serial_noise), static_cast<unsigned long long>(c.flickers),
      static_cast<unsigned long long>(c.shorted_pilots),
      static_cast<unsigned long long>(c.negative_pilots), c.lowest_c_volts, c.highest_c_volts,
      static_cast<unsigned long long>(c.default_fallbacks), soak.monitor().summary().c_str());
  return soak.monitor().violation_count() == 0 && c.default_fallbacks == 0 ? 0 : 1;
}
