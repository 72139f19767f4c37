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
  board.power_on();
  board.run_for(3s);
  EXPECT_TRUE(board.sent().empty());
  EXPECT_EQ(board.watchdog_resets(), 0);
  EXPECT_EQ(board.pin(sim::board_pins::kRelayGun1), sim::PinState::Floating);
}

}  // namespace
