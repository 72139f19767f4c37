// The emulated chip's shortcuts change nothing the board can see: the idle skip and taking
// events inside the emulator give the same pins with the same instants, the same serial bytes,
// the same RAM and the same end time as running every instruction and restarting the emulator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/soc.h"
#include "emulated_chip.h"
#include "station.h"
#include "trace.h"

namespace {

using namespace std::chrono_literals;
using sim::Instant;
using sim::VehicleState;

constexpr uint32_t kRamBase = 0x20000000U;
constexpr size_t kRamSize = 36 * 1024;

struct Outcome {
  std::vector<std::string> trace;
  std::vector<uint8_t> ram;
  Instant end{};
  uint64_t skipped_passes = 0;
  bool both_charging = false;
  bool gun1_stopped = false;
};

std::vector<uint8_t> ram_of(const emu::Soc& soc) {
  std::vector<uint8_t> ram(kRamSize);
  std::memcpy(ram.data(), soc.ram_at(kRamBase), kRamSize);
  return ram;
}

Instant at(std::chrono::microseconds t) {
  return Instant{sim::cycles(t)};
}

// Boot, both guns charging, a command on the serial line, a stop press: every action at a fixed
// instant, so that the two runs get exactly the same world.
Outcome station_run(bool idle_skip) {
  sim::StationSettings settings;
  settings.board.chip_image = EVSE_CHIP_IMAGE;
  settings.board.mcu.idle_skip = idle_skip;
  sim::Station station(settings);
  sim::TraceRecorder trace;
  station.board().add_observer(trace);
  sim::Board& board = station.board();
  board.power_on();
  board.run_until(at(200ms));
  // Close the boot window as its timer would later.
  *static_cast<uint8_t*>(board.chip().symbol("ui8fivesectimeout")) = 1;
  station.set_vehicle(1, VehicleState::B);
  station.set_vehicle(2, VehicleState::B);
  board.run_until(at(500ms));
  station.set_vehicle(1, VehicleState::C);
  station.set_vehicle(2, VehicleState::C);
  board.run_until(at(700ms));
  Outcome run;
  run.both_charging = station.relay_closed(1) && station.relay_closed(2);
  board.send("*72#");
  board.run_until(at(800ms));
  station.press_stop(1, true);
  board.run_until(at(900ms));
  station.press_stop(1, false);
  board.run_until(at(1100ms));
  run.gun1_stopped = !station.relay_closed(1) && station.relay_closed(2);
  const auto& soc = dynamic_cast<sim::EmulatedChip&>(board.chip()).soc();
  run.trace = trace.lines();
  run.ram = ram_of(soc);
  run.end = soc.now();
  run.skipped_passes = soc.skipped_passes();
  return run;
}

TEST(EmulatedChipExactness, IdleSkipLeavesTheStationsTraceUnchanged) {
  const Outcome skipped = station_run(true);
  ASSERT_TRUE(skipped.both_charging);
  EXPECT_TRUE(skipped.gun1_stopped);
  EXPECT_GT(skipped.skipped_passes, 10'000U);
  const Outcome full = station_run(false);
  EXPECT_EQ(full.skipped_passes, 0U);
  EXPECT_EQ(skipped.trace, full.trace);
  EXPECT_GT(skipped.trace.size(), 1000U);
  EXPECT_TRUE(skipped.ram == full.ram);
  EXPECT_EQ(skipped.end, full.end);
}

// The chip alone, without the board: start-up, serial bytes, the stop buttons and a changing
// converter input, run with events taken inside the block hook and with a restart for each.
Outcome chip_run(bool events_in_hook, bool idle_skip) {
  emu::SocSettings settings;
  settings.events_in_hook = events_in_hook;
  settings.idle_skip = idle_skip;
  sim::TraceRecorder trace;
  emu::Soc soc(emu::Soc::flash_from_elf(EVSE_CHIP_IMAGE), settings, trace);
  soc.set_analog_input([](int channel, Instant t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(sim::Cycles{t.time_since_epoch()});
    return static_cast<uint16_t>(1000 + 300 * channel + (ms.count() / 50 % 2) * 2000);
  });
  soc.set_powered(true);
  soc.run_until(at(150ms));
  const std::string command = "*0#";
  soc.serial_input(std::span(reinterpret_cast<const uint8_t*>(command.data()), command.size()));
  soc.run_until(at(250ms));
  soc.set_input(sim::PinId{sim::Port::D, 1}, true);
  soc.run_until(at(320ms));
  soc.set_input(sim::PinId{sim::Port::D, 1}, false);
  soc.run_until(at(400ms));
  Outcome run;
  run.trace = trace.lines();
  run.ram = ram_of(soc);
  run.end = soc.now();
  run.skipped_passes = soc.skipped_passes();
  EXPECT_TRUE(soc.violations().empty());
  return run;
}

TEST(EmulatedChipExactness, EventsInsideTheEmulatorMatchARestartForEach) {
  for (const bool idle_skip : {true, false}) {
    SCOPED_TRACE(idle_skip ? "with the idle skip" : "without the idle skip");
    const Outcome in_hook = chip_run(true, idle_skip);
    const Outcome restarted = chip_run(false, idle_skip);
    EXPECT_GT(in_hook.trace.size(), 50U);
    EXPECT_EQ(in_hook.trace, restarted.trace);
    EXPECT_TRUE(in_hook.ram == restarted.ram);
    EXPECT_EQ(in_hook.end, restarted.end);
  }
}

// The main loop's refreshes (its pass boundaries) between two instants of a run without the skip.
std::vector<Instant> refreshes_between(Instant from, Instant until) {
  emu::SocSettings settings;
  settings.idle_skip = false;
  sim::McuObserver quiet;
  emu::Soc soc(emu::Soc::flash_from_elf(EVSE_CHIP_IMAGE), settings, quiet);
  std::vector<Instant> refreshes;
  uint64_t passes = 0;
  soc.set_watch([&] {
    if (soc.passes() != passes) {
      passes = soc.passes();
      if (soc.now() >= from) {
        refreshes.push_back(soc.now());
      }
    }
  });
  soc.set_powered(true);
  soc.run_until(until);
  return refreshes;
}

// A main loop whose refreshes stop from an instant ahead (here in the middle of an idle stretch)
// is reset by the watchdog at the same instant with and without the skip: the skip does not jump
// over the first lost refresh, nor land on it. A pass can be a few cycles long, so the stall
// starts in turn a cycle before, at and a cycle after one of the refreshes, whatever the image's
// code makes the pass.
TEST(EmulatedChipExactness, ARefreshStallAheadResetsAtTheSameInstantWithTheSkip) {
  const auto refreshes = refreshes_between(at(300'123us), at(300'200us));
  ASSERT_GE(refreshes.size(), 2U);
  const Instant refresh = refreshes[1];
  for (const sim::Cycles offset : {sim::Cycles{-1}, sim::Cycles{0}, sim::Cycles{1}}) {
    SCOPED_TRACE("stall from a refresh " + std::to_string(offset.count()));
    std::vector<std::string> traces[2];
    for (const bool idle_skip : {true, false}) {
      emu::SocSettings settings;
      settings.idle_skip = idle_skip;
      sim::TraceRecorder trace;
      emu::Soc soc(emu::Soc::flash_from_elf(EVSE_CHIP_IMAGE), settings, trace);
      soc.set_powered(true);
      soc.stall_watchdog_refresh(refresh + offset, at(2s));
      soc.run_until(at(1200ms));
      EXPECT_EQ(soc.watchdog_resets(), 1);
      traces[idle_skip ? 0 : 1] = trace.lines();
    }
    EXPECT_EQ(traces[0], traces[1]);
  }
}

// A failure on the board side during an event the chip takes inside the emulator (here: an
// observer of the square wave's edges) leaves the run as an exception, and the chip runs on.
class FailingObserver final : public sim::McuObserver {
 public:
  void pin_changed(sim::PinId pin, sim::PinState, Instant) override {
    if (armed && pin == sim::PinId{sim::Port::A, 6} && ++edges == 5) {
      throw std::runtime_error("observer failed");
    }
  }
  bool armed = false;
  int edges = 0;
};

TEST(EmulatedChipExactness, AFailureDuringAnEventLeavesTheRunAsAnException) {
  sim::StationSettings settings;
  settings.board.chip_image = EVSE_CHIP_IMAGE;
  sim::Station station(settings);
  FailingObserver failing;
  station.board().add_observer(failing);
  sim::Board& board = station.board();
  board.power_on();
  board.run_until(at(200ms));
  *static_cast<uint8_t*>(board.chip().symbol("ui8fivesectimeout")) = 1;
  station.set_vehicle(1, VehicleState::B);
  failing.armed = true;
  EXPECT_THROW(board.run_until(at(600ms)), std::runtime_error);
  EXPECT_LT(board.now(), at(600ms));
  const int edges = failing.edges;
  board.run_until(at(700ms));
  EXPECT_GT(failing.edges, edges + 100);  // the square wave goes on
}

}  // namespace
