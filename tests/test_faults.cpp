// Resets and faults: the watchdog, power cuts during the record write, a failing double word and
// a crystal that never starts.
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

std::vector<uint8_t> defaults() {
  const auto bytes = Record{}.bytes();
  return {bytes.begin(), bytes.end()};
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

// Times of the record write that a first start-up on an erased page makes.
struct WriteTimes {
  Instant erase_end;
  std::vector<Instant> double_words;
};

WriteTimes first_write_times() {
  sim::Board board;
  FlashLog flash;
  board.add_observer(flash);
  board.power_on();
  board.run_for(200ms);
  return {flash.erases.at(0), flash.programs};
}

class PowerCutDuringWrite : public ::testing::TestWithParam<int> {};

// A cut after the erase and before the fifth double word (0: before the first one is done)
// leaves no valid record; the next start-up stores and uses the defaults.
TEST_P(PowerCutDuringWrite, NextStartUpStoresAndUsesTheDefaults) {
  const WriteTimes times = first_write_times();
  ASSERT_EQ(times.double_words.size(), 5U);
  const int done = GetParam();
  const Instant cut =
      (done == 0 ? times.erase_end : times.double_words[static_cast<size_t>(done) - 1]) + Cycles{1};

  sim::Board board;
  board.cut_power_at(cut);
  board.power_on();
  board.run_for(200ms);
  ASSERT_FALSE(board.powered());
  EXPECT_EQ(board.flash_page()[38], 0xFF);  // no magic value
  EXPECT_TRUE(board.sent().empty());

  board.power_on();
  board.run_for(200ms);
  EXPECT_EQ(page_record(board), defaults());
  EXPECT_EQ((fw<std::array<uint8_t, 40>>(board, "configparameters")), Record{}.bytes());
  EXPECT_EQ(board.sent_text(), "device ON\r\n");
}

INSTANTIATE_TEST_SUITE_P(AfterDoubleWords, PowerCutDuringWrite, ::testing::Values(0, 1, 2, 3, 4));

TEST(FlashProgramming, FailureAtTheThirdDoubleWordEndsInAWatchdogResetAndTheDefaults) {
  sim::Board board;
  ResetLog resets;
  FlashLog flash;
  board.add_observer(resets);
  board.add_observer(flash);
  board.fail_flash_program_at(3);
  InterruptLog interrupts(board);
  board.power_on();
  ASSERT_TRUE(board.run_until([&] { return flash.programs.size() == 2; }, sim::cycles(1s)));
  const Instant failing = board.now();
  board.run_for(5ms);
  // Stuck in the error trap: the double words after the failed one stay erased.
  const auto page = board.flash_page();
  EXPECT_TRUE(std::all_of(page.begin() + 16, page.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(board.sent().empty());

  board.run_for(1s);
  ASSERT_EQ(resets.watchdog_resets.size(), 1U);
  // Start-up never refreshes the watchdog after setting it up, a few ms after power-on.
  EXPECT_GT(ms(resets.watchdog_resets.front()), 512.0);
  EXPECT_LT(ms(resets.watchdog_resets.front()), 512.0 + 3.0);
  // The error trap masks interrupts: from the failed double word (due within 0.1 ms) to the
  // reset, no tick, timer or serial handler runs, so lights, buzzer and sampling stand still.
  EXPECT_GT(interrupts.of(sim::kSysTickException).size(), 50U);
  EXPECT_EQ(
      interrupts_between(interrupts, failing + sim::cycles(1ms), resets.watchdog_resets.front()),
      0U);
  EXPECT_EQ(page_record(board), defaults());
  EXPECT_EQ(board.sent_text(), "device ON\r\n");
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
