// The idle skip recognises a pass it has seen change nothing when a later one starts like it,
// and runs no pass to prove it idle again. A tick that changes only RAM the loop never reads is
// taken without one; a tick that changes what the loop reads (an output latch) or what its
// writes would change (a pin it keeps set) must not be: the pins move at the same instants with
// the skip on and off.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "emu/soc.h"
#include "emu/system_control.h"
#include "idle_pass_probe.h"

namespace {

using namespace std::chrono_literals;

struct PinChange {
  sim::PinId pin;
  sim::PinState state;
  sim::Instant at;
  bool operator==(const PinChange& other) const {
    return pin.port == other.pin.port && pin.number == other.pin.number && state == other.state &&
           at == other.at;
  }
};

class PinLog final : public sim::McuObserver {
 public:
  std::vector<PinChange> changes;
  void pin_changed(sim::PinId pin, sim::PinState state, sim::Instant at) override {
    changes.push_back({pin, state, at});
  }
};

struct Outcome {
  std::vector<PinChange> changes;
  uint64_t passes;
  uint64_t ticks;
  uint32_t ram_ticks;
  bool clean;
};

Outcome run(bool idle_skip) {
  PinLog log;
  emu::SocSettings settings;
  settings.idle_skip = idle_skip;
  emu::Soc soc(idle_probe::image(), settings, log);
  soc.set_powered(true);
  soc.run_until(sim::Instant{} + sim::cycles(20ms));
  uint32_t ram_ticks = 0;
  std::memcpy(&ram_ticks, soc.ram_at(idle_probe::kTickCount), sizeof ram_ticks);
  return {log.changes, soc.passes(), soc.exceptions_taken(), ram_ticks, soc.violations().empty()};
}

TEST(EmulatedIdlePass, ARepeatedIdlePassIsSkippedOnlyWhereNothingItDependsOnChanged) {
  const Outcome skipped = run(true);
  const Outcome full = run(false);
  ASSERT_TRUE(skipped.clean && full.clean);
  // 20 ms of ticks every 998 core cycles at 16 MHz: PA0, PA1 and PB0 move on half of them.
  ASSERT_GT(full.ticks, 300U);
  EXPECT_EQ(full.ram_ticks, full.ticks);
  EXPECT_GT(full.changes.size(), full.ticks / 2);
  EXPECT_EQ(skipped.changes, full.changes);
  EXPECT_EQ(skipped.ram_ticks, full.ram_ticks);
  // A tick that changes only the count costs the pass it interrupts; proving the loop idle again
  // after each would take well over three passes a tick on average.
  EXPECT_LE(skipped.passes, skipped.ticks * 3);
  EXPECT_LT(skipped.passes * 10, full.passes);
}

}  // namespace
