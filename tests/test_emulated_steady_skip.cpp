// The emulated chip's steady-state skip on a probe program whose whole state comes back every
// few ticks (but for the tick count in RAM, which only counts): a run with the skip must end in
// the same chip as one that runs every repeat (RAM with the count, core registers, every model,
// time and counters), and show an observer that follows jumps the same pin changes outside the
// jumped time. Where something from outside falls (a power cut, a refresh stall), the jump stops
// before it; where an observer refuses, nothing is jumped. The compare as seen from now is
// checked on its own too.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "emu/memory_map.h"
#include "emu/snapshot.h"
#include "emu/soc.h"
#include "emu/steady_state.h"
#include "emu/system_control.h"
#include "idle_pass_probe.h"

namespace {

using namespace std::chrono_literals;
using sim::Cycles;
using sim::Instant;

struct PinChange {
  sim::PinId pin;
  sim::PinState state;
  Instant at;
  bool operator==(const PinChange& other) const {
    return pin.port == other.pin.port && pin.number == other.pin.number && state == other.state &&
           at == other.at;
  }
};

// Pin changes as the board would see them, and the jumps it was told of (from, to).
class JumpLog final : public sim::McuObserver {
 public:
  explicit JumpLog(bool accepts) : accepts_(accepts) {}
  void watch(const emu::Soc& soc) { soc_ = &soc; }
  std::vector<PinChange> changes;
  std::vector<std::pair<Instant, Instant>> jumps;
  int searches = 0;
  void pin_changed(sim::PinId pin, sim::PinState state, Instant at) override {
    changes.push_back({pin, state, at});
  }
  void repeat_search_started(Instant) override { ++searches; }
  bool accepts_time_jump() const override { return accepts_; }
  void time_jumped(Cycles by) override { jumps.emplace_back(soc_->now() - by, soc_->now()); }

 private:
  bool accepts_;
  const emu::Soc* soc_ = nullptr;
};

struct Outcome {
  std::vector<PinChange> changes;
  std::vector<std::pair<Instant, Instant>> jumps;
  emu::Snapshot end;
  std::vector<Instant> last_changes;
  uint64_t instructions, exceptions, passes, skipped_passes, time_jumps;
  uint32_t ram_ticks;
  int searches;
};

struct ProbeCase {
  const char* name;
  bool jumps;
  bool observer_accepts = true;
  std::function<void(emu::Soc&)> prepare = nullptr;
};

constexpr Instant kEnd = Instant{} + sim::cycles(400ms);

Outcome run(const ProbeCase& c, bool skip) {
  JumpLog log(c.observer_accepts);
  emu::SocSettings settings;
  settings.steady_skip = skip;
  settings.tick_counter = idle_probe::kTickCount;
  // The probe settles within a few ticks: an anchor taken before is dropped soon.
  settings.steady_phases_lost = sim::cycles(5ms);
  emu::Soc soc(idle_probe::image(), settings, log);
  log.watch(soc);
  soc.set_powered(true);
  if (c.prepare) {
    c.prepare(soc);
  }
  // In two pieces, as a board runs it between its turns: each end is a limit no jump passes.
  soc.run_until(kEnd - sim::cycles(100ms));
  soc.run_until(kEnd);
  Outcome out{log.changes,        log.jumps,
              soc.snapshot(),     {},
              soc.instructions(), soc.exceptions_taken(),
              soc.passes(),       soc.skipped_passes(),
              soc.time_jumps(),   0,
              log.searches};
  for (const sim::PinId pin :
       {sim::PinId{sim::Port::A, 0}, sim::PinId{sim::Port::A, 1}, sim::PinId{sim::Port::B, 0}}) {
    out.last_changes.push_back(soc.last_change(pin));
  }
  std::memcpy(&out.ram_ticks, soc.ram_at(idle_probe::kTickCount), sizeof out.ram_ticks);
  return out;
}

class EmulatedSteadySkip : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(EmulatedSteadySkip, EndsAsARunOfEveryRepeat) {
  const ProbeCase& c = GetParam();
  const Outcome off = run(c, false);
  const Outcome on = run(c, true);
  EXPECT_TRUE(off.jumps.empty());
  EXPECT_EQ(off.time_jumps, 0U);
  if (!c.jumps) {
    EXPECT_EQ(on.time_jumps, 0U);
    EXPECT_EQ(on.changes, off.changes);
  } else {
    // Most of each piece is jumped over.
    ASSERT_FALSE(on.jumps.empty());
    Cycles jumped{};
    for (const auto& [from, to] : on.jumps) {
      jumped += to - from;
    }
    EXPECT_GT(jumped, sim::cycles(20ms));
    // The observer saw every change outside the jumped time, at its instant.
    std::vector<PinChange> outside;
    for (const PinChange& change : off.changes) {
      const bool jumped_over = std::any_of(on.jumps.begin(), on.jumps.end(), [&](const auto& j) {
        return change.at > j.first && change.at < j.second;
      });
      if (!jumped_over) {
        outside.push_back(change);
      }
    }
    EXPECT_EQ(on.changes, outside);
    EXPECT_LT(on.changes.size(), off.changes.size());
  }
  // The same chip at the end: RAM (the tick count in it too), core registers, every model, the
  // chip's own state (the idle skip's pass numbers aside), time and every counter.
  ASSERT_GT(off.ram_ticks, 100U);
  EXPECT_EQ(on.ram_ticks, off.ram_ticks);
  EXPECT_TRUE(on.end.ram == off.end.ram);
  EXPECT_TRUE(on.end.core == off.end.core);
  EXPECT_TRUE(on.end.models == off.end.models);
  EXPECT_EQ(on.end.chip.now_, off.end.chip.now_);
  EXPECT_TRUE(emu::same_from_now(off.end, on.end));
  EXPECT_EQ(on.last_changes, off.last_changes);
  EXPECT_EQ(on.instructions, off.instructions);
  EXPECT_EQ(on.exceptions, off.exceptions);
  EXPECT_EQ(on.passes, off.passes);
  EXPECT_EQ(on.skipped_passes, off.skipped_passes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatedSteadySkip,
    ::testing::Values(
        ProbeCase{"TicksRepeat", true},
        ProbeCase{"PowerCutOffTheCycle", true, true,
                  [](emu::Soc& soc) {
                    soc.cut_power_at(Instant{} + sim::cycles(std::chrono::microseconds{251'234}));
                  }},
        ProbeCase{"RefreshStallOffTheCycle", true, true,
                  [](emu::Soc& soc) {
                    soc.stall_watchdog_refresh(
                        Instant{} + sim::cycles(std::chrono::microseconds{173'217}),
                        Instant{} + sim::cycles(std::chrono::microseconds{180'041}));
                  }},
        // An observer that cannot follow a jump (a waveform being written) refuses it.
        ProbeCase{"ObserverRefuses", false, false}),
    [](const auto& param) { return std::string(param.param.name); });

// The compare itself: instants relative to each snapshot's time, counters and the counting
// words left out, anything else that differs tells the two apart.
TEST(EmulatedSteadyCompare, SeesTheSameStateFromADifferentNow) {
  emu::Snapshot a;
  a.ram.assign(64, 0);
  a.chip.now_ = Instant{Cycles{1000}};
  a.models.tim3.next_event_ = Instant{Cycles{1500}};
  a.models.adc.regulator_ready_at_ = Instant{Cycles{10}};  // came ready long before
  a.chip.pin_changed_at_[0] = Instant{Cycles{900}};
  a.chip.instructions_ = 5;
  emu::Snapshot b = a;
  b.chip.now_ = Instant{Cycles{4000}};
  b.models.tim3.next_event_ = Instant{Cycles{4500}};
  b.chip.pin_changed_at_[0] = Instant{Cycles{3900}};
  b.chip.instructions_ = 99;
  EXPECT_TRUE(emu::same_from_now(a, b));

  emu::Snapshot other = b;
  other.models.tim3.next_event_ = Instant{Cycles{4501}};
  EXPECT_FALSE(emu::same_from_now(a, other));
  other = b;
  other.models.adc.regulator_ready_at_ = Instant{Cycles{3500}};  // set again within the stretch
  EXPECT_FALSE(emu::same_from_now(a, other));
  other = b;
  other.chip.power_cut_at_ = Instant{Cycles{9000}};  // the harness's instants stay absolute
  a.chip.power_cut_at_ = Instant{Cycles{6000}};
  EXPECT_FALSE(emu::same_from_now(a, other));
  a.chip.power_cut_at_ = sim::kNever;

  const uint32_t count = emu::kRamBase + 8;
  other = b;
  other.ram[8] = 7;
  EXPECT_FALSE(emu::same_from_now(a, other));
  EXPECT_TRUE(emu::same_from_now(a, other, std::span(&count, 1)));
  other.ram[12] = 1;
  EXPECT_FALSE(emu::same_from_now(a, other, std::span(&count, 1)));
}

}  // namespace
