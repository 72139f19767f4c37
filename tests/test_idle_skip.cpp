// The idle skip on its own: a main-loop pass that leaves the firmware's memory and the chip as it
// found them is repeated by every pass until the next event, so those passes are jumped; any pass
// that changes memory, even without a driver call, is run as it comes.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/mcu.h"

namespace {

using sim::Cycles;
using sim::Instant;
using namespace std::chrono_literals;

// The test firmware's globals, written by its handler and its main loop as a firmware's are:
// [0] counts ticks, [1] is the main loop's copy of it, [2] a value the main loop may rewrite.
std::array<uint8_t, 3> firmware_ram{};

void tick_handler() {
  ++firmware_ram[0];
}

class RamMemory final : public sim::FirmwareMemory {
 public:
  bool unchanged_since_snapshot() const override { return firmware_ram == snapshot_; }
  void take_snapshot() override { snapshot_ = firmware_ram; }

 private:
  std::array<uint8_t, 3> snapshot_{};
};

// A chip running the test firmware's main loop, `body` being one pass of it, until `end`.
class LoopRun {
 public:
  LoopRun(bool idle_skip, bool ticking) : mcu_(settings(idle_skip), observer_) {
    firmware_ram = {};
    sim::FirmwareEntry entry;
    entry.vectors[sim::kSysTickException] = tick_handler;
    mcu_.attach(entry, &memory_);
    if (ticking) {
      mcu_.configure_systick(16'000, 0);  // 1 ms at the reset clock of 16 MHz
    }
  }

  void run(Instant end, const std::function<void(sim::Mcu&)>& body) {
    mcu_.set_deadline(end);
    while (mcu_.now() < end) {
      body(mcu_);
      mcu_.main_loop_refresh();
    }
  }
  const sim::Mcu& mcu() const { return mcu_; }

 private:
  static sim::McuSettings settings(bool idle_skip) {
    sim::McuSettings s;
    s.idle_skip = idle_skip;
    s.steady_state_skip = false;
    return s;
  }

  sim::McuObserver observer_;
  RamMemory memory_;
  sim::Mcu mcu_;
};

// Ten ticks, the last half a tick before the end.
const Instant kEnd = Instant{} + sim::cycles(10500us);

TEST(IdleSkip, APassThatWritesMemoryWithoutADriverCallIsNeverSkipped) {
  LoopRun run(true, false);
  uint8_t counter = 0;
  run.run(kEnd, [&counter](sim::Mcu&) { firmware_ram[2] = ++counter; });
  EXPECT_EQ(run.mcu().skipped_passes(), 0U);
}

TEST(IdleSkip, APassThatRewritesTheSameValuesIsSkippedToTheNextEvent) {
  LoopRun run(true, false);
  run.run(kEnd, [](sim::Mcu&) { firmware_ram[2] = 7; });
  const auto passes =
      static_cast<uint64_t>(sim::cycles(10500us) / sim::McuSettings{}.main_loop_pass);
  EXPECT_GE(run.mcu().skipped_passes(), passes - 3);
}

// A handler changes memory and the next pass reacts to it: every reaction comes at the same
// instant, with the same value, as when every pass runs.
TEST(IdleSkip, EachPassAfterAHandlerChangedMemoryRunsAsWithoutTheSkip) {
  using Reactions = std::vector<std::pair<Instant, uint8_t>>;
  const auto reactions = [](bool idle_skip) {
    LoopRun run(idle_skip, true);
    Reactions seen;
    run.run(kEnd, [&seen](sim::Mcu& mcu) {
      if (firmware_ram[1] != firmware_ram[0]) {
        firmware_ram[1] = firmware_ram[0];
        seen.emplace_back(mcu.now(), firmware_ram[1]);
      }
    });
    return std::pair{seen, run.mcu().skipped_passes()};
  };
  const auto [skipped, skipped_passes] = reactions(true);
  const auto [every, no_skipped_passes] = reactions(false);
  EXPECT_EQ(skipped, every);
  EXPECT_EQ(every.size(), 10U);
  EXPECT_EQ(no_skipped_passes, 0U);
  EXPECT_GT(skipped_passes, 2000U);
}

}  // namespace
