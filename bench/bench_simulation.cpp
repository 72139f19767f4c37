#include <benchmark/benchmark.h>

#include "board.h"

static void BM_Idle(benchmark::State& state) {
  sim::Board board;
  board.power_on();
  for (auto _ : state) {
    board.run_for(std::chrono::seconds{1});
  }
}
BENCHMARK(BM_Idle);
BENCHMARK_MAIN();
