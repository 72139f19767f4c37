// Start-up: the parameter load with its waits and fallback, the banner, and the boot window.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "support.h"

namespace {

using namespace test;

bool banner_sent(const sim::Board& board) {
  return board.sent_text() == "device ON\r\n";
}

// Both pages of the parameter area, 42 slots of 12 words each.
constexpr int kAreaWords = 2 * 42 * 12;

TEST(ParameterLoad, ErasedAreaIsReadThriceThenTheDefaultsAreStoredOnceAndReadBack) {
  sim::Board board;
  FlashLog flash;
  board.add_observer(flash);
  board.power_on();
  ASSERT_TRUE(board.run_until([&] { return banner_sent(board); }, sim::cycles(1s)));

  // Three reads 10 to 11 ms apart (a 10 ms wait spins 11 ticks), then one write (a look for the
  // newest record, an erase, six double words and a check of the slot), then the read-back after
  // another wait, then the banner.
  ASSERT_EQ(flash.reads.size(), 6U);
  for (size_t i : {0U, 1U, 2U, 3U, 5U}) {
    EXPECT_EQ(flash.reads[i].words, kAreaWords);
  }
  EXPECT_EQ(flash.reads[4].words, 12);
  for (size_t i = 1; i < 3; ++i) {
    const double gap = ms(flash.reads[i].at - flash.reads[i - 1].at);
    EXPECT_GE(gap, 10.0);
    EXPECT_LE(gap, 11.0);
  }
  ASSERT_EQ(flash.erases.size(), 1U);
  ASSERT_EQ(flash.programs.size(), 6U);
  EXPECT_GE(ms(flash.erases.front() - flash.reads[2].at), 10.0);
  EXPECT_GE(ms(flash.reads[5].at - flash.programs.back()), 10.0);
  EXPECT_GE(board.sent().front().start, flash.reads[5].at);

  // Page 63's first slot: the record, sequence number 1 and its check word; the rest erased.
  const auto defaults = Record{}.bytes();
  const auto slot = sim::ParameterArea::slot(defaults, 1);
  const auto page = board.flash_page(63);
  EXPECT_TRUE(std::equal(slot.begin(), slot.end(), page.begin()));
  EXPECT_TRUE(std::all_of(page.begin() + 48, page.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(page_record(board), std::vector<uint8_t>(defaults.begin(), defaults.end()));
  EXPECT_EQ((fw<std::array<uint8_t, 40>>(board, "configparameters")), defaults);
}

TEST(ParameterLoad, ValidRecordWithArbitraryValuesIsUsedUnchangedAndNotRewritten) {
  Record stored;
  stored.rfid_bypass = 0;
  stored.gfd_enable = 7;
  stored.levels = {0, 0, 0, 0};
  stored.gun1_tag = {'A', 'B', 'C', 'D', 'E', 'F', '1', '2', '3', '4', '5', '6', 0, 'x'};
  sim::Board board;
  board.program_flash(kParameterPage, stored.bytes());
  FlashLog flash;
  board.add_observer(flash);
  board.power_on();
  ASSERT_TRUE(board.run_until([&] { return banner_sent(board); }, sim::cycles(1s)));

  EXPECT_EQ(flash.reads.size(), 1U);
  EXPECT_TRUE(flash.erases.empty());
  EXPECT_TRUE(flash.programs.empty());
  // The three waits happen all the same.
  const double read_to_banner = ms(board.sent().front().start - flash.reads.front().at);
  EXPECT_GE(read_to_banner, 30.0);
  EXPECT_LE(read_to_banner, 34.0);
  EXPECT_EQ((fw<std::array<uint8_t, 40>>(board, "configparameters")), stored.bytes());
}

TEST(ParameterLoad, BothGunsStayUnclassifiedAndArmedAfterStartUp) {
  sim::Board board;
  board.power_on();
  ASSERT_TRUE(board.run_until([&] { return banner_sent(board); }, sim::cycles(1s)));
  EXPECT_EQ(fw<uint8_t>(board, "CURRENT_STATE"), 10);
  EXPECT_EQ(fw<uint8_t>(board, "CURRENT_STATE_1"), 10);
  EXPECT_EQ(fw<uint8_t>(board, "powerONflag"), 1);
  EXPECT_EQ(fw<uint8_t>(board, "powerONflag1"), 1);
  EXPECT_EQ(fw<uint8_t>(board, "adc_init"), 1);
}

// The order of start-up, as it shows outside the chip. The watchdog is set up before the boot
// window's timer starts: a main loop that never refreshes is reset exactly one watchdog period
// after that timer's first interrupt. The parameter page is loaded before serial reception
// starts: a frame arriving during the load is not received, one arriving after the banner is.
TEST(StartUpOrder, WatchdogBeforeTheBootWindowAndTheParameterLoadBeforeReception) {
  sim::Board board;
  FlashLog flash;
  board.add_observer(flash);
  std::vector<Instant> tim6;
  std::optional<bool> watchdog_at_first_tim6;
  board.mcu().set_interrupt_hook([&](int exception, Instant at) {
    if (exception == InterruptLog::irq(TIM6_IRQn)) {
      tim6.push_back(at);
      if (!watchdog_at_first_tim6) {
        watchdog_at_first_tim6 = board.mcu().watchdog_running();
      }
    }
  });
  board.stall_watchdog_refresh(sim::cycles(10s));
  board.power_on();
  ASSERT_TRUE(board.run_until([&] { return !flash.reads.empty(); }, sim::cycles(1s)));
  board.send("*62#");
  ASSERT_TRUE(board.run_until([&] { return board.watchdog_resets() == 1; }, sim::cycles(1s)));

  ASSERT_TRUE(watchdog_at_first_tim6.has_value());
  EXPECT_TRUE(*watchdog_at_first_tim6);
  ASSERT_FALSE(tim6.empty());
  EXPECT_EQ(board.now() - tim6.front(), board.mcu().watchdog_timeout());
  // Only the banner went out: the frame sent during the load was never received.
  EXPECT_EQ(board.sent_text(), "device ON\r\n");

  // After the restarted start-up (the stall ended with the reset) a frame is received.
  ASSERT_TRUE(board.run_until([&] { return board.sent().size() == 22; }, sim::cycles(1s)));
  board.send("*62#");
  board.run_for(100ms);
  EXPECT_EQ(board.sent_text(), "device ON\r\ndevice ON\r\nRFID detection enabled\r\n");
  board.mcu().set_interrupt_hook(nullptr);
}

TEST(BootWindow, ClosesInThe66thTim6InterruptSixtyFivePeriodsAfterTim6Starts) {
  sim::Board board;
  InterruptLog interrupts(board);
  board.power_on();
  auto& window_closed = fw<volatile uint8_t>(board, "ui8fivesectimeout");
  ASSERT_TRUE(board.run_until([&] { return window_closed == 1; }, sim::cycles(10s)));

  // The condition is checked after every handler, so it turned 1 in the last one seen.
  const auto& tim6 = interrupts.of(InterruptLog::irq(TIM6_IRQn));
  ASSERT_EQ(tim6.size(), 66U);
  EXPECT_EQ(tim6.back() - tim6.front(), Cycles{65 * 4801 * 1001});
  EXPECT_NEAR(ms(tim6.back() - tim6.front()), 6508.0, 0.5);

  // TIM6 goes on interrupting; nothing changes any more.
  board.run_for(1s);
  EXPECT_EQ(window_closed, 1);
  EXPECT_GE(interrupts.of(InterruptLog::irq(TIM6_IRQn)).size(), 75U);
}

}  // namespace
