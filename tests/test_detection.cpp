// Control-pilot state detection: how readings are counted into states, step by step on the
// firmware's own sampling step, and how fast a new state is adopted on the running station.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "station_support.h"

namespace {

using namespace test;

constexpr uint8_t kA = 0;
constexpr uint8_t kB = 1;
constexpr uint8_t kC = 2;
constexpr uint8_t kD = 3;
constexpr uint8_t kUnclassified = 10;
constexpr uint16_t kNoReading = 0;  // below the floor: leaves everything as it is

// The charging standard's ranges of A to D (11.40-12.60 V, 8.36-9.56 V, 5.48-6.49 V, 2.62-3.25 V)
// in counts (1650 + volts x 500/3), widened by what an uncalibrated converter may add: 16 counts
// and 1 % of gain either way, and a count of rounding. So A's lowest reads 3550 x 0.99 - 17.
constexpr std::array<std::pair<int, int>, 4> kStandardCounts{
    {{3497, 3805}, {2995, 3293}, {2520, 2776}, {2048, 2231}}};

// The sampling step run directly on readings written where the converter's DMA puts them. No
// time passes between steps, so nothing else touches the counters meanwhile.
class Detection : public ::testing::Test {
 protected:
  void start(const Record& stored = Record{}) {
    board_.program_flash(kParameterPage, stored.bytes());
    board_.power_on();
    board_.run_for(1ms);
    ASSERT_TRUE(
        board_.run_until([&] { return fw<uint8_t>(board_, "adc_init") == 1; }, sim::cycles(1s)));
    // Leave no interrupt due, so none runs inside the steps below.
    while (board_.mcu().nvic().next_to_take(sim::kThreadPriority)) {
      board_.run_for(1us);
    }
    for (const char* name : {"count_A", "count_B", "count_C", "count_D", "count_A_2", "count_B_2",
                             "count_C_2", "count_D_2"}) {
      fw<uint8_t>(board_, name) = 0;
    }
    state(1) = kUnclassified;
    state(2) = kUnclassified;
  }

  void step(uint16_t gun1, uint16_t gun2) {
    auto& dma = fw<std::array<uint32_t, 2>>(board_, "adc1_dat");
    dma = {gun1, gun2};
    call_firmware(board_, "_Z9adc_checkv");
  }
  void step_gun(int gun, uint16_t reading) {
    step(gun == 1 ? reading : kNoReading, gun == 2 ? reading : kNoReading);
  }

  uint8_t& state(int gun) {
    return fw<uint8_t>(board_, gun == 1 ? "CURRENT_STATE" : "CURRENT_STATE_1");
  }
  // Counters of windows A to D.
  std::array<uint8_t, 4> counts(int gun) {
    const std::array<const char*, 4> one{"count_A", "count_B", "count_C", "count_D"};
    const std::array<const char*, 4> two{"count_A_2", "count_B_2", "count_C_2", "count_D_2"};
    std::array<uint8_t, 4> out{};
    for (size_t i = 0; i < 4; ++i) {
      out[i] = fw<uint8_t>(board_, (gun == 1 ? one : two)[i]);
    }
    return out;
  }

  sim::Board board_;
};

TEST_F(Detection, TheEleventhReadingInAWindowSetsTheStateAndEveryEleventhConfirmsIt) {
  start();
  for (const int gun : {1, 2}) {
    SCOPED_TRACE("gun " + std::to_string(gun));
    for (uint8_t n = 1; n <= 22; ++n) {
      step_gun(gun, 3150);
      const uint8_t expected = n % 11;
      EXPECT_EQ(counts(gun)[kB], expected) << "reading " << int{n};
      // Cleared after the 11th, so that the 22nd shows that the state is written again.
      const bool adopted = n == 11 || n == 22;
      EXPECT_EQ(state(gun), adopted ? kB : kUnclassified) << "reading " << int{n};
      state(gun) = kUnclassified;
    }
  }
}

TEST_F(Detection, ReadingsBelowTheFloorOf1000AreNotClassifiedEvenInsideAWindow) {
  Record stored;
  stored.levels = {3650, 3150, 2710, 1000};  // window D reaches down to 920 on both guns
  start(stored);
  for (int i = 0; i < 20; ++i) {
    step(999, 999);
  }
  EXPECT_EQ(counts(1), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(counts(2), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(state(1), kUnclassified);
  step(1000, 1000);
  EXPECT_EQ(counts(1)[kD], 1);
  EXPECT_EQ(counts(2)[kD], 1);
}

// One window of one gun with the margin it must have.
struct Margin {
  int gun;
  uint8_t window;
  int margin;
};

class Margins : public Detection, public ::testing::WithParamInterface<Margin> {};

TEST_P(Margins, BoundsAreInclusiveAndOneCountFurtherIsOutside) {
  const Margin& m = GetParam();
  start();
  const int level = std::array<int, 4>{3650, 3150, 2710, 2100}[m.window];
  for (const int reading : {level - m.margin, level + m.margin}) {
    step_gun(m.gun, static_cast<uint16_t>(reading));
    EXPECT_EQ(counts(m.gun)[m.window], 1) << reading;
    step_gun(m.gun, 1500);  // outside every window: changes nothing
    EXPECT_EQ(counts(m.gun)[m.window], 1) << reading;
    fw<uint8_t>(board_, "count_A") = 0;
    fw<uint8_t>(board_, "count_A_2") = 0;
    for (auto* name : {"count_B", "count_C", "count_D", "count_B_2", "count_C_2", "count_D_2"}) {
      fw<uint8_t>(board_, name) = 0;
    }
  }
  // One count further the window ends: the reading counts only where the standard's range of
  // the same state still holds it.
  for (const int reading : {level - m.margin - 1, level + m.margin + 1}) {
    step_gun(m.gun, static_cast<uint16_t>(reading));
    std::array<uint8_t, 4> expected{};
    const auto range = kStandardCounts[m.window];
    expected[m.window] = reading >= range.first && reading <= range.second ? 1 : 0;
    EXPECT_EQ(counts(m.gun), expected) << reading;
    for (const char* name : {"count_A", "count_B", "count_C", "count_D", "count_A_2", "count_B_2",
                             "count_C_2", "count_D_2"}) {
      fw<uint8_t>(board_, name) = 0;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachWindow, Margins,
                         ::testing::Values(Margin{1, kA, 100}, Margin{1, kB, 100},
                                           Margin{1, kC, 100}, Margin{1, kD, 80},
                                           Margin{2, kA, 100}, Margin{2, kB, 80}, Margin{2, kC, 80},
                                           Margin{2, kD, 80}),
                         [](const ::testing::TestParamInfo<Margin>& param) {
                           return "Gun" + std::to_string(param.param.gun) + "Window" +
                                  std::string(1, static_cast<char>('A' + param.param.window));
                         });

// The guns' margins differ where no range covers both windows: above C's (B's range now holds
// both B windows, so B + 95 counts as B on both guns).
TEST_F(Detection, Gun1CountsCPlus90AsCWhereGun2CountsNothing) {
  start();
  step(2710 + 90, 2710 + 90);  // above C's range too (6.49 V reads at most 2776)
  EXPECT_EQ(counts(1), (std::array<uint8_t, 4>{0, 0, 1, 0}));
  EXPECT_EQ(counts(2), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  step(3150 + 95, 3150 + 95);
  EXPECT_EQ(counts(1), (std::array<uint8_t, 4>{0, 1, 0, 0}));
  EXPECT_EQ(counts(2), (std::array<uint8_t, 4>{0, 1, 0, 0}));
}

// The windows are narrower than the standard's ranges. A reading in no window but inside the
// range of a state counts for that state, on both guns: each edge of every range (and the counts
// one outside it, which keep everything as it is unless a window holds them).
TEST_F(Detection, AReadingInNoWindowCountsForTheStateWhoseStandardRangeHoldsIt) {
  start();
  for (uint8_t s = kA; s <= kD; ++s) {
    const auto [lowest, highest] = kStandardCounts[s];
    for (const int reading : {lowest, highest}) {
      for (int i = 0; i < 11; ++i) {
        step(static_cast<uint16_t>(reading), static_cast<uint16_t>(reading));
      }
      EXPECT_EQ(state(1), s) << reading;
      EXPECT_EQ(state(2), s) << reading;
    }
  }
  // Outside every window and every range as widened for the converter's error (16 counts and 1 %
  // either way): 10.5 V (between B and A), 6.9 V on gun 2 (between C and B; gun 1's C window
  // reaches 2810), 4.5 V (between D and C).
  for (const auto& [reading, gun] : {std::pair{3400, 2}, std::pair{2800, 2}, std::pair{2400, 1}}) {
    step_gun(gun, 3650);
    step_gun(gun, 3150);
    step_gun(gun, static_cast<uint16_t>(reading));
    EXPECT_EQ(counts(gun), (std::array<uint8_t, 4>{0, 1, 0, 0})) << reading;
  }
}

TEST_F(Detection, AReadingOutsideEveryWindowDoesNotRestartTheRun) {
  start();
  for (int i = 0; i < 10; ++i) {
    step_gun(1, 3150);
  }
  step_gun(1, 2950);  // between B and C
  EXPECT_EQ(counts(1)[kB], 10);
  EXPECT_EQ(state(1), kUnclassified);
  step_gun(1, 3150);
  EXPECT_EQ(state(1), kB);
}

TEST_F(Detection, AReadingInAnotherWindowRestartsTheRun) {
  start();
  for (int i = 0; i < 10; ++i) {
    step_gun(2, 3150);
  }
  step_gun(2, 2710);
  EXPECT_EQ(counts(2), (std::array<uint8_t, 4>{0, 0, 1, 0}));
  EXPECT_EQ(state(2), kUnclassified);
}

// Only a pilot lost for good builds a run towards a pilot fault: at 0 V (1400 to 1900 counts, a
// short to earth) or below the floor (-12 V on both halves). A reading anywhere in the standard's
// ranges for A to D, each followed by the wave's low half, never does on either gun; nor does a
// reading between the windows.
TEST_F(Detection, OnlyAPilotAtZeroOrMinusTwelveVoltsBuildsAFaultRun) {
  start();
  auto& run1 = fw<volatile uint16_t>(board_, "cp_fault_readings");
  auto& run2 = fw<volatile uint16_t>(board_, "cp_fault_readings_1");
  const auto counts_of = [](double volts) {
    return static_cast<uint16_t>(std::lround(1650.0 + volts * 500.0 / 3.0));
  };
  uint16_t longest = 0;
  for (const auto& [lowest, highest] : std::array<std::pair<double, double>, 4>{
           {{11.40, 12.60}, {8.36, 9.56}, {5.48, 6.49}, {2.62, 3.25}}}) {
    for (uint16_t c = counts_of(lowest); c <= counts_of(highest); ++c) {
      step(c, c);
      step(kNoReading, kNoReading);
      longest = std::max({longest, static_cast<uint16_t>(run1), static_cast<uint16_t>(run2)});
    }
  }
  EXPECT_EQ(longest, 1);

  struct Case {
    uint16_t reading;
    bool counts;
  };
  for (const Case c :
       {Case{1650, true}, Case{1400, true}, Case{1900, true}, Case{0, true}, Case{999, true},
        Case{1399, false}, Case{1901, false}, Case{2950, false}, Case{1000, false}}) {
    step(3150, 3150);  // ends any run
    for (int i = 0; i < 3; ++i) {
      step(c.reading, c.reading);
    }
    EXPECT_EQ(run1, c.counts ? 3 : 0) << c.reading;
    EXPECT_EQ(run2, c.counts ? 3 : 0) << c.reading;
  }
}

TEST_F(Detection, StateDFrom2100WithinItsMarginOnBothGuns) {
  start();
  for (int i = 0; i < 11; ++i) {
    step(static_cast<uint16_t>(2100 - 80 + 16 * i), static_cast<uint16_t>(2100 + 80 - 16 * i));
  }
  EXPECT_EQ(state(1), kD);
  EXPECT_EQ(state(2), kD);
}

// Levels set so that two windows overlap; a reading in both counts for the earlier of A, B, C, D.
struct Overlap {
  const char* name;
  std::array<uint16_t, 4> levels;
  uint16_t reading;
  uint8_t wins;
};

class Overlaps : public Detection, public ::testing::WithParamInterface<Overlap> {};

TEST_P(Overlaps, TheFirstWindowInTheOrderABCDWins) {
  const Overlap& o = GetParam();
  Record stored;
  stored.levels = o.levels;
  start(stored);
  for (int i = 0; i < 11; ++i) {
    step(o.reading, o.reading);
  }
  EXPECT_EQ(state(1), o.wins);
  EXPECT_EQ(state(2), o.wins);
}

INSTANTIATE_TEST_SUITE_P(Levels, Overlaps,
                         ::testing::Values(Overlap{"AOverB", {3650, 3600, 2710, 2100}, 3625, kA},
                                           Overlap{"BOverC", {3650, 3150, 3100, 2100}, 3125, kB},
                                           Overlap{"COverD", {3650, 3150, 2710, 2660}, 2685, kC},
                                           Overlap{"AOverD", {2100, 3150, 2710, 2100}, 2100, kA}),
                         [](const ::testing::TestParamInfo<Overlap>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(Detection, NothingHappensBeforeStartUpEnablesClassification) {
  start();
  fw<uint8_t>(board_, "adc_init") = 0;
  while (board_.mcu().adc().converting()) {
    board_.run_for(1us);
  }
  for (int i = 0; i < 11; ++i) {
    step(3150, 3150);
  }
  EXPECT_FALSE(board_.mcu().adc().converting());
  EXPECT_EQ(counts(1), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(state(1), kUnclassified);
}

// On the running station: a change of the pilot is adopted after 11 counted readings, which take
// about 11 periods while the timer runs and 11 to 12 tick intervals of 101 ms once it has stopped.
TEST(Adoption, ElevenPeriodsWithTheWaveOnElevenTickSamplesWithEverythingOff) {
  Station station;
  boot(station);
  station.set_vehicle(1, VehicleState::B);
  const Instant plugged = station.board().now();
  ASSERT_TRUE(wait_for(
      station, [&] { return cp_state(station, 1) == kB; }, sim::cycles(2s)));
  const double counter_running = ms(station.board().now() - plugged);
  EXPECT_GT(counter_running, 10.0 * ms(kPilotPeriod));
  EXPECT_LT(counter_running, 12.0 * ms(kPilotPeriod));

  station.board().run_for(50ms);
  station.set_vehicle(1, VehicleState::C);
  const Instant requested = station.board().now();
  ASSERT_TRUE(wait_for(
      station, [&] { return cp_state(station, 1) == kC; }, sim::cycles(2s)));
  const double wave_on = ms(station.board().now() - requested);
  EXPECT_GT(wave_on, 10.0 * ms(kPilotPeriod));
  EXPECT_LT(wave_on, 12.0 * ms(kPilotPeriod));

  // Unplugged: the wave stops, the counter with it; the next change needs 11 tick samples.
  station.set_vehicle(1, VehicleState::A);
  ASSERT_TRUE(wait_for(
      station, [&] { return cp_state(station, 1) == kA; }, sim::cycles(2s)));
  station.board().run_for(300ms);
  station.set_vehicle(1, VehicleState::B);
  const Instant replugged = station.board().now();
  ASSERT_TRUE(wait_for(
      station, [&] { return cp_state(station, 1) == kB; }, sim::cycles(3s)));
  const double wave_off = ms(station.board().now() - replugged);
  // Each step classifies the conversion the step before it started: 12 steps in the worst case.
  EXPECT_GT(wave_off, 11.0 * 101.0);
  EXPECT_LE(wave_off, 12.0 * 101.0);
}

}  // namespace
