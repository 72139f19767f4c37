// The control-pilot square wave on its pin, the sampling that follows it, and the two places
// where the sampling step and the square-wave control could be interleaved by an interrupt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "station_support.h"
#include "stm32g0xx_hal.h"

namespace {

using namespace test;

constexpr int kTickPriority = 3;
// A vehicle in state B while the generator drives +12 V: 8.98 V at the converter.
constexpr uint16_t kStateBCounts = 3146;

std::string hz(Cycles period) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", 1e6 / us(period));
  return text;
}

std::string percent(Cycles high, Cycles period) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f",
                100.0 * static_cast<double>(high.count()) / static_cast<double>(period.count()));
  return text;
}

// Pairs each rising edge with the falling edge after it: the high time of each period.
struct Period {
  Instant start;
  Cycles high;
};
std::vector<Period> periods(const PinLog& log, PinId pin, Instant from, Instant to) {
  std::vector<Period> out;
  const auto& changes = log.of(pin);
  for (size_t i = 0; i + 1 < changes.size(); ++i) {
    if (changes[i].at >= from && changes[i].at < to && changes[i].state == PinState::High &&
        changes[i + 1].state == PinState::Low) {
      out.push_back({changes[i].at, changes[i + 1].at - changes[i].at});
    }
  }
  return out;
}

struct Sample {
  Instant at;
  uint16_t counts;
};

// Readings of one gun's pilot line, as the converter takes them.
class SampleLog {
 public:
  SampleLog(Station& station, int gun) {
    station.on_sample([this, gun](int g, Instant at, uint16_t counts) {
      if (g == gun) {
        samples_.push_back({at, counts});
      }
    });
  }
  std::vector<Sample> since(Instant from) const {
    std::vector<Sample> out;
    for (const Sample& s : samples_) {
      if (s.at >= from) {
        out.push_back(s);
      }
    }
    return out;
  }

 private:
  std::vector<Sample> samples_;
};

// The latest entry at or before `at`, if one came within `window`.
std::optional<Instant> entry_before(const std::vector<Instant>& entries, Instant at,
                                    Cycles window) {
  std::optional<Instant> found;
  for (const Instant e : entries) {
    if (e <= at && at - e <= window) {
      found = e;
    }
  }
  return found;
}

TEST(SquareWave, Runs1009HzAt52PercentOnceRunningAndRestsOnItsPullUpWhenStopped) {
  Station station;
  PinLog log;
  station.board().add_observer(log);
  boot(station);
  for (const int gun : {1, 2}) {
    SCOPED_TRACE("gun " + std::to_string(gun));
    station.set_vehicle(gun, VehicleState::B);
    ASSERT_TRUE(wait_for(
        station, [&] { return square_wave_on(station, gun); }, sim::cycles(2s)));
    const Instant on = station.board().now();
    station.board().run_for(200ms);
    const auto seen = periods(log, pins_of(gun).pwm, on + 2 * kPilotPeriod, station.board().now());
    ASSERT_GE(seen.size(), 190U);
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].high, 53 * kPilotCount);
      if (i > 0) {
        EXPECT_EQ(seen[i].start - seen[i - 1].start, kPilotPeriod);
      }
    }
    EXPECT_EQ(hz(kPilotPeriod), "1009.02");
    EXPECT_EQ(percent(seen.front().high, kPilotPeriod), "52.48");
  }

  // Unplugged: the wave stops within a period and the pin rests high.
  station.set_vehicle(1, VehicleState::A);
  ASSERT_TRUE(wait_for(
      station, [&] { return cp_state(station, 1) == 0; }, sim::cycles(1s)));
  const Instant unplugged = station.board().now();
  station.board().run_for(100ms);
  EXPECT_TRUE(log.edges(pins_of(1).pwm, PinState::Low, unplugged + kPilotPeriod).empty());
  EXPECT_EQ(station.board().pin(pins_of(1).pwm), PinState::High);
  EXPECT_GE(log.edges(pins_of(2).pwm, PinState::Low, unplugged).size(), 100U);
}

// A stop writes compare 0 before the channel is stopped. With the counter stopped too, the
// restarted channel then spends the rest of its period and the next one low, until the period
// handler's 53 takes effect.
TEST(SquareWave, ARestartAfterBothStoppedBeginsLowForMoreThanAPeriod) {
  Station station;
  PinLog log;
  station.board().add_observer(log);
  boot(station);
  const PinId pwm = pins_of(1).pwm;
  for (int plug_in = 0; plug_in < 2; ++plug_in) {
    station.set_vehicle(1, VehicleState::B);
    ASSERT_TRUE(wait_for(
        station, [&] { return square_wave_on(station, 1); }, sim::cycles(2s)));
    const Instant started = station.board().now();
    station.board().run_for(10ms);
    const auto rises = log.edges(pwm, PinState::High, started);
    ASSERT_FALSE(rises.empty());
    if (plug_in == 0) {
      EXPECT_LT(rises.front() - started, kPilotPeriod);  // the set-up compare value was 50
    } else {
      EXPECT_GT(rises.front() - started, kPilotPeriod);
    }
    station.set_vehicle(1, VehicleState::A);  // stops the wave, and with it the counter
    ASSERT_TRUE(wait_for(
        station, [&] { return cp_state(station, 1) == 0; }, sim::cycles(2s)));
    station.board().run_for(300ms);
  }
}

TEST(SquareWave, HighFor50CountsUntilThePeriodHandlerHas53InPlace) {
  Station station;
  PinLog log;
  station.board().add_observer(log);
  InterruptLog interrupts(station.board());
  sim::Board& board = station.board();
  // A stored record: start-up writes no flash, which would hold the timer's interrupts back.
  board.program_flash(sim::ParameterArea::kLegacyStart, Record{}.bytes());
  board.power_on();
  board.run_for(1ms);
  // Start gun 1's wave as soon as the timer is set up (its last step hands the pin to the
  // timer, which leaves it on its pull-up) and before start-up starts the period interrupt: the
  // set-up compare value is then the one in force.
  const PinId pwm = pins_of(1).pwm;
  ASSERT_TRUE(
      board.run_until([&] { return board.pin(pwm) == PinState::High; }, sim::cycles(100ms)));
  const Instant started = board.now();
  call_firmware(board, "_Z9start_pwmv");
  board.run_for(150ms);

  // Until then the timer interrupts only at its compare matches, as the pin falls; the first
  // interrupt at another instant runs the period handler, whose 53 applies from the next period.
  const auto falls = log.edges(pwm, PinState::Low);
  const auto& tim3 = interrupts.of(InterruptLog::irq(TIM3_IRQn));
  const auto first_handler = std::find_if(tim3.begin(), tim3.end(), [&](Instant at) {
    return std::find(falls.begin(), falls.end(), at) == falls.end();
  });
  ASSERT_NE(first_handler, tim3.end());
  // The start falls in the period that the set-up began, whose compare value was still 0.
  const auto seen = periods(log, pwm, started + Cycles{1}, board.now());
  ASSERT_GE(seen.size(), 140U);
  size_t at_50 = 0;
  size_t at_53 = 0;
  for (const Period& p : seen) {
    if (p.start < *first_handler) {
      EXPECT_EQ(p.high, 50 * kPilotCount);
      EXPECT_EQ(percent(p.high, kPilotPeriod), "49.50");
      ++at_50;
    } else {
      EXPECT_EQ(p.high, 53 * kPilotCount);
      ++at_53;
    }
  }
  EXPECT_GE(at_50, 20U);
  EXPECT_GE(at_53, 50U);
}

TEST(Sampling, TwoStepsPerPeriodOneEarlyInEachHalfWhileAChannelRuns) {
  Station station;
  PinLog log;
  station.board().add_observer(log);
  SampleLog samples(station, 1);
  boot(station);
  station.set_vehicle(1, VehicleState::B);
  ASSERT_TRUE(wait_for(
      station, [&] { return square_wave_on(station, 1); }, sim::cycles(2s)));
  station.board().run_for(10ms);
  const Instant from = station.board().now();
  station.board().run_for(100ms);

  // The period starts at each rising edge; place every reading in its period, in counts.
  const auto edges = log.edges(pins_of(1).pwm, PinState::High, from - kPilotPeriod);
  std::vector<int> high_part;
  std::vector<int> low_part;
  for (const Sample& s : samples.since(edges.front())) {
    const Instant start = *std::prev(std::upper_bound(edges.begin(), edges.end(), s.at));
    const int count = static_cast<int>((s.at - start) / kPilotCount);
    (count < 53 ? high_part : low_part).push_back(count);
    EXPECT_EQ(s.counts, count < 53 ? kStateBCounts : 0);
  }
  EXPECT_EQ(high_part.size(), edges.size());
  EXPECT_GE(low_part.size() + 1, edges.size());
  for (const int c : high_part) {
    EXPECT_EQ(c, 20);
  }
  for (const int c : low_part) {
    EXPECT_EQ(c, 73);
  }
}

TEST(Sampling, OnePerPeriodWhileTheCounterRunsWithoutAChannel) {
  Station station;
  SampleLog samples(station, 1);
  InterruptLog interrupts(station.board());
  boot(station);
  station.board().run_for(5ms);  // past the first sampling delay, which expires at once
  const Instant from = station.board().now();
  station.board().run_for(500ms);
  // Besides the tick's reading every 101 ms, one reading per period, each a fixed delay after
  // the period interrupt.
  const auto& tim3 = interrupts.of(InterruptLog::irq(TIM3_IRQn));
  const auto& tim7 = interrupts.of(InterruptLog::irq(TIM7_IRQn));
  size_t from_timer = 0;
  for (const Sample& s : samples.since(from)) {
    if (!entry_before(tim7, s.at, sim::cycles(5us))) {
      continue;  // the tick's
    }
    const auto period_start = entry_before(tim3, s.at, kPilotPeriod);
    ASSERT_TRUE(period_start.has_value());
    EXPECT_EQ((s.at - *period_start) / kPilotCount, 20);
    ++from_timer;
  }
  EXPECT_NEAR(static_cast<double>(from_timer), 500.0 / ms(kPilotPeriod), 1.0);
}

TEST(Sampling, TheTickSamplesEvery101msWhileGun1WaveIsOff) {
  Station station;
  SampleLog samples(station, 1);
  InterruptLog interrupts(station.board());
  sim::Board& board = station.board();
  boot(station);
  // The tick's sampling steps: the driver calls the tick makes right after its counter of
  // ticks towards the next step has started over. (A step may find the converter busy with a
  // step of the timer chain and then starts nothing, so its readings alone would miss it.)
  std::vector<Instant> tick_steps;
  board.mcu().set_call_hook([&](sim::Mcu& mcu) {
    if (mcu.current_priority() == kTickPriority && fw<unsigned char>(board, "adctempcnt") == 0 &&
        (tick_steps.empty() || tick_steps.back() != mcu.now())) {
      tick_steps.push_back(mcu.now());
    }
  });
  const auto expect_every_101_ticks = [](const std::vector<Instant>& steps, size_t least) {
    ASSERT_GE(steps.size(), least);
    for (size_t i = 1; i < steps.size(); ++i) {
      EXPECT_EQ(steps[i] - steps[i - 1], 101 * Cycles{48000});
    }
  };

  // Gun 2's wave on, gun 1's off: the tick goes on sampling.
  station.set_vehicle(2, VehicleState::B);
  ASSERT_TRUE(wait_for(
      station, [&] { return square_wave_on(station, 2); }, sim::cycles(2s)));
  tick_steps.clear();
  board.run_for(1s);
  expect_every_101_ticks(tick_steps, 9);

  // Both waves off and the counter stopped: the tick's readings are the only ones, and they
  // come every 101 ms.
  station.set_vehicle(2, VehicleState::A);
  ASSERT_TRUE(wait_for(
      station, [&] { return cp_state(station, 2) == 0; }, sim::cycles(1s)));
  board.run_for(2ms);
  const Instant from = board.now();
  const size_t tim3_before = interrupts.of(InterruptLog::irq(TIM3_IRQn)).size();
  const size_t tim7_before = interrupts.of(InterruptLog::irq(TIM7_IRQn)).size();
  tick_steps.clear();
  board.run_for(1s);
  board.mcu().set_call_hook(nullptr);
  EXPECT_EQ(interrupts.of(InterruptLog::irq(TIM3_IRQn)).size(), tim3_before);
  EXPECT_EQ(interrupts.of(InterruptLog::irq(TIM7_IRQn)).size(), tim7_before);
  std::vector<Instant> readings;
  for (const Sample& s : samples.since(from)) {
    readings.push_back(s.at);
  }
  expect_every_101_ticks(readings, 9);
  EXPECT_EQ(readings.size(), tick_steps.size());
}

// The tick's count towards its next sampling step pauses while gun 1's wave runs: it neither
// counts nor starts over, so the step after the wave comes when the 101 ticks are complete.
TEST(Sampling, TheTickCountsOnAfterGun1WaveFromWhereItPaused) {
  Record stored;
  stored.rfid_bypass = 0;  // the wave starts when the test authorizes, not at a sampling step
  Station station;
  station.board().program_flash(kParameterPage, stored.bytes());
  SampleLog samples(station, 1);
  sim::Board& board = station.board();
  boot(station);
  const auto plug_in = [&] {
    station.set_vehicle(1, VehicleState::B);
    ASSERT_TRUE(wait_for(
        station, [&] { return cp_state(station, 1) == 1; }, sim::cycles(2s)));
  };
  const auto authorize = [&] {
    record(station, 1).authentication_done = 1;
    ASSERT_TRUE(wait_for(
        station, [&] { return square_wave_on(station, 1); }, sim::cycles(10ms)));
  };
  const auto unplug = [&] {
    station.set_vehicle(1, VehicleState::A);
    ASSERT_TRUE(wait_for(
        station, [&] { return cp_state(station, 1) == 0; }, sim::cycles(2s)));
  };
  // A wave started and stopped leaves the pilot timer stopped: then only the tick samples.
  plug_in();
  authorize();
  unplug();
  board.run_for(300ms);
  plug_in();
  const size_t steps = samples.since(Instant{}).size();
  ASSERT_TRUE(wait_for(
      station, [&] { return samples.since(Instant{}).size() > steps; }, sim::cycles(200ms)));
  const Instant last_step = samples.since(Instant{}).back().at;
  board.run_for(50ms);
  const Instant started = board.now();
  authorize();
  board.run_for(300ms);
  unplug();
  const Instant stopped = board.now();
  board.run_for(2ms);  // the sampling delay started by the timer's last interrupt
  const Instant quiet = board.now();
  board.run_for(200ms);
  const auto after = samples.since(quiet);
  ASSERT_FALSE(after.empty());
  const double paused = ms(after.front().at - last_step) - ms(stopped - started);
  EXPECT_NEAR(paused, 101.0, 1.0);
}

// The count a step leaves after counting one more reading in the same window.
uint8_t counted_once_more(uint8_t count) {
  return count + 1 > 10 ? 0 : static_cast<uint8_t>(count + 1);
}

TEST(Races, ASamplingExpiryStrikingInsideTheTicksStepRunsOnlyAfterIt) {
  // Gun 1 unplugged: its wave is off, so the tick samples, and every reading counts for A.
  Station station;
  sim::Board& board = station.board();
  boot(station);
  auto& count_a = fw<uint8_t>(board, "count_A");
  std::optional<uint8_t> before;
  std::optional<uint8_t> at_expiry;
  // Right after the tick's step has started its conversion, make the sampling timer's expiry
  // fall due.
  board.mcu().set_call_hook([&](sim::Mcu& mcu) {
    if (!before && mcu.current_priority() == kTickPriority && mcu.adc().converting() &&
        fw<unsigned char>(board, "adctempcnt") == 0) {
      before = count_a;
      mcu.nvic().pend(TIM7_IRQn);
    }
  });
  board.mcu().set_interrupt_hook([&](int exception, Instant) {
    if (before && !at_expiry && exception == InterruptLog::irq(TIM7_IRQn)) {
      at_expiry = count_a;
    }
  });
  board.run_for(300ms);
  board.mcu().set_call_hook(nullptr);
  board.mcu().set_interrupt_hook(nullptr);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(at_expiry.has_value());
  // The tick's step had counted its reading before the expiry's step began.
  EXPECT_EQ(*at_expiry, counted_once_more(*before));
}

TEST(Races, APeriodInterruptStrikingInsideAPilotStartStopsTheWaveAtOnce) {
  // A slow main loop, so that its own next pass cannot make up for a missed stop in time.
  sim::StationSettings settings;
  settings.board.mcu.main_loop_pass = sim::cycles(3ms);
  Station station(settings);
  PinLog log;
  station.board().add_observer(log);
  sim::Board& board = station.board();
  boot(station);
  std::optional<Instant> struck;
  // When the main loop has just switched gun 1's channel on, its charge is stopped (as a tag
  // would) and a period interrupt falls due.
  board.mcu().set_call_hook([&](sim::Mcu& mcu) {
    if (!struck && mcu.current_priority() == sim::kThreadPriority &&
        mcu.tim3().channel_enabled(0) && fw<uint8_t>(board, "pwm_start_stop") == 0) {
      struck = mcu.now();
      record(station, 1).charging_stop = 1;
      mcu.tim3().generate_update(mcu.now());
    }
  });
  station.set_vehicle(1, VehicleState::B);
  ASSERT_TRUE(board.run_until([&] { return struck.has_value(); }, sim::cycles(2s)));
  board.run_for(10us);
  board.mcu().set_call_hook(nullptr);
  // The handler found the wave running and stopped it before it could go low once.
  EXPECT_EQ(fw<uint8_t>(board, "pwm_start_stop"), 0);
  EXPECT_FALSE(board.mcu().tim3().channel_enabled(0));
  board.run_for(5ms);
  EXPECT_TRUE(log.edges(pins_of(1).pwm, PinState::Low, *struck + Cycles{1}).empty());
  EXPECT_EQ(board.pin(pins_of(1).pwm), PinState::High);
}

}  // namespace
