// Where the emulated core used to be kinder than the chip, each shown by a firmware that relied on
// the kindness: a state without the Thumb bit (reset vector, exception vector, stacked xPSR), code
// that is no longer in the flash, and narrow accesses to registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core_probe.h"
#include "emu/soc.h"
#include "emu/system_control.h"
#include "emulated_core_probe.h"
#include "race_probe.h"
#include "sleep_probe.h"

namespace {

using namespace core_probe;

int violations_naming(const emu::Soc& soc, const std::string& text) {
  int n = 0;
  for (const auto& v : soc.violations()) {
    n += v.rule.find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

// HardFault entries, as the interrupt hook saw them or (where a test took the hook) as logged.
int hard_faults(const CoreProbe& p) {
  int n = 0;
  for (const auto& [exception, at] : p.entries()) {
    n += exception == emu::kHardFault ? 1 : 0;
  }
  for (const LogEntry& e : p.entries().empty() ? p.log() : std::vector<LogEntry>{}) {
    n += e.exception == emu::kHardFault && !e.exit ? 1 : 0;
  }
  return n;
}

// The chip takes the Thumb bit from the reset vector, an exception vector or the stacked xPSR;
// with it clear, the first fetch faults (INVSTATE, a HardFault on this core), and a fault the
// HardFault handler cannot take locks the core up. A handler that returns meets the same fault
// again, as on the chip, and the fault is reported once.
TEST(EmulatedCoreStrict, ThumbBitClearFaultsAtTheFirstFetch) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint32_t>> vectors;      // with the Thumb bit
    std::vector<std::pair<int, uint32_t>> raw_entries;  // as they are
    std::function<void(CoreProbe&)> provoke;
    const char* report;
    std::pair<uint32_t, uint32_t> stacked_pc;  // of the first HardFault, within (0: locks up)
    uint32_t stacked_ipsr;                     // what the fault interrupted
  };
  const std::vector<Case> cases = {
      // Before the thread has set up the probe's log: HardFault only spins.
      {"reset vector",
       {{emu::kHardFault, probe::kSpin}},
       {{1, probe::kThread}},
       [](CoreProbe&) {},
       "reset vector",
       {probe::kThread, probe::kThread},
       0},
      {"device interrupt's vector",
       {},
       {{emu::kIrq0, probe::kHandler}},
       [](CoreProbe& p) {
         p.enable(emu::kIrq0);
         p.pend(emu::kIrq0);
       },
       "vector 16",
       {probe::kHandler, probe::kHandler},
       16},
      {"return to a frame with T clear",
       {},
       {},
       [](CoreProbe& p) {
         // The frame the entry stacks (the thread's SP is the stack's top) loses its Thumb bit.
         p.soc().set_interrupt_hook([&p](int exception, sim::Instant) {
           if (exception == emu::kIrq0) {
             const uint32_t xpsr = kStackTop - 0x20 + 28;
             p.set_ram(xpsr, p.ram(xpsr) & ~(1U << 24));
           }
         });
         p.interrupt_thread_once(0us);
       },
       "Thumb bit clear",
       {probe::kLoop, probe::kLoopEnd},
       0},
      {"HardFault's own vector",
       {},
       {{emu::kHardFault, probe::kHandler}},
       [](CoreProbe& p) { p.command(probe::kUdf); },
       "vector 3",
       {0, 0},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreProbe p(kStackTop, c.vectors, c.raw_entries);
    c.provoke(p);
    p.run_for(100us);
    EXPECT_EQ(violations_naming(p.soc(), c.report), 1) << describe(p.soc().violations());
    if (c.stacked_pc.first == 0) {
      EXPECT_TRUE(p.soc().locked_up());
      EXPECT_EQ(p.sequence(), "");  // the handler never ran
      continue;
    }
    EXPECT_FALSE(p.soc().locked_up());
    std::array<uint32_t, 8> frame{};
    if (c.stacked_pc.first == probe::kThread) {
      // The thread never started: no log, the one frame at the stack's top.
      EXPECT_EQ(hard_faults(p), 1);
      EXPECT_EQ(p.ram(probe::kNextRoutine), 0U);
      frame = p.frame(kStackTop - 0x20);
    } else {
      // The handler returns to the same state and faults again: many faults, one report.
      EXPECT_GE(hard_faults(p), 2);
      const auto log = p.log();
      const auto first = std::find_if(
          log.begin(), log.end(), [](const LogEntry& e) { return e.exception == emu::kHardFault; });
      ASSERT_NE(first, log.end());
      frame = p.frame(first->sp);
      // The handler behind a bad vector never ran.
      EXPECT_TRUE(std::none_of(log.begin(), log.end(), [&c](const LogEntry& e) {
        return c.stacked_ipsr != 0 && e.exception == static_cast<int>(c.stacked_ipsr);
      }));
    }
    EXPECT_GE(frame[6], c.stacked_pc.first);
    EXPECT_LE(frame[6], c.stacked_pc.second);
    EXPECT_EQ((frame[7] >> 24) & 1U, 0U);  // stacked with T clear
    EXPECT_EQ(frame[7] & 0x3FU, c.stacked_ipsr);
  }
}

// A routine on the flash's second page that counts its calls and goes back to the probe's loop:
// ldr r6, [r7, #8]; adds r6, #1; str r6, [r7, #8]; bx r5.
constexpr uint32_t kPage1 = 0x08000800, kCalls = 0x20000008;
constexpr std::array<uint8_t, 8> kCountingRoutine = {0xBE, 0x68, 0x01, 0x36,
                                                     0xBE, 0x60, 0x28, 0x47};

// Erased flash reads 0xFFFF 0xFFFF, an undefined instruction: code that is gone faults, even
// where the engine had translated it before the erase or before a power cycle.
TEST(EmulatedCoreStrict, ErasedCodeFaultsInsteadOfRunningItsOldTranslation) {
  struct Case {
    const char* name;
    std::function<void(CoreProbe&)> erase;
  };
  const std::vector<Case> cases = {
      {"page erased by the flash interface",
       [](CoreProbe& p) {
         p.write(0x40022008, 0x45670123);  // FLASH_KEYR
         p.write(0x40022008, 0xCDEF89AB);
         p.write(0x40022014, (1U << 16) | (1U << 3) | (1U << 1));  // STRT, page 1, PER
         p.run_for(30ms);
       }},
      {"page changed while the power was off",
       [](CoreProbe& p) {
         p.soc().set_powered(false);
         const auto flash = p.soc().flash_array();
         std::fill_n(flash.begin() + (kPage1 - 0x08000000U), 2048, uint8_t{0xFF});
         p.soc().set_powered(true);
         p.run_for(20us);
         p.set_action({emu::kHardFault, probe::kSpin});
         p.set_ram(probe::kJumpTarget, kPage1 | 1U);
         p.command(probe::kJump);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreProbe p;
    p.soc().program_flash_with_probe(kPage1, kCountingRoutine);
    p.set_ram(probe::kJumpTarget, kPage1 | 1U);
    p.command(probe::kJump);
    p.run_for(200us);
    ASSERT_GT(p.ram(kCalls), 10U);  // translated and running
    ASSERT_EQ(hard_faults(p), 0);
    p.set_action({emu::kHardFault, probe::kSpin});
    c.erase(p);
    const uint32_t calls = p.ram(kCalls);
    p.run_for(100us);
    EXPECT_EQ(p.ram(kCalls), calls);
    ASSERT_EQ(p.sequence(), "3") << describe(p.soc().violations());
    EXPECT_EQ(p.frame(p.log()[0].sp)[6], kPage1);
  }
}

constexpr uint32_t kApbEnable1 = 0x4002103C, kTim6Arr = 0x40001000 + 0x2C,
                   kGpioAOdr = 0x50000000 + 0x14, kGpioEnable = 0x40021034;

// The APB bridge copies a byte or half-word into every lane of the word it writes; the GPIO ports
// on the core's own bus take the lanes written; the system control space is word-only.
TEST(EmulatedCoreStrict, NarrowWritesAsTheBusesTakeThem) {
  struct Case {
    const char* name;
    uint32_t address;
    unsigned size;
    uint32_t value;
    uint32_t read_back;  // the word read afterwards (from its aligned address)
    bool refused;
  };
  const std::vector<Case> cases = {
      {"byte to an APB timer's ARR", kTim6Arr, 1, 0x12, 0x1212, false},
      {"byte to ARR's upper byte", kTim6Arr + 1, 1, 0x34, 0x3434, false},
      {"half-word to ARR", kTim6Arr, 2, 0x5678, 0x5678, false},
      {"byte to a GPIO port's ODR", kGpioAOdr + 1, 1, 0x81, 0x8100, false},
      {"byte to SHPR3's PendSV priority", kShpr3 + 2, 1, 0x80, 0xC0000000U, true},
      {"half-word to an NVIC priority register", kIpr, 2, 0xC0C0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreProbe p;
    p.write(kApbEnable1, 1U << 4);  // TIM6's clock
    p.write(kGpioEnable, 1U);       // port A's clock
    p.write(kShpr3, 0xC0000000U);   // SysTick at the lowest priority
    ASSERT_TRUE(p.soc().bus_write(c.address, c.size, c.value));
    EXPECT_EQ(p.read(c.address & ~3U), c.read_back);
    EXPECT_EQ(p.soc().violations().size(), c.refused ? 1U : 0U) << describe(p.soc().violations());
  }
}

// The core's own byte store to SHPR3's PendSV byte: a HardFault, and SysTick keeps its priority.
// ldr r6, =0xE000ED22; movs r4, #0x80; strb r4, [r6]; then counts its calls as above.
constexpr std::array<uint8_t, 20> kBytePriorityRoutine = {0x03, 0x4E, 0x80, 0x24, 0x34, 0x70, 0xBE,
                                                          0x68, 0x01, 0x36, 0xBE, 0x60, 0x28, 0x47,
                                                          0x00, 0x00, 0x22, 0xED, 0x00, 0xE0};

TEST(EmulatedCoreStrict, ByteStoreToASystemRegisterFaults) {
  CoreProbe p;
  p.set_action({emu::kHardFault, probe::kSpin});
  p.write(kShpr3, 0xC0000000U);
  p.soc().program_flash_with_probe(kPage1, kBytePriorityRoutine);
  p.set_ram(probe::kJumpTarget, kPage1 | 1U);
  p.command(probe::kJump);
  EXPECT_EQ(p.sequence(), "3");
  EXPECT_EQ(p.read(kShpr3), 0xC0000000U);
  EXPECT_EQ(violations_naming(p.soc(), "system control space"), 1)
      << describe(p.soc().violations());
}

struct RaceOutcome {
  uint32_t counter, thread, handler;
  uint32_t lost() const { return thread + handler - counter; }
};

RaceOutcome run_race(bool between_instructions, uint64_t seed) {
  emu::SocSettings settings;
  settings.events_between_instructions = between_instructions;
  settings.strike_seed = seed;
  std::vector<uint8_t> image(sizeof race_probe::kImage);
  std::memcpy(image.data(), race_probe::kImage, sizeof race_probe::kImage);
  sim::McuObserver quiet;
  emu::Soc soc(image, settings, quiet);
  soc.set_powered(true);
  soc.run_until(sim::Instant{} + sim::cycles(20ms));
  auto word = [&soc](uint32_t address) {
    uint32_t v = 0;
    std::memcpy(&v, soc.ram_at(address), 4);
    return v;
  };
  return {word(race_probe::kCounter), word(race_probe::kThreadCount),
          word(race_probe::kHandlerCount)};
}

// A read-modify-write with 20 instructions between its load and its store, and an interrupt
// that updates the same word: where interrupts come only between blocks of instructions the race
// never shows; striking between any two instructions (as on the chip) it loses updates, and
// where it strikes follows the seed.
TEST(EmulatedCoreStrict, InterruptsBetweenAnyTwoInstructionsLoseUpdatesOfARace) {
  const RaceOutcome blocks = run_race(false, 0);
  ASSERT_GT(blocks.handler, 300U);
  EXPECT_EQ(blocks.lost(), 0U);
  for (const uint64_t seed : {1U, 2U}) {
    const RaceOutcome strikes = run_race(true, seed);
    ASSERT_GT(strikes.handler, 300U);
    EXPECT_GT(strikes.lost(), strikes.handler / 4) << "seed " << seed;
    // The same seed, the same interleaving.
    EXPECT_EQ(run_race(true, seed).counter, strikes.counter);
  }
}

// WFI sleeps until an exception would pre-empt: the thread wakes once per SysTick interrupt and
// the interrupt is entered the moment the counter wraps (every entry 8000 clocks after the one
// before, where a busy core enters at its next block). Under PRIMASK a pending interrupt wakes
// the core without being taken, and then WFI no longer sleeps.
TEST(EmulatedCoreStrict, WfiSleepsUntilAnInterruptWouldPreempt) {
  for (const bool primask : {false, true}) {
    SCOPED_TRACE(primask ? "under PRIMASK" : "interrupts enabled");
    std::vector<uint8_t> image(sizeof sleep_probe::kImage);
    std::memcpy(image.data(), sleep_probe::kImage, sizeof sleep_probe::kImage);
    sim::McuObserver quiet;
    emu::Soc soc(image, {}, quiet);
    std::vector<sim::Instant> entries;
    soc.set_interrupt_hook([&entries](int, sim::Instant at) { entries.push_back(at); });
    soc.set_powered(true);
    auto word = [&soc](uint32_t address) {
      uint32_t v = 0;
      std::memcpy(&v, soc.ram_at(address), 4);
      return v;
    };
    const uint32_t one = primask ? 1U : 0U;
    std::memcpy(soc.ram_at(sleep_probe::kUsePrimask), &one, 4);
    soc.run_until(sim::Instant{} + sim::cycles(400us));
    EXPECT_TRUE(soc.sleeping());
    EXPECT_EQ(word(sleep_probe::kWakeUps), 0U);
    EXPECT_LT(soc.instructions(), 20U);
    soc.run_until(sim::Instant{} + sim::cycles(20ms));
    if (primask) {
      EXPECT_EQ(word(sleep_probe::kTicks), 0U);
      EXPECT_GT(word(sleep_probe::kWakeUps), 1000U);  // pending, so WFI returns at once
      continue;
    }
    ASSERT_GE(entries.size(), 39U);  // every 0.5 ms from the start-up's first microseconds
    EXPECT_EQ(word(sleep_probe::kTicks), entries.size());
    EXPECT_EQ(word(sleep_probe::kWakeUps), entries.size());
    for (size_t i = 1; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i] - entries[i - 1], sim::Cycles{8000 * 3}) << "entry " << i;
    }
  }
}

}  // namespace
