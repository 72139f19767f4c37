// Timing that the simulation derives from the set-up code: timer rates, the sampling delay, the
// serial character time, the tick before and after the clock set-up; and determinism.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>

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

struct Transmission {
  uint32_t timeout_ms;
  size_t shortest, longest;  // characters that go out
  HAL_StatusTypeDef status;
};

class BlockingTransmit : public ::testing::TestWithParam<Transmission> {};

// The time-out bounds the whole call, as on the chip: a short one cuts the text after the bytes
// handed over before it ran out, which still go out whole and in step.
TEST_P(BlockingTransmit, SendsWhatFitsInItsTimeOut) {
  const Transmission& row = GetParam();
  sim::Board board;
  board.power_on();
  ASSERT_TRUE(board.run_until([&] { return board.sent().size() == 11; }, sim::cycles(1s)));
  board.run_for(20ms);
  board.clear_sent();

  // Called from the main loop's level, between two of its passes.
  static constexpr char kText[] = "device ON\r\n";
  std::optional<HAL_StatusTypeDef> status;
  Instant called{};
  Instant returned{};
  board.mcu().set_watch([&] {
    if (!status && board.mcu().current_priority() == sim::kThreadPriority) {
      called = board.now();
      status = HAL_UART_Transmit(&fw<UART_HandleTypeDef>(board, "huart1"),
                                 reinterpret_cast<const uint8_t*>(kText), sizeof kText - 1,
                                 row.timeout_ms);
      returned = board.now();
    }
    return false;
  });
  board.run_for(100ms);
  board.mcu().set_watch(nullptr);

  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, row.status);
  const auto& sent = board.sent();
  ASSERT_GE(sent.size(), row.shortest);
  ASSERT_LE(sent.size(), row.longest);
  EXPECT_EQ(board.sent_text(), std::string(kText, sent.size()));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].start, called + Cycles{50000} * static_cast<int64_t>(i));
  }
  // It returns once the last byte it handed over has left the line.
  EXPECT_EQ(returned, called + Cycles{50000} * static_cast<int64_t>(sent.size()));
}

INSTANTIATE_TEST_SUITE_P(
    TimeOuts, BlockingTransmit,
    ::testing::Values(
        // 11 characters take 11.46 ms.
        Transmission{0xFFFF, 11, 11, HAL_OK}, Transmission{12, 11, 11, HAL_OK},
        // The call gives up 5 to 6 ms after its start (the next tick comes within 1 ms), by when
        // the data register has taken six or seven characters (the first two at once).
        Transmission{5, 6, 7, HAL_TIMEOUT},
        // Given up at once: the two the data register took at the call still go out.
        Transmission{0, 2, 2, HAL_TIMEOUT}),
    [](const auto& row) { return "Ms" + std::to_string(row.param.timeout_ms); });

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
