// The station watcher on both chips reports only what the firmware has done. A watchdog reset
// keeps the RAM: on the shipped image the last run's pilot states stay in memory until the
// reset handler has copied the initial data, and the watcher must not report them as adopted
// (the simulated chip restores its memory at the reset itself); after a power-on it holds zeros,
// which read as state A.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "event_log.h"
#include "station.h"
#include "station_watcher.h"

namespace {

using namespace std::chrono_literals;

enum class ChipKind { Simulated, Emulated };

class WatcherOnBothChips : public ::testing::TestWithParam<ChipKind> {
 protected:
  static sim::StationSettings settings() {
    sim::StationSettings s;
    if (GetParam() == ChipKind::Emulated) {
      s.board.chip_image = EVSE_CHIP_IMAGE;
    }
    return s;
  }
  sim::Station station_{settings()};
  sim::Board& board_ = station_.board();
  std::ostringstream out_;
  evse::EventLog log_{out_, evse::EventLog::Format::None};
  evse::StationWatcher watcher_{board_, log_};
};

constexpr int kStateB = 1, kNone = -1;

std::string chip_name(const ::testing::TestParamInfo<ChipKind>& chip) {
  return chip.param == ChipKind::Simulated ? "SimulatedChip" : "EmulatedChip";
}

TEST_P(WatcherOnBothChips, AdoptsNothingFromAWatchdogResetUntilTheStartUpHasRun) {
  board_.set_watch([this] { watcher_.poll(board_.now()); });
  station_.set_vehicle(1, sim::VehicleState::B);
  board_.power_on();
  watcher_.poll(board_.now());  // a tool may look at any instant
  EXPECT_FALSE(watcher_.state(1).has_value()) << "before the reset handler has run";
  board_.run_for(2s);
  ASSERT_EQ(watcher_.state(1).value_or(kNone), kStateB);
  board_.stall_watchdog_refresh(sim::cycles(2s));
  ASSERT_TRUE(board_.run_until([this] { return board_.watchdog_resets() == 1; }, sim::cycles(1s)));
  watcher_.poll(board_.now());
  EXPECT_FALSE(watcher_.state(1).has_value()) << "right after the watchdog reset";
  board_.run_for(300ms);  // the start-up classifies the pilot again
  EXPECT_EQ(watcher_.state(1).value_or(kNone), kStateB);
  board_.set_watch(nullptr);
  // The log too: B adopted once per run, nothing from the memory the power-on or the reset left.
  log_.flush_all();
  std::vector<std::string> states;
  for (const evse::Event& e : log_.printed()) {
    if (e.source == "gun1" && e.text.starts_with("state")) {
      states.push_back(e.text);
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"state B", "state B"}));
}

INSTANTIATE_TEST_SUITE_P(Chips, WatcherOnBothChips,
                         ::testing::Values(ChipKind::Simulated, ChipKind::Emulated), chip_name);

}  // namespace
