// Soaks the station in seeded random lives under the safety monitor, one life per seed:
//   evse_soak [--seed N | --seeds A-B] [--shard K/N] [--hours H] [--max-wall-seconds S]
//             [--image FILE.elf] [--json] [--no-steady-skip] [--monitor-full-checks]
// A shard K of N takes every N-th seed of the range, starting with its K-th, so that N processes
// (on one machine or many) share a campaign; --json writes one line per seed for the merge step
// (tools/soak_merge.py). Each life prints its progress per simulated hour (--max-wall-seconds ends
// it early, after a whole simulated hour). Exits 1 when a life broke a rule, fell back to the
// defaults or stored a tag nobody sent, 2 on bad arguments.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "soak.h"

namespace {

// The defaults describe a complete run: one life of seed 1, for one simulated hour, in a single
// shard. main overwrites what the command line gives and checks the ranges before any life starts,
// so live() reads these values without testing them again.
struct Options {
  uint64_t first_seed = 1;
  uint64_t last_seed = 1;
  // Counted from 1, not 0: main subtracts one when it turns the shard into a starting seed, and
  // parse_shard refuses 0.
  uint64_t shard = 1;
  uint64_t shards = 1;
  double hours = 1.0;
  double max_wall_seconds = 0;  // 0: no limit
  std::string image;
  bool json = false;
  // This and monitor_shortcut are stored in the positive sense, while their command-line flags
  // switch them off; main inverts the flags after parsing.
  bool steady_state_skip = true;
  bool monitor_shortcut = true;
};

// "A-B" or "N"; B at least A.
bool parse_range(const std::string& text, uint64_t& first, uint64_t& last) {
  // Without a dash this is npos, and substr(0, npos) is the whole text, so one path reads both
  // forms. The outputs may already be written when the function returns false, so callers must not
  // use them then.
  const auto dash = text.find('-');
  try {
    size_t used = 0;
    first = std::stoull(text.substr(0, dash), &used);
    // stoull stops quietly at the first character that is no digit: "12x" gives 12 with used == 2,
    // and comparing with the length of 3 rejects it. It also accepts a sign, hence the separate
    // test for a leading plus.
    if (used != text.substr(0, dash).size() || text.front() == '-' || text.front() == '+') {
      return false;
    }
    // A plain N becomes the range N to N, which the final comparison accepts.
    last = first;
    if (dash != std::string::npos) {
      const std::string rest = text.substr(dash + 1);
      last = std::stoull(rest, &used);
      // The sign test matters here: for "3--5" the rest is "-5", which stoull would wrap to a huge
      // unsigned number that passes as an upper bound. An empty rest, as in "3-", already throws
      // inside stoull.
      if (used != rest.size() || rest.empty() || rest.front() == '-' || rest.front() == '+') {
        return false;
      }
    }
  } catch (const std::exception&) {
    // Text without digits and numbers beyond 64 bits arrive here as exceptions from stoull and
    // count as bad input like the rest.
    return false;
  }
  return last >= first;
}

// Reads K/N by handing each side to parse_range with the same variable as both outputs, so a plain
// number is stored once. Returns false without a slash, or unless 1 <= K <= N; "0/4" and "5/4"
// both fail.
bool parse_shard(const std::string& text, uint64_t& shard, uint64_t& shards) {
  const auto slash = text.find('/');
  if (slash == std::string::npos || !parse_range(text.substr(0, slash), shard, shard) ||
      !parse_range(text.substr(slash + 1), shards, shards)) {
    return false;
  }
  return shard >= 1 && shard <= shards;
}

// What main and the report need from a finished life; only clean affects the exit code.
struct Life {
  double wall_seconds = 0;
  bool clean = false;
};

// Lives one seed from start to report. The Soak object owns the station and the monitor, and the
// references taken below point into it, so it has to outlive the whole report.
Life live(uint64_t seed, const Options& options) {
  sim::Soak soak(seed, {.longest_wait = sim::cycles(std::chrono::minutes{5}),
                        .chip_image = options.image,
                        .steady_state_skip = options.steady_state_skip,
                        .monitor_shortcut = options.monitor_shortcut});
  // A steady clock, so that adjustments of the system time cannot shorten or stretch the wall
  // limit. It starts after the Soak is built, which leaves construction out of the wall time.
  const auto wall_start = std::chrono::steady_clock::now();
  const auto wall = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  };
  // In slices of one simulated hour, so a long run shows its progress.
  const auto total = sim::cycles(std::chrono::duration<double, std::ratio<3600>>{options.hours});
  const sim::Board& board = soak.station().board();
  // Counted from the board's present time, so simulated time that passed before this point does
  // not shorten the life.
  const sim::Instant end = board.now() + total;
  const sim::SafetyMonitor& monitor = soak.monitor();
  // The three stop conditions are tested only between slices: a violation inside an hour ends the
  // life once that slice returns, and the wall limit can be overrun by the length of one slice. A
  // limit of 0 disables the wall test.
  while (board.now() < end && monitor.violation_count() == 0 &&
         !(options.max_wall_seconds > 0 && wall() >= options.max_wall_seconds)) {
    // The last slice is cut to what remains: 2.5 hours run as 1, 1 and 0.5.
    soak.run_for(std::min(end - board.now(), sim::cycles(std::chrono::hours{1})));
    // With --json the progress goes to standard error, because standard output must hold nothing
    // but the JSON lines.
    std::fprintf(options.json ? stderr : stdout, "seed %llu: %.2f simulated hours, %.1f s wall\n",
                 static_cast<unsigned long long>(seed), sim::seconds(board.now()) / 3600.0, wall());
    std::fflush(options.json ? stderr : stdout);
  }
  const sim::SoakCounts& c = soak.counts();
  const Life life{
      wall(), monitor.violation_count() == 0 && c.default_fallbacks == 0 && c.foreign_tags == 0};
  const auto shortest = monitor.shortest_closing_spacing();
  const sim::SoakTolerances& t = soak.tolerances();
  const double erase_ms = std::chrono::duration<double, std::milli>(t.page_erase).count();
  const double program_us =
      std::chrono::duration<double, std::micro>(t.double_word_program).count();
  const double hse_startup_ms = std::chrono::duration<double, std::milli>(t.hse_startup).count();
  if (options.json) {
    // Made an array explicitly, since a default json value is null: a life without violations then
    // writes [] and readers can always iterate.
    nlohmann::json violations = nlohmann::json::array();
    for (const sim::SafetyFinding& v : monitor.violations()) {
      violations.push_back(
          {{"rule", v.rule}, {"gun", v.gun}, {"at_s", sim::seconds(v.at)}, {"details", v.details}});
    }
    // The "violations" entry is the monitor's count, while "first_violations" holds the findings
    // themselves. A missing closing spacing is written as -1, which no real spacing can be. The
    // library recognises a list of string-keyed pairs as an object, so each entry has to stay a
    // pair.
    const nlohmann::json line = {
        {"seed", seed},
        {"chip", options.image.empty() ? "simulated" : "image"},
        {"simulated_hours", sim::seconds(board.now()) / 3600.0},
        {"wall_seconds", life.wall_seconds},
        {"violations", monitor.violation_count()},
        {"default_fallbacks", c.default_fallbacks},
        {"foreign_tags", c.foreign_tags},
        {"actions", c.actions},
        {"relay_closings", monitor.relay_closings()},
        {"monitor_checks", monitor.checks()},
        {"jumps", monitor.jumps()},
        {"jumped_hours", sim::seconds(monitor.jumped()) / 3600.0},
        {"power_cuts", c.power_cuts},
        {"cuts_during_writes", c.cuts_during_writes},
        {"config_sessions", c.config_sessions},
        {"sessions_without_waiting", c.sessions_without_waiting},
        {"watchdog_stalls", c.stalls},
        {"watchdog_resets", board.watchdog_resets()},
        {"tags", c.tags},
        {"serial_noise", c.serial_noise},
        {"flickers", c.flickers},
        {"shorted_pilots", c.shorted_pilots},
        {"negative_pilots", c.negative_pilots},
        {"crystal_stops", c.crystal_stops},
        {"long_stretches", c.long_stretches},
        {"long_charges", c.long_charges},
        {"noise_episodes", c.noise_episodes},
        {"noisy_hours", sim::seconds(c.noisy) / 3600.0},
        {"crystal_stops_with_relay_closed", monitor.crystal_stops_under_charge()},
        {"pilot_faults_with_relay_closed",
         monitor.shorted_pilot_episodes() + monitor.negative_pilot_episodes()},
        {"worst_pilot_fault_opening_ms",
         std::chrono::duration<double, std::milli>(monitor.worst_pilot_fault_opening()).count()},
        {"stops_held", monitor.stops_held()},
        {"stops_held_after_pilot_fault", monitor.stops_held_through_a_pilot_fault()},
        {"charges_ended", monitor.charges_ended()},
        {"shortest_closing_spacing_ms",
         shortest ? std::chrono::duration<double, std::milli>(*shortest).count() : -1.0},
        {"lowest_c_volts", c.lowest_c_volts},
        {"highest_c_volts", c.highest_c_volts},
        {"tolerances",
         {{"converter_offset_counts", t.converter.offset_counts},
          {"converter_gain_error", t.converter.gain_error},
          {"lsi_hz", t.lsi_hz},
          {"page_erase_ms", erase_ms},
          {"double_word_program_us", program_us},
          {"hse_startup_ms", hse_startup_ms}}},
        {"first_violations", violations}};
    // dump() without an indent keeps the record on one line, and endl flushes it, so finished
    // seeds are already written if a later life is interrupted.
    std::cout << line.dump() << std::endl;
    return life;
  }
  // Arguments must follow the order of the conversions exactly. The casts are there because the
  // type behind uint64_t differs between platforms while %llu does not. The gain error is a
  // fraction, printed as a percentage: 0.002 shows as +0.200 %.
  std::printf(
      "seed %llu\nchip tolerances: converter offset %+d counts and gain %+.3f %%, LSI %.0f Hz, "
      "page erase %.3f ms, double word %.1f us, crystal start-up %.2f ms\nsimulated hours: "
      "%.3f\nwall time: %.1f s\nevents: "
      "%llu actions, %llu relay "
      "closings, %llu monitor checks (%llu jumps over %.2f h), %llu power cuts, %llu cuts around "
      "record writes, %llu configuration sessions (%llu without waiting for answers), %llu "
      "watchdog stalls, %d watchdog resets, %llu tags, %llu serial noise bursts\n"
      "vehicles: %llu C/D flickers, %llu pilots shorted to earth (E), %llu held at -12 V (F), "
      "C levels drawn from %.2f to %.2f V\ncrystals stopped: %llu\n"
      "long stretches: %llu (%llu of them charges); noise episodes: %llu, noisy %.3f h\n"
      "start-ups falling back to the defaults on a configured station: %llu\n"
      "stored tags that no frame sent whole: %llu\n%s",
      static_cast<unsigned long long>(seed), t.converter.offset_counts,
      t.converter.gain_error * 100.0, t.lsi_hz, erase_ms, program_us, hse_startup_ms,
      sim::seconds(board.now()) / 3600.0, life.wall_seconds,
      static_cast<unsigned long long>(c.actions),
      static_cast<unsigned long long>(monitor.relay_closings()),
      static_cast<unsigned long long>(monitor.checks()),
      static_cast<unsigned long long>(monitor.jumps()), sim::seconds(monitor.jumped()) / 3600.0,
      static_cast<unsigned long long>(c.power_cuts),
      static_cast<unsigned long long>(c.cuts_during_writes),
      static_cast<unsigned long long>(c.config_sessions),
      static_cast<unsigned long long>(c.sessions_without_waiting),
      static_cast<unsigned long long>(c.stalls), board.watchdog_resets(),
      static_cast<unsigned long long>(c.tags), static_cast<unsigned long long>(c.serial_noise),
      static_cast<unsigned long long>(c.flickers),
      static_cast<unsigned long long>(c.shorted_pilots),
      static_cast<unsigned long long>(c.negative_pilots), c.lowest_c_volts, c.highest_c_volts,
      static_cast<unsigned long long>(c.crystal_stops),
      static_cast<unsigned long long>(c.long_stretches),
      static_cast<unsigned long long>(c.long_charges),
      static_cast<unsigned long long>(c.noise_episodes), sim::seconds(c.noisy) / 3600.0,
      static_cast<unsigned long long>(c.default_fallbacks),
      static_cast<unsigned long long>(c.foreign_tags), monitor.summary().c_str());
  std::fflush(stdout);
  return life;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"A seeded random life of the charging station under its safety monitor"};
  std::string seeds;
  std::string shard;
  // Both names fill the same string, which is parsed further down. The default string only appears
  // in the help; when the option is absent, seeds stays empty and the Options defaults stand.
  app.add_option("--seed,--seeds", seeds, "A seed, or a range A-B of seeds (one life each)")
      ->default_str("1");
  app.add_option("--shard", shard, "K/N: this process lives every N-th seed, from the K-th");
  app.add_option("--hours", options.hours, "Simulated hours per life, up to a million");
  app.add_option("--max-wall-seconds", options.max_wall_seconds,
                 "End a life after this much wall time (at a whole simulated hour)");
  app.add_option("--image", options.image, "Live on the emulated chip with this chip image")
      ->check(CLI::ExistingFile);
  app.add_flag("--json", options.json, "One JSON line per seed on standard output");
  bool no_skip = false;
  app.add_flag(
      "--no-steady-skip", no_skip,
      "Simulate every repeat of the simulated chip's steady states (the life is the same)");
  bool full_checks = false;
  app.add_flag("--monitor-full-checks", full_checks,
               "Evaluate every safety rule at every check, also where nothing new was read (the "
               "life is the same)");
  // The checks after parse() throw the library's own error type, so a bad range is reported the
  // same way as an unknown option.
  try {
    app.parse(argc, argv);
    if (!seeds.empty() && !parse_range(seeds, options.first_seed, options.last_seed)) {
      throw CLI::ValidationError("--seeds", "expected N or A-B with A <= B, not '" + seeds + "'");
    }
    // Written as a negated acceptance so that NaN, for which every comparison is false, is refused
    // too.
    if (!(options.hours > 0 && options.hours <= 1e6)) {
      throw CLI::ValidationError("--hours", "expected more than 0 and at most 1000000");
    }
    // Infinity would pass the comparison alone, hence isfinite; leaving the limit out, or giving
    // 0, is how to run without one.
    if (!(options.max_wall_seconds >= 0 && std::isfinite(options.max_wall_seconds))) {
      throw CLI::ValidationError("--max-wall-seconds", "expected a number of seconds, 0 or more");
    }
    if (!shard.empty() && !parse_shard(shard, options.shard, options.shards)) {
      throw CLI::ValidationError("--shard", "expected K/N with 1 <= K <= N, not '" + shard + "'");
    }
  } catch (const CLI::ParseError& e) {
    // The library raises --help through the same exception with a zero code, which stays 0. Real
    // errors have various codes and are folded into 2, keeping 1 for lives that were not clean.
    return app.exit(e) == 0 ? 0 : 2;
  }
  options.steady_state_skip = !no_skip;
  options.monitor_shortcut = !full_checks;
  bool clean = true;
  // Shards interleave: for seeds 1-10 and shard 2/4 this process lives 2, 6 and 10. A shard whose
  // first seed lies past the end of the range lives none and exits 0.
  for (uint64_t seed = options.first_seed + options.shard - 1; seed <= options.last_seed;
       seed += options.shards) {
    // live() stands on the left so that it is called for every seed; with the operands swapped,
    // the first unclean life would short-circuit the remaining ones.
    clean = live(seed, options).clean && clean;
    // Stops before the increment would wrap. With a range ending at the largest 64-bit value, the
    // loop condition could never become false by itself.
    if (seed > UINT64_MAX - options.shards) {
      break;
    }
  }
  return clean ? 0 : 1;
}
