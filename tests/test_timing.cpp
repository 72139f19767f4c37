// Timing that the simulation derives from the set-up code: timer rates, the sampling delay, the
// serial character time, the tick before and after the clock set-up; and determinism.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "stm32g0xx_hal.h"
#include "support.h"
#include "trace.h"

namespace {

using namespace test;

std::set<int64_t> intervals(const std::vector<Instant>& entries, size_t from = 1) {
  std::set<int64_t> gaps;
  for (size_t i = std::max<size_t>(from, 1); i < entries.size(); ++i) {
    gaps.insert((entries[i] - entries[i - 1]).count());
  }
  return gaps;
}

std::string hz(Cycles period) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", 1e6 / us(period));
  return text;
}

TEST(Timing, TimersRunAtTheRatesTheirSettingsGive) {
  sim::Board board;
  InterruptLog interrupts(board);
  board.power_on();
  board.run_for(2s);

  // TIM3: 48 MHz / 471 / 101.
  const auto tim3 = intervals(interrupts.of(InterruptLog::irq(TIM3_IRQn)));
  ASSERT_EQ(tim3, std::set<int64_t>{471 * 101});
  EXPECT_EQ(hz(Cycles{*tim3.begin()}), "1009.02");
  // TIM6: 48 MHz / 4801 / 1001 = 100.121 ms.
  const auto tim6 = intervals(interrupts.of(InterruptLog::irq(TIM6_IRQn)));
  ASSERT_EQ(tim6, std::set<int64_t>{4801 * 1001});
  EXPECT_NEAR(ms(Cycles{*tim6.begin()}), 100.121, 0.0005);
  // Serial: 9600 baud from a divisor of 5000, ten bits a character.
  const auto& sent = board.sent();
  ASSERT_EQ(sent.size(), 11U);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].start - sent[i - 1].start, Cycles{50000});
  }
  EXPECT_NEAR(ms(Cycles{50000}), 1.042, 0.0005);
  EXPECT_EQ(sim_registers.usart1.BRR, 5000U);
}

TEST(Timing, SamplingDelayFromZeroTakes204us) {
  sim::Board board;
  InterruptLog interrupts(board);
  board.power_on();
  board.run_for(100ms);
  // Every CP timer interrupt starts the sampling delay. Its first start expires at once (the
  // update flag is still set from its initialisation); each later one runs a full delay from 0,
  // since the expiry stops the timer at the count it wrapped to.
  const auto& tim3 = interrupts.of(InterruptLog::irq(TIM3_IRQn));
  const auto& tim7 = interrupts.of(InterruptLog::irq(TIM7_IRQn));
  ASSERT_GE(tim7.size(), 3U);
  ASSERT_GE(tim3.size(), tim7.size());
  EXPECT_EQ(tim7[0], tim3[0]);
  for (size_t i = 1; i < tim7.size(); ++i) {
    EXPECT_EQ(tim7[i] - tim3[i], Cycles{97 * 101});
  }
  EXPECT_NEAR(us(Cycles{97 * 101}), 204.10, 0.005);
}

TEST(Timing, AChangedPrescalerChangesTheFrequency) {
  sim::Board board;
  InterruptLog interrupts(board);
  board.power_on();
  board.run_for(500ms);
  // The prescaler is buffered: the new one applies from the next update on.
  sim_registers.tim3.PSC = 235;
  const size_t before = interrupts.of(InterruptLog::irq(TIM3_IRQn)).size();
  board.run_for(100ms);
  const auto after = intervals(interrupts.of(InterruptLog::irq(TIM3_IRQn)), before + 1);
  ASSERT_EQ(after, std::set<int64_t>{236 * 101});
  EXPECT_EQ(hz(Cycles{236 * 101}), "2013.76");
}

TEST(Timing, TickIsOneMillisecondBeforeAndAfterTheClockSetUp) {
  sim::Board board;
  InterruptLog interrupts(board);
  board.power_on();
  board.run_for(50ms);
  // 16000 clocks of 16 MHz, then 48000 of 48 MHz: the same 1 ms. Re-arming it at the switch
  // restarts the count once.
  const auto& ticks = interrupts.of(sim::kSysTickException);
  int restarts = 0;
  for (size_t i = 1; i < ticks.size(); ++i) {
    if (ticks[i] - ticks[i - 1] != Cycles{48000}) {
      ++restarts;
    }
  }
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(ticks.front(), Instant{Cycles{48000}});
  EXPECT_EQ(fw<uint32_t>(board, "SystemCoreClock"), 48'000'000U);
}

std::vector<std::string> scripted_run(bool idle_skip) {
  sim::BoardSettings settings;
  settings.mcu.idle_skip = idle_skip;
  sim::Board board(settings);
  sim::TraceRecorder trace;
  board.add_observer(trace);
  board.power_on();
  board.run_for(1500ms);
  board.send(
      "\x02"
      "0123456789AB"
      "\x03");
  board.run_for(6s);
  board.stall_watchdog_refresh(sim::cycles(700ms));
  board.run_for(1s);
  board.power_cycle(sim::cycles(50ms));
  board.run_for(500ms);
  return trace.lines();
}

TEST(Determinism, TheSameRunGivesTheSameTraceWithAndWithoutTheIdleSkip) {
  const auto first = scripted_run(true);
  const auto second = scripted_run(true);
  const auto unskipped = scripted_run(false);
  EXPECT_GT(first.size(), 100U);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, unskipped);
}

}  // namespace
