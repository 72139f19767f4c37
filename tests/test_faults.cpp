// Resets and faults: the watchdog and a crystal that never starts. (The record's writes under
// power cuts and failures are tested with the parameter area.)
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "support.h"
#include "trace.h"

namespace {

using namespace test;

class ResetLog final : public sim::McuObserver {
 public:
  std::vector<Instant> watchdog_resets;
  void reset(sim::ResetCause cause, Instant at) override {
    if (cause == sim::ResetCause::Watchdog) {
      watchdog_resets.push_back(at);
    }
  }
};

// Exception entries of every kind within [from, to).
size_t interrupts_between(const InterruptLog& log, Instant from, Instant to) {
  size_t count = 0;
  for (int exception = 0; exception < sim::kExceptionCount; ++exception) {
    for (const Instant at : log.of(exception)) {
      count += at >= from && at < to ? 1U : 0U;
    }
  }
  return count;
}

TEST(Watchdog, StalledMainLoopIsResetAbout512msAfterItsLastRefreshAndStartsAgain) {
  sim::Board board;
  ResetLog resets;
  board.add_observer(resets);
  board.power_on();
  board.run_for(1s);
  const Instant stall = board.now();
  board.stall_watchdog_refresh(sim::cycles(2s));
  board.run_for(600ms);

  ASSERT_EQ(resets.watchdog_resets.size(), 1U);
  // 4 x 4096 LSI periods at 32 kHz; the last refresh came at most one main-loop pass earlier.
  const double after_stall = ms(resets.watchdog_resets.front() - stall);
  EXPECT_LE(after_stall, 512.0);
  EXPECT_GT(after_stall, 511.99);
  EXPECT_EQ(board.sent_text(), "device ON\r\ndevice ON\r\n");

  // The stall ends at the reset it caused: the restarted main loop refreshes again.
  board.run_for(3s);
  EXPECT_EQ(resets.watchdog_resets.size(), 1U);
  EXPECT_EQ(fw<uint8_t>(board, "ui8fivesectimeout"), 0);
  board.run_for(4s);
  EXPECT_EQ(fw<uint8_t>(board, "ui8fivesectimeout"), 1);
  EXPECT_EQ(resets.watchdog_resets.size(), 1U);
}

TEST(Watchdog, MainLoopThatRefreshesOnEveryPassIsNeverReset) {
  sim::Board board;
  board.power_on();
  board.run_for(20s);
  EXPECT_EQ(board.watchdog_resets(), 0);
}

TEST(Watchdog, ResetReturnsEveryFirmwareVariableToItsInitialValue) {
  sim::Board board;
  board.power_on();
  ASSERT_TRUE(board.run_until([&] { return fw<uint8_t>(board, "ui8fivesectimeout") == 1; },
                              sim::cycles(10s)));
  EXPECT_FALSE(board.firmware().matches_load_image());
  // Look at the memory on the firmware's first driver call after the reset, before start-up or
  // the tick has written anything.
  std::optional<bool> restored;
  board.mcu().set_call_hook([&](sim::Mcu&) {
    if (board.watchdog_resets() == 1 && !restored) {
      restored = board.firmware().matches_load_image();
    }
  });
  board.stall_watchdog_refresh(sim::cycles(1s));
  ASSERT_TRUE(board.run_until([&] { return board.watchdog_resets() == 1; }, sim::cycles(1s)));
  board.mcu().set_call_hook(nullptr);
  ASSERT_TRUE(restored.has_value());
  EXPECT_TRUE(*restored);
  EXPECT_EQ(fw<uint8_t>(board, "CURRENT_STATE"), 10);
  EXPECT_EQ(fw<uint8_t>(board, "ui8fivesectimeout"), 0);
  // And start-up runs again to its end.
  board.run_for(100ms);
  EXPECT_EQ(fw<uint8_t>(board, "powerONflag"), 1);
  EXPECT_EQ(board.sent_text(), "device ON\r\ndevice ON\r\n");
}

TEST(ClockFailure, CrystalThatNeverStartsLeavesTheChipStoppedWithoutAWatchdog) {
  sim::BoardSettings settings;
  settings.mcu.crystal_fails = true;
  sim::Board board(settings);
  InterruptLog interrupts(board);
  board.power_on();
  board.run_for(3s);
  EXPECT_TRUE(board.sent().empty());
  EXPECT_EQ(board.watchdog_resets(), 0);
  // The tick ran while the clock set-up waited out the crystal's 100 ms; the error trap then
  // masked it for good.
  EXPECT_GE(interrupts.of(sim::kSysTickException).size(), 100U);
  EXPECT_EQ(interrupts_between(interrupts, Instant{} + sim::cycles(110ms), board.now()), 0U);
  EXPECT_EQ(board.pin(sim::board_pins::kRelayGun1), sim::PinState::Floating);
}

}  // namespace
