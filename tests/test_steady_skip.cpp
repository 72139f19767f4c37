// The steady-state skip jumps over whole repeats of the chip's state. A run with it must print the
// same log, write the same waveform and end in the same state (memory, registers, ticks, time,
// interrupts taken) as a run that simulates every repeat; inputs that fall anywhere in a repeat
// must still act at their own instant; and where a repeat cannot be proved, nothing is skipped.
// The same table runs the shipped image on the emulated chip both ways.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emu/snapshot.h"
#include "emu/steady_state.h"
#include "emulated_chip.h"
#include "event_log.h"
#include "scenario.h"
#include "scenario_runner.h"
#include "station.h"
#include "vcd_writer.h"

namespace {

using sim::Cycles;
using sim::Instant;

struct Outcome {
  std::string text;
  std::string vcd;
  std::vector<std::string> failures;
  std::vector<std::byte> memory;
  std::vector<std::byte> registers;
  std::vector<uint8_t> parameter_pages;
  uint32_t ticks = 0;
  Instant now{};
  uint64_t interrupts = 0;
  int resets = 0;
  Cycles jumped{};
  std::optional<emu::Snapshot> image_end;  // the emulated chip as it ended
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Runs `source` as `evse-sim run` does (text log, or a waveform too), then reads the chip.
// On the emulated chip: its RAM, core registers and counters, and the whole chip to compare.
void read_emulated_chip(sim::Station& station, Outcome& out) {
  auto& chip = dynamic_cast<sim::EmulatedChip&>(station.board().chip());
  emu::Soc& soc = chip.soc();
  emu::Snapshot end = soc.snapshot();
  const auto* ram = reinterpret_cast<const std::byte*>(end.ram.data());
  out.memory.assign(ram, ram + end.ram.size());
  const auto* registers = reinterpret_cast<const std::byte*>(end.core.values().data());
  out.registers.assign(registers, registers + sizeof end.core.values());
  std::memcpy(&out.ticks, chip.symbol("_ZN12_GLOBAL__N_110tick_countE"), sizeof out.ticks);
  out.now = soc.now();
  out.interrupts = soc.exceptions_taken();
  out.resets = soc.watchdog_resets();
  out.jumped = soc.jumped_time();
  out.image_end = std::move(end);
}

Outcome run(const std::string& source, bool skip, bool waveform,
            const std::function<void(sim::Station&)>& prepare, bool image) {
  const evse::Scenario scenario = evse::parse_scenario(source, "case.scn");
  sim::StationSettings settings;
  settings.board.mcu.steady_state_skip = skip;
  if (image) {
    settings.board.chip_image = EVSE_CHIP_IMAGE;
  }
  sim::Station station(settings);
  if (prepare) {
    prepare(station);
  }
  std::ostringstream text;
  evse::EventLog log(text, evse::EventLog::Format::Text);
  // Each test runs in a process of its own.
  const auto vcd_path =
      std::filesystem::temp_directory_path() /
      ("steady_skip_" + std::to_string(::getpid()) + (skip ? "_on" : "_off") + ".vcd");
  Outcome out;
  {
    std::unique_ptr<evse::VcdWriter> vcd;
    if (waveform) {
      vcd = std::make_unique<evse::VcdWriter>(
          station.board(), vcd_path.string(),
          [&station](int gun) { return station.pilot_voltage(gun); });
    }
    evse::ScenarioRunner runner(station, log, vcd.get());
    out.failures = runner.run(scenario);
  }
  if (waveform) {
    out.vcd = read_file(vcd_path);
    std::filesystem::remove(vcd_path);
  }
  out.text = text.str();
  for (const uint32_t page : {62U, 63U}) {
    const auto bytes = station.board().flash_page(page);
    out.parameter_pages.insert(out.parameter_pages.end(), bytes.begin(), bytes.end());
  }
  if (image) {
    read_emulated_chip(station, out);
    return out;
  }
  sim::Mcu& mcu = station.board().mcu();
  sim::StateWriter memory(mcu.now());
  station.board().firmware().save_state(memory, false);
  out.memory.assign(memory.bytes().begin(), memory.bytes().end());
  const auto* registers = reinterpret_cast<const std::byte*>(&sim_registers);
  out.registers.assign(registers, registers + sizeof sim_registers);
  out.ticks = mcu.ticks();
  out.now = mcu.now();
  out.interrupts = mcu.interrupts_taken();
  out.resets = mcu.resets();
  out.jumped = mcu.jumped_time();
  return out;
}

struct SkipCase {
  const char* name;
  std::string source;
  bool jumps;  // whether the skip is expected to engage
  bool waveform = false;
  std::function<void(sim::Station&)> prepare = nullptr;
  // How much time a case that jumps must at least have jumped over.
  std::chrono::seconds least_jumped{100};
};

class SteadySkip : public ::testing::TestWithParam<SkipCase> {};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderSanitizers = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderSanitizers = true;
#else
constexpr bool kUnderSanitizers = false;
#endif
#else
constexpr bool kUnderSanitizers = false;
#endif

void expect_the_same_run_both_ways(const SkipCase& c, bool image) {
  const Outcome off = run(c.source, false, c.waveform, c.prepare, image);
  const Outcome on = run(c.source, true, c.waveform, c.prepare, image);
  EXPECT_EQ(off.jumped, Cycles{0});
  if (c.jumps) {
    EXPECT_GT(on.jumped, sim::cycles(c.least_jumped));
  } else {
    EXPECT_EQ(on.jumped, Cycles{0});
  }
  EXPECT_FALSE(off.text.empty());
  EXPECT_EQ(on.text, off.text);
  EXPECT_EQ(on.vcd, off.vcd);
  EXPECT_EQ(on.failures, off.failures);
  EXPECT_TRUE(off.failures.empty()) << off.failures.front();
  EXPECT_TRUE(on.memory == off.memory);
  EXPECT_TRUE(on.registers == off.registers);
  EXPECT_TRUE(on.parameter_pages == off.parameter_pages);
  EXPECT_EQ(on.ticks, off.ticks);
  EXPECT_EQ(on.now, off.now);
  EXPECT_EQ(on.interrupts, off.interrupts);
  EXPECT_EQ(on.resets, off.resets);
  if (image) {
    // Every model and the chip's own state, at the same instant (the idle skip's pass numbers
    // aside), and the instructions run.
    ASSERT_TRUE(on.image_end && off.image_end);
    EXPECT_TRUE(on.image_end->models == off.image_end->models);
    EXPECT_TRUE(emu::same_from_now(*off.image_end, *on.image_end));
    EXPECT_EQ(on.image_end->chip.instructions_, off.image_end->chip.instructions_);
    EXPECT_EQ(on.image_end->chip.skipped_passes_, off.image_end->chip.skipped_passes_);
  }
}

TEST_P(SteadySkip, GivesTheSameRunAsSimulatingEveryRepeat) {
  const SkipCase& c = GetParam();
  // Each case simulates minutes twice: under the sanitizers (ten times slower) the case that
  // jumps with both guns charging shows the skip's memory handling; the rest run in the plain
  // build.
  if (kUnderSanitizers && std::string(c.name) != "BothGunsCharging") {
    GTEST_SKIP() << "too slow under the sanitizers";
  }
  expect_the_same_run_both_ways(c, false);
}

// The shipped image, both ways. While both guns charge, its whole state does not come back
// within the search's horizon: the boot-window timer's phase counts along with the tick's and
// the pilot's (the simulated chip leaves such phases out once trial runs prove their handlers
// change nothing; the emulated chip does not yet), so nothing is jumped here, and a run with the
// search must still be the plain run.
class SteadySkipOnImage : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SteadySkipOnImage, GivesTheSameRunAsSimulatingEveryRepeat) {
  if (kUnderSanitizers) {
    GTEST_SKIP() << "too slow under the sanitizers";
  }
  expect_the_same_run_both_ways(GetParam(), true);
}

// Both guns plugged in and charging from 7 s on.
const std::string kBothCharging =
    "0 gun1 vehicle B\n0 gun2 vehicle B\n7s gun1 vehicle C\n+0 gun2 vehicle C\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SteadySkip,
    ::testing::Values(
        SkipCase{
            "BothGunsCharging",
            kBothCharging + "400s expect gun1 relay closed\n+0 expect gun2 relay closed\n+0 end\n",
            true},
        SkipCase{"OneGunCharging", "0 gun1 vehicle B\n7s gun1 vehicle C\n400s end\n", true},
        // While a gun charges, the tick changes nothing: its phase is left out, and the state
        // repeats after 200 pilot periods (2.18 s) instead of 174.427 s.
        SkipCase{"ShortCharge", kBothCharging + "60s end\n", true, false, nullptr,
                 std::chrono::seconds{30}},
        // An idle station's tick samples the pilot: its phase is counted and the state repeats
        // only after 174.427 s, which a search over 400 s cannot pay for: it is given up.
        SkipCase{"IdleStationGivesUp", "400s end\n", false},
        SkipCase{"StopPressOffTheCycle",
                 kBothCharging +
                     "387.3219s gun2 stop press\n+150ms gun2 stop release\n"
                     "+0 expect gun2 relay open\n+0 expect gun1 relay closed\n+1s end\n",
                 true},
        SkipCase{"VehicleChangeOffTheCycle",
                 kBothCharging + "391.0007s gun1 vehicle B\n+0 expect gun1 relay open within "
                                 "100ms\n+2s end\n",
                 true},
        SkipCase{"TagBytesOffTheCycle", kBothCharging + "385.1113s rfid 12345678901234\n+2s end\n",
                 true},
        SkipCase{"PowerCutOffTheCycle",
                 kBothCharging + "389.777s power off\n+500ms power on\n+9s end\n", true},
        SkipCase{"WatchdogStallOffTheCycle",
                 kBothCharging + "383.4567s watchdog stall 2s\n+0 expect resets 1 within 1s\n"
                                 "+10s end\n",
                 true},
        // A terminal in configuration mode changes a threshold: the record is written anew. The
        // station idles in between, long enough for the search to pay.
        SkipCase{"FlashWriteOffTheCycle",
                 "1s send \"*0#\"\n2000.4321s send \"*82 3200#\"\n"
                 "+0 expect serial \"Stage B count updated\\r\\n\" within 100ms\n+2s end\n",
                 true},
        SkipCase{"DelayedTickOffTheCycle", kBothCharging + "400s end\n", true, false,
                 [](sim::Station& station) {
                   station.board().delay_tick(
                       Instant{sim::cycles(std::chrono::microseconds{387'123'457})},
                       sim::cycles(std::chrono::microseconds{2'500}));
                 }},
        // Where the run never repeats, or an observer would miss what a repeat shows, nothing
        // may be skipped: noise draws a new number for every reading, the buzzer sounds in
        // bursts in state D, the light blinks while a gun waits in B, and the waveform records
        // every edge.
        SkipCase{"NoiseNeverRepeats", kBothCharging + "+0 gun1 noise 30\n400s end\n", false},
        SkipCase{"StateDWithTheBuzzer",
                 "0 gun1 vehicle B\n7s gun1 vehicle C\n+1s gun1 vehicle D\n"
                 "400s end\n",
                 false},
        SkipCase{"BlinkingInB", "0 gun1 vehicle B\n400s end\n", false},
        SkipCase{"WaveformSeesEveryEdge", kBothCharging + "400s end\n", false, true}),
    [](const auto& param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Cases, SteadySkipOnImage,
    ::testing::Values(
        SkipCase{"BothGunsCharging",
                 kBothCharging + "40s expect gun1 relay closed\n+0 expect gun2 relay closed\n"
                                 "+0 end\n",
                 false},
        SkipCase{"NoiseNeverRepeats", kBothCharging + "+0 gun1 noise 30\n40s end\n", false},
        SkipCase{"StateDWithTheBuzzer",
                 "0 gun1 vehicle B\n7s gun1 vehicle C\n+1s gun1 vehicle D\n40s end\n", false},
        SkipCase{"WaveformSeesEveryEdge", kBothCharging + "40s end\n", false, true}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
