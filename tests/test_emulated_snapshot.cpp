// Snapshots of the emulated chip: a chip put back to a snapshot runs on exactly as it did from
// that moment (the same pins at the same instants, the same serial bytes, RAM, registers, time
// and counters), and a snapshot that leaves out any one model's state does not.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emu/snapshot.h"
#include "image_station.h"
#include "trace.h"

namespace {

using namespace std::chrono_literals;
using sim::Instant;
using sim::VehicleState;

// What a stretch of the run showed, and where it left the chip.
struct Stretch {
  std::vector<std::string> trace;
  std::string sent;
  emu::Snapshot end;
};

class EmulatedSnapshot : public ::testing::Test {
 protected:
  EmulatedSnapshot() : station_(test::image_station_settings()), soc_(chip().soc()) {
    station_.board().add_observer(trace_);
  }
  ~EmulatedSnapshot() override { station_.board().remove_observer(trace_); }

  sim::EmulatedChip& chip() { return test::emulated_chip(station_.board()); }
  sim::Board& board() { return station_.board(); }
  void run_for(std::chrono::microseconds d) { board().run_until(board().now() + sim::cycles(d)); }

  // The world's side of a snapshot: the vehicles (the inputs are pins of the chip).
  struct World {
    VehicleState gun1, gun2;
  };
  World world() const { return {station_.vehicle(1), station_.vehicle(2)}; }
  void put_back(const World& w) {
    station_.set_vehicle(1, w.gun1);
    station_.set_vehicle(2, w.gun2);
  }

  // B: the start-up goes on (or the station idles), a vehicle plugs in and asks for energy,
  // frames on the serial line (one with a line error), a stop press and its release; enough to
  // store the record and to move every model the image uses.
  Stretch run_b() {
    const size_t lines = trace_.lines().size();
    const size_t sent = board().sent().size();
    run_for(100ms);
    station_.set_vehicle(1, VehicleState::B);
    board().send("*11#");
    run_for(60ms);
    station_.set_vehicle(1, VehicleState::C);
    station_.set_vehicle(2, VehicleState::B);
    board().inject_serial_error(sim::SerialError::Framing);
    board().send("*3ABCDEFGHIJKL#*21#");
    run_for(80ms);
    station_.press_stop(2, true);
    run_for(120ms);
    station_.press_stop(2, false);
    station_.set_vehicle(1, VehicleState::A);
    run_for(40ms);
    Stretch s;
    s.trace.assign(trace_.lines().begin() + static_cast<std::ptrdiff_t>(lines),
                   trace_.lines().end());
    for (size_t i = sent; i < board().sent().size(); ++i) {
      s.sent.push_back(static_cast<char>(board().sent()[i].byte));
    }
    s.end = soc_.snapshot();
    return s;
  }

  sim::Station station_;
  emu::Soc& soc_;
  sim::TraceRecorder trace_;
};

// A at two moments: just powered (start-up and the record's first store still to come), and in
// the boot window after the banner, with a vehicle on gun 2.
TEST_F(EmulatedSnapshot, RestoredChipRunsOnExactlyAsBefore) {
  for (const bool at_power_on : {true, false}) {
    SCOPED_TRACE(at_power_on ? "snapshot at power-on" : "snapshot after the banner");
    board().power_off();
    board().power_on();
    put_back({VehicleState::A, VehicleState::A});
    if (!at_power_on) {
      station_.set_vehicle(2, VehicleState::C);
      run_for(150ms);
    }
    const emu::Snapshot a = soc_.snapshot();
    const World world_a = world();
    const Stretch first = run_b();
    ASSERT_FALSE(first.end == a);
    ASSERT_GT(first.trace.size(), 50U);
    ASSERT_NE(first.sent.find("GFD detection enabled"), std::string::npos);

    soc_.restore(a);
    put_back(world_a);
    EXPECT_TRUE(soc_.snapshot() == a);
    EXPECT_EQ(board().now(), a.chip.now_);
    const Stretch again = run_b();
    EXPECT_EQ(again.trace, first.trace);
    EXPECT_EQ(again.sent, first.sent);
    EXPECT_TRUE(again.end.ram == first.end.ram);
    EXPECT_TRUE(again.end.core == first.end.core);
    EXPECT_EQ(again.end.chip.now_, first.end.chip.now_);
    EXPECT_EQ(again.end.chip.instructions_, first.end.chip.instructions_);
    EXPECT_TRUE(again.end.models == first.end.models);
    EXPECT_TRUE(again.end == first.end);
  }
}

// Code the core ran since the snapshot (here a probe's patch of the tick handler) is put back, and
// what the engine translated of the patch is dropped: the replay runs the image's code again.
TEST_F(EmulatedSnapshot, RestoreBringsBackTheCodeTheCoreRan) {
  board().power_on();
  run_for(100ms);
  const emu::Snapshot a = soc_.snapshot();
  const World world_a = world();
  const Stretch first = run_b();
  soc_.restore(a);
  const auto flash = soc_.flash();
  uint32_t tick_handler = 0;
  std::memcpy(&tick_handler, flash.data() + 4 * 15, 4);
  const std::array<uint8_t, 2> undefined{0x00, 0xDE};  // UDF #0
  soc_.program_flash_with_probe(tick_handler & ~1U, undefined);
  run_for(5ms);
  ASSERT_FALSE(soc_.faults().empty());  // the patched handler ran
  soc_.restore(a);
  put_back(world_a);
  const Stretch again = run_b();
  EXPECT_TRUE(soc_.faults().empty());
  EXPECT_EQ(again.trace, first.trace);
  EXPECT_TRUE(again.end == first.end);
}

// A restore that leaves one model out leaves it as the chip had it before (here: just powered, as
// a chip that was reset between two restores); the replay then differs from the first run of B,
// so every model's state is needed and the comparison sees each one.
TEST_F(EmulatedSnapshot, LeavingOutAnyModelChangesTheReplay) {
  using Models = emu::ModelStates;
  struct Case {
    const char* model;
    std::function<void(Models&, const Models&)> leave_out;  // (restored, as the chip had it)
  };
  const auto port = [](size_t p) {
    return [p](Models& m, const Models& kept) { m.ports[p] = kept.ports[p]; };
  };
  const std::vector<Case> cases = {
      {"RCC", [](Models& m, const Models& l) { m.rcc = l.rcc; }},
      {"PWR", [](Models& m, const Models& l) { m.pwr = l.pwr; }},
      {"SCS", [](Models& m, const Models& l) { m.scs = l.scs; }},
      {"FLASH", [](Models& m, const Models& l) { m.flash = l.flash; }},
      {"GPIOA", port(0)},
      {"GPIOB", port(1)},
      {"GPIOC", port(2)},
      {"GPIOD", port(3)},
      {"TIM3", [](Models& m, const Models& l) { m.tim3 = l.tim3; }},
      {"TIM6", [](Models& m, const Models& l) { m.tim6 = l.tim6; }},
      {"TIM7", [](Models& m, const Models& l) { m.tim7 = l.tim7; }},
      {"DMA", [](Models& m, const Models& l) { m.dma = l.dma; }},
      {"DMAMUX", [](Models& m, const Models& l) { m.dmamux = l.dmamux; }},
      {"ADC", [](Models& m, const Models& l) { m.adc = l.adc; }},
      {"USART1", [](Models& m, const Models& l) { m.usart1 = l.usart1; }},
      {"IWDG", [](Models& m, const Models& l) { m.iwdg = l.iwdg; }},
  };
  board().power_on();
  const emu::Snapshot powered = soc_.snapshot();
  // Mid-life, where every model the image uses is in use.
  station_.set_vehicle(2, VehicleState::C);
  run_for(150ms);
  const emu::Snapshot a = soc_.snapshot();
  const World world_a = world();
  const Stretch first = run_b();
  std::vector<std::string> unchanged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    emu::Snapshot planted = a;
    c.leave_out(planted.models, powered.models);
    if (planted == a) {
      unchanged.push_back(c.model);  // the image left it as reset: leaving it out cannot show
      continue;
    }
    soc_.restore(planted);
    put_back(world_a);
    const Stretch again = run_b();
    EXPECT_FALSE(again.trace == first.trace && again.sent == first.sent && again.end == first.end);
  }
  // The image never writes the power controller (it runs in range 1, the reset value).
  EXPECT_EQ(unchanged, std::vector<std::string>{"PWR"});
  // The same replay with nothing left out is exact (the planted runs changed nothing lasting).
  soc_.restore(a);
  put_back(world_a);
  EXPECT_TRUE(run_b().end == first.end);
}

}  // namespace
