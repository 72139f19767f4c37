// Speed of the simulation: simulated seconds per wall-clock second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "board.h"
#include "emu/snapshot.h"
#include "emulated_chip.h"
#include "soak.h"
#include "station.h"

namespace {

constexpr double kSimulatedSecondsPerIteration = 60.0;
// The shipped image runs instruction by instruction: a shorter stretch keeps a run short.
constexpr double kImageSecondsPerIteration = 10.0;

void report(benchmark::State& state, double seconds = kSimulatedSecondsPerIteration) {
  state.counters["sim_s_per_wall_s"] = benchmark::Counter(
      seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The engine itself: every period simulated, without the steady-state skip (evse-sim's long
// charge measures the skip).
sim::BoardSettings engine_only() {
  sim::BoardSettings settings;
  settings.mcu.steady_state_skip = false;
  return settings;
}

// Both vehicles plugged in through the boot window, then asking for energy: false, with the
// benchmark skipped, should a relay stay open.
bool start_charging(benchmark::State& state, sim::Station& station) {
  station.set_vehicle(1, sim::VehicleState::B);
  station.set_vehicle(2, sim::VehicleState::B);
  station.board().power_on();
  station.board().run_for(std::chrono::seconds{8});
  station.set_vehicle(1, sim::VehicleState::C);
  station.set_vehicle(2, sim::VehicleState::C);
  station.board().run_for(std::chrono::seconds{1});
  if (!station.relay_closed(1) || !station.relay_closed(2)) {
    state.SkipWithError("the guns are not charging");
    return false;
  }
  return true;
}

// A station with nothing plugged in, after its boot window.
void IdleStation(benchmark::State& state) {
  sim::Board board(engine_only());
  board.power_on();
  board.run_for(std::chrono::seconds{8});
  for (auto _ : state) {
    board.run_for(std::chrono::duration<double>(kSimulatedSecondsPerIteration));
  }
  report(state);
}
BENCHMARK(IdleStation)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both guns charging: square waves, sampling chain and relays all busy.
void BothGunsCharging(benchmark::State& state) {
  sim::StationSettings settings;
  settings.board = engine_only();
  sim::Station station(settings);
  if (!start_charging(state, station)) {
    return;
  }
  for (auto _ : state) {
    station.board().run_for(std::chrono::duration<double>(kSimulatedSecondsPerIteration));
  }
  report(state);
}
BENCHMARK(BothGunsCharging)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same two on the emulated chip running the shipped image.
bool image_settings(benchmark::State& state, sim::StationSettings& settings) {
  const std::filesystem::path image = EVSE_CHIP_IMAGE;
  if (!std::filesystem::exists(image)) {
    state.SkipWithError(("no chip image at " + image.string() +
                         " (cmake --preset chip && cmake --build --preset chip)")
                            .c_str());
    return false;
  }
  settings.board.chip_image = image;
  // Argument 1: events and interrupts strike between any two instructions (seeded).
  settings.board.mcu.events_between_instructions = state.range(0) != 0;
  settings.board.mcu.strike_seed = 7;
  return true;
}

uint64_t instructions(sim::Station& station) {
  return dynamic_cast<sim::EmulatedChip&>(station.board().chip()).soc().instructions();
}

// The instructions the emulated core executed per simulated second: the work behind the speed,
// free of the machine's load.
void report_instructions(benchmark::State& state, sim::Station& station, uint64_t before) {
  const auto executed = static_cast<double>(instructions(station) - before);
  state.counters["instructions_per_sim_s"] =
      executed / (kImageSecondsPerIteration * static_cast<double>(state.iterations()));
  state.counters["instructions_per_s"] = benchmark::Counter(executed, benchmark::Counter::kIsRate);
}

void ImageIdle(benchmark::State& state) {
  sim::StationSettings settings;
  if (!image_settings(state, settings)) {
    return;
  }
  sim::Station station(settings);
  station.board().power_on();
  station.board().run_for(std::chrono::seconds{8});
  const uint64_t before = instructions(station);
  for (auto _ : state) {
    station.board().run_for(std::chrono::duration<double>(kImageSecondsPerIteration));
  }
  report(state, kImageSecondsPerIteration);
  report_instructions(state, station, before);
}
BENCHMARK(ImageIdle)
    ->ArgName("between_instructions")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The image's station with both guns charging; none (the case is skipped) without the image.
std::unique_ptr<sim::Station> charging_image(benchmark::State& state) {
  sim::StationSettings settings;
  if (!image_settings(state, settings)) {
    return nullptr;
  }
  auto station = std::make_unique<sim::Station>(settings);
  if (!start_charging(state, *station)) {
    return nullptr;
  }
  return station;
}

void ImageCharging(benchmark::State& state) {
  const auto charging = charging_image(state);
  if (!charging) {
    return;
  }
  sim::Station& station = *charging;
  const uint64_t before = instructions(station);
  for (auto _ : state) {
    station.board().run_for(std::chrono::duration<double>(kImageSecondsPerIteration));
  }
  report(state, kImageSecondsPerIteration);
  report_instructions(state, station, before);
}
BENCHMARK(ImageCharging)
    ->ArgName("between_instructions")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A snapshot of the emulated chip with both guns charging (arg 0), and a restore of it after a
// millisecond of running (arg 1: the restore alone is timed).
void ImageSnapshot(benchmark::State& state) {
  const auto charging = charging_image(state);
  if (!charging) {
    return;
  }
  sim::Station& station = *charging;
  emu::Soc& soc = dynamic_cast<sim::EmulatedChip&>(station.board().chip()).soc();
  const emu::Snapshot start = soc.snapshot();
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(soc.snapshot());
    } else {
      state.PauseTiming();
      station.board().run_for(std::chrono::milliseconds{1});
      state.ResumeTiming();
      soc.restore(start);
    }
  }
}
BENCHMARK(ImageSnapshot)->ArgName("restore")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The seeded soak's life under the safety monitor, with the steady-state skip: argument 0 on the
// simulated chip, 1 on the shipped image on the emulated chip. The tests' dense life (the longest
// wait 5 s, so the long stretches last 5 to 60 s and an iteration stays short on the image); the
// figure follows the life's mix of states, so compare builds on the same seed only.
void SoakLife(benchmark::State& state) {
  constexpr uint64_t kSeed = 7;
  sim::SoakSettings settings;
  settings.longest_wait = sim::cycles(std::chrono::seconds{5});
  double seconds = kSimulatedSecondsPerIteration;
  if (state.range(0) != 0) {
    sim::StationSettings image;
    if (!image_settings(state, image)) {
      return;
    }
    settings.chip_image = image.board.chip_image;
    seconds = kImageSecondsPerIteration;
  }
  sim::Soak soak(kSeed, settings);
  const sim::Instant start = soak.station().board().now();
  for (auto _ : state) {
    soak.run_for(sim::cycles(std::chrono::duration<double>(seconds)));
  }
  if (soak.monitor().violation_count() != 0) {
    state.SkipWithError("the life broke a safety rule");
  }
  // An action may run past the end of an iteration: the time lived counts.
  const double lived = sim::seconds(soak.station().board().now() - start);
  state.counters["sim_s_per_wall_s"] = benchmark::Counter(lived, benchmark::Counter::kIsRate);
}
BENCHMARK(SoakLife)->ArgName("image")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
