// Speed of the simulation: simulated seconds per wall-clock second.
#include <benchmark/benchmark.h>

#include <chrono>

#include "board.h"

namespace {

constexpr double kSimulatedSecondsPerIteration = 60.0;

void report(benchmark::State& state) {
  state.counters["sim_s_per_wall_s"] =
      benchmark::Counter(kSimulatedSecondsPerIteration * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// A station with nothing plugged in, after its boot window.
void IdleStation(benchmark::State& state) {
  sim::Board board;
  board.power_on();
  board.run_for(std::chrono::seconds{8});
  for (auto _ : state) {
    board.run_for(std::chrono::duration<double>(kSimulatedSecondsPerIteration));
  }
  report(state);
}
BENCHMARK(IdleStation)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
