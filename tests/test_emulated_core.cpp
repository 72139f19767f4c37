// The emulated core's exception model against the ARMv6-M rules: the frame and its alignment,
// EXC_RETURN, IPSR, priorities and their two bits, pending and enable bits, PRIMASK, nesting,
// tail-chaining, SysTick, HardFault and lockup. Each test runs the probe program (a thread that
// shows its registers and a handler that logs every entry and exit) on a fresh emu::Soc.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core_probe.h"
#include "emu/soc.h"
#include "emu/system_control.h"
#include "emulated_core_probe.h"

namespace {

using namespace core_probe;

constexpr std::array<uint32_t, 6> kThreadRegisters = {probe::kR0, probe::kR1,  probe::kR2,
                                                      probe::kR3, probe::kR12, probe::kLr};

TEST(EmulatedCore, EntryStacksTheFrameAlignedAndTheReturnRestoresIt) {
  for (const bool misaligned : {false, true}) {
    SCOPED_TRACE(misaligned ? "SP 4 mod 8" : "SP 0 mod 8");
    CoreProbe p;
    if (misaligned) {
      p.command(probe::kMisalignStack);
    }
    const uint32_t thread_sp = kStackTop - (misaligned ? 4U : 0U);
    ASSERT_EQ(p.snapshot()[6], thread_sp);
    p.interrupt_thread_once(50us);

    const auto log = p.log();
    ASSERT_EQ(p.sequence(), "16 /16");
    EXPECT_EQ(log[0].lr, kToThread);
    // Eight words below SP, rounded down to 8 bytes.
    const uint32_t frame_at = (thread_sp - 32U) & ~7U;
    EXPECT_EQ(log[0].sp, frame_at);
    const auto frame = p.frame(frame_at);
    for (size_t i = 0; i < kThreadRegisters.size(); ++i) {
      EXPECT_EQ(frame[i], kThreadRegisters[i]) << "frame word " << i;
    }
    // The return address: the loop's next instruction, a halfword address.
    EXPECT_GE(frame[6], probe::kLoop);
    EXPECT_LT(frame[6], probe::kLoopEnd);
    EXPECT_EQ(frame[6] & 1U, 0U);
    // The flags, the Thumb bit, the realignment bit, IPSR 0 (thread).
    EXPECT_EQ(frame[7], probe::kFlags | (1U << 24) | (misaligned ? 1U << 9 : 0U));

    // Back in the thread: registers, flags and SP as before, although the handler spoiled them.
    const auto after = p.snapshot();
    for (size_t i = 0; i < kThreadRegisters.size(); ++i) {
      EXPECT_EQ(after[i], kThreadRegisters[i]) << "register " << i;
    }
    EXPECT_EQ(after[6], thread_sp);
    EXPECT_EQ(after[7] & 0xF8000000U, probe::kFlags);
    EXPECT_TRUE(p.soc().violations().empty()) << describe(p.soc().violations());
  }
}

TEST(EmulatedCore, ProcessStackFrameAndReturnCode) {
  CoreProbe p;
  p.command(probe::kUseProcessStack);  // PSP 0x20001800, CONTROL.SPSEL 1
  ASSERT_EQ(p.snapshot()[6], 0x20001800U);
  p.interrupt_thread_once(50us);
  const auto log = p.log();
  ASSERT_EQ(p.sequence(), "16 /16");
  EXPECT_EQ(log[0].lr, kToThreadPsp);
  // The frame goes on the process stack; the handler runs on the main stack.
  const auto frame = p.frame(0x20001800U - 32U);
  EXPECT_EQ(frame[0], probe::kR0);
  EXPECT_EQ(frame[5], probe::kLr);
  EXPECT_EQ(log[0].sp, kStackTop);
  EXPECT_EQ(p.snapshot()[6], 0x20001800U);
  EXPECT_EQ(p.snapshot()[0], probe::kR0);
}

TEST(EmulatedCore, PriorityRegistersKeepTheTopTwoBits) {
  CoreProbe p;
  for (uint32_t address = kIpr; address < kIpr + 32; address += 4) {
    p.write(address, 0xFFFFFFFFU);
    EXPECT_EQ(p.read(address), 0xC0C0C0C0U);
    p.write(address, 0x7F3F80FFU);
    EXPECT_EQ(p.read(address), 0x400080C0U);
  }
  p.write(kShpr2, 0xFFFFFFFFU);
  EXPECT_EQ(p.read(kShpr2), 0xC0000000U);
  p.write(kShpr3, 0xFFFFFFFFU);
  EXPECT_EQ(p.read(kShpr3), 0xC0C00000U);
  p.write(kShpr3, 0x7F3F0000U);
  EXPECT_EQ(p.read(kShpr3), 0x40000000U);
}

TEST(EmulatedCore, PendingAndEnableBits) {
  CoreProbe p;
  const int irq5 = emu::kIrq0 + 5;
  p.pend(irq5);  // not enabled: stays pending, not taken
  p.run_for(20us);
  EXPECT_EQ(p.sequence(), "");
  EXPECT_EQ(p.read(kIspr), 1U << 5);
  EXPECT_EQ(p.read(kIcpr), 1U << 5);
  p.write(kIcpr, 1U << 5);
  EXPECT_EQ(p.read(kIspr), 0U);
  p.pend(irq5);
  p.enable(irq5);  // taken once enabled
  EXPECT_EQ(p.read(kIser), 1U << 5);
  p.run_for(20us);
  EXPECT_EQ(p.sequence(), "21 /21");
  EXPECT_EQ(p.read(kIspr), 0U);
  p.write(kIcer, 1U << 5);
  EXPECT_EQ(p.read(kIser), 0U);
  p.pend(irq5);
  p.run_for(20us);
  EXPECT_EQ(p.sequence(), "21 /21");
  EXPECT_EQ(p.read(kIspr), 1U << 5);
}

TEST(EmulatedCore, PrimaskHoldsOffAllButNmiAndHardFault) {
  CoreProbe p;
  p.set_action({emu::kHardFault, probe::kRecover});
  p.command(probe::kCpsid);
  p.enable(emu::kIrq0);
  p.pend(emu::kIrq0);
  p.pend(emu::kSysTick);
  p.run_for(50us);
  EXPECT_EQ(p.sequence(), "");
  EXPECT_EQ(p.read(kIspr), 1U);
  EXPECT_NE(p.read(kIcsr) & (1U << 26), 0U);
  p.pend(emu::kNmi);
  p.run_for(20us);
  p.command(probe::kUdf);
  EXPECT_EQ(p.sequence(), "2 /2 3 /3");
  // Released: both at level 0, the lower number first.
  p.command(probe::kCpsie);
  EXPECT_EQ(p.sequence(), "2 /2 3 /3 15 /15 16 /16");
}

TEST(EmulatedCore, SvcIsTakenAtOnceAndReturnsAfterItself) {
  CoreProbe p;
  p.command(probe::kSvc);
  const auto log = p.log();
  ASSERT_EQ(p.sequence(), "11 /11");
  EXPECT_EQ(log[0].lr, kToThread);
  EXPECT_EQ(p.frame(log[0].sp)[6], probe::kSvc + 2);
  EXPECT_EQ(p.snapshot()[0], probe::kR0);
  EXPECT_TRUE(p.soc().violations().empty()) << describe(p.soc().violations());
}

// Scenarios of pending, priorities and handler actions, with the order of entries and exits they
// must give. Entries must show IPSR, the EXC_RETURN for their depth, and (when nested) the
// interrupted handler's number in the stacked xPSR.
struct Scenario {
  const char* name;
  std::vector<std::pair<int, uint32_t>> priorities;
  std::vector<Action> actions;
  std::vector<uint32_t> thread_routines;
  std::vector<int> pended;
  const char* expected;
};

TEST(EmulatedCore, PriorityNestingAndEscalation) {
  using namespace probe;
  constexpr int kIrq0 = emu::kIrq0, kSvCall = emu::kSvCall, kSysTick = emu::kSysTick;
  const std::vector<Scenario> scenarios = {
      {"lower value first", {{kIrq0, 3}, {kIrq1, 1}}, {}, {}, {kIrq0, kIrq1}, "17 /17 16 /16"},
      {"equal priority: lower number first",
       {{kIrq0, 2}, {kIrq1, 2}},
       {},
       {},
       {kIrq1, kIrq0},
       "16 /16 17 /17"},
      {"equal priority does not preempt",
       {{kIrq0, 2}, {kIrq1, 2}},
       {{kIrq0, kPendParam, 1U << 1}},
       {},
       {kIrq0},
       "16 /16 17 /17"},
      {"lower priority waits",
       {{kIrq0, 1}, {kIrq1, 3}},
       {{kIrq0, kPendParam, 1U << 1}},
       {},
       {kIrq0},
       "16 /16 17 /17"},
      {"higher priority nests",
       {{kIrq0, 2}, {kIrq1, 1}},
       {{kIrq0, kPendParam, 1U << 1}},
       {},
       {kIrq0},
       "16 17 /17 /16"},
      {"three levels",
       {{kIrq0, 3}, {kIrq1, 2}, {kIrq2, 0}},
       {{kIrq0, kPendParam, 1U << 1}, {kIrq1, kPendParam, 1U << 2}},
       {},
       {kIrq0},
       "16 17 18 /18 /17 /16"},
      {"SysTick above an interrupt",
       {{kSysTick, 0}, {kIrq0, 1}},
       {},
       {},
       {kIrq0, kSysTick},
       "15 /15 16 /16"},
      {"SysTick below an interrupt",
       {{kSysTick, 3}, {kIrq0, 1}},
       {},
       {},
       {kSysTick, kIrq0},
       "16 /16 15 /15"},
      {"an interrupt nests in SysTick",
       {{kSysTick, 2}, {kIrq0, 1}},
       {{kSysTick, kPendParam, 1U}},
       {},
       {kSysTick},
       "15 16 /16 /15"},
      {"PendSV before SysTick at equal priority",
       {{emu::kPendSv, 2}, {kSysTick, 2}},
       {},
       {},
       {kSysTick, emu::kPendSv},
       "14 /14 15 /15"},
      {"NMI first", {{kIrq0, 0}}, {}, {}, {kIrq0, emu::kNmi}, "2 /2 16 /16"},
      {"SVC with PRIMASK set escalates", {}, {}, {kCpsid, kSvc}, {}, "3"},
      {"SVC of higher priority nests in a handler",
       {{kIrq0, 2}, {kSvCall, 1}},
       {{kIrq0, kSvcInHandler}},
       {},
       {kIrq0},
       "16 11 /11 /16"},
      {"SVC of equal priority in a handler escalates",
       {{kIrq0, 2}, {kSvCall, 2}},
       {{kIrq0, kSvcInHandler}},
       {},
       {kIrq0},
       "16 3"},
      {"SVC of lower priority in a handler escalates",
       {{kIrq0, 1}, {kSvCall, 2}},
       {{kIrq0, kSvcInHandler}},
       {},
       {kIrq0},
       "16 3"},
      {"a fault in a handler", {}, {{kIrq0, kUdfInHandler}}, {}, {kIrq0}, "16 3"},
      {"EXC_RETURN to a handler from the only one",
       {},
       {{kIrq0, kReturnWithParam, kToHandler}},
       {},
       {kIrq0},
       "16 3"},
      {"EXC_RETURN reserved value",
       {},
       {{kIrq0, kReturnWithParam, 0xFFFFFFF5U}},
       {},
       {kIrq0},
       "16 3"},
      {"EXC_RETURN of another profile",
       {},
       {{kIrq0, kReturnWithParam, 0xFFFFFFE9U}},
       {},
       {kIrq0},
       "16 3"},
      {"EXC_RETURN to thread from a nested handler",
       {{kIrq0, 2}, {kIrq1, 1}},
       {{kIrq0, kPendParam, 1U << 1}, {kIrq1, kReturnWithParam, kToThread}},
       {},
       {kIrq0},
       "16 17 3"},
      {"EXC_RETURN to thread from a nested handler, another pending",
       {{kIrq0, 2}, {kIrq1, 1}, {kIrq2, 1}},
       {{kIrq0, kPendParam, (1U << 1) | (1U << 2)}, {kIrq1, kReturnWithParam, kToThread}},
       {},
       {kIrq0},
       "16 17 3"},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    CoreProbe p;
    p.set_action({emu::kHardFault, kSpin});  // a fault here leaves no sound way back
    for (const auto& [exception, level] : s.priorities) {
      p.set_priority(exception, level);
    }
    for (const Action& a : s.actions) {
      p.set_action(a);
    }
    p.write(kIser, 0xFFFFFFFFU);
    for (const uint32_t routine : s.thread_routines) {
      p.command(routine);
    }
    for (const int exception : s.pended) {
      p.pend(exception);
    }
    p.run_for(100us);
    EXPECT_EQ(p.sequence(), s.expected);
    std::vector<int> active;
    for (const LogEntry& e : p.log()) {
      if (e.exit) {
        ASSERT_FALSE(active.empty());
        EXPECT_EQ(active.back(), e.exception);
        active.pop_back();
        continue;
      }
      EXPECT_EQ(e.lr, active.empty() ? kToThread : kToHandler) << "entry of " << e.exception;
      const uint32_t stacked_xpsr = p.frame(e.sp)[7];
      EXPECT_EQ(stacked_xpsr & 0x3FU, active.empty() ? 0U : static_cast<uint32_t>(active.back()))
          << "entry of " << e.exception;
      active.push_back(e.exception);
    }
    // Where a handler still runs (one that spins), ICSR names it.
    EXPECT_EQ(p.read(kIcsr) & 0x1FFU, active.empty() ? 0U : static_cast<uint32_t>(active.back()));
    EXPECT_FALSE(p.soc().locked_up());
  }
}

TEST(EmulatedCore, DeviceLineHeldHighPendsAgainAfterEachReturn) {
  CoreProbe p;
  p.soc().scs().set_irq_line(0, true);  // not enabled yet: pending, and ICPR cannot clear it
  p.write(kIcpr, 1U);
  EXPECT_EQ(p.read(kIspr), 1U);
  p.enable(emu::kIrq0);
  p.run_for(50us);
  const size_t taken = p.entries().size();
  EXPECT_GE(taken, 3U);  // taken again after every return, the thread starved
  const auto log = p.log();
  ASSERT_GE(log.size(), 4U);
  EXPECT_EQ(log[1].exception, emu::kIrq0);
  EXPECT_TRUE(log[1].exit);
  EXPECT_EQ(log[2].exception, emu::kIrq0);
  EXPECT_FALSE(log[2].exit);
  EXPECT_EQ(log[2].lr, kToThread);  // tail-chained onto the thread's frame
  EXPECT_EQ(log[2].sp, log[0].sp);
  p.soc().scs().set_irq_line(0, false);
  p.run_for(20us);
  const size_t after_release = p.entries().size();
  p.clear_snapshot();
  p.run_for(50us);
  EXPECT_EQ(p.entries().size(), after_release);
  EXPECT_EQ(p.read(kIspr), 0U);
  EXPECT_EQ(p.snapshot()[0], probe::kR0);  // the thread runs again
}

TEST(EmulatedCore, TailChainingSkipsTheReturnAndTheSecondFrame) {
  // IRQ0's handler is a bare BX LR (2 cycles), IRQ1's the logging one; both at one level.
  CoreProbe p(kStackTop, {{emu::kIrq0, probe::kBareHandler}});
  p.write(kIser, 3U);
  p.pend(emu::kIrq0);
  p.pend(kIrq1);
  p.run_for(50us);
  ASSERT_EQ(p.entries().size(), 2U);
  EXPECT_EQ(p.entries()[0].first, emu::kIrq0);
  EXPECT_EQ(p.entries()[1].first, kIrq1);
  // The handler's 2 cycles and 6 for the chaining, against 13 for a return plus 15 for an entry.
  EXPECT_EQ(p.entries()[1].second - p.entries()[0].second, Cycles{(2 + 6) * kCoreCycle});
  // IRQ1 runs on the thread's frame, which no return took off the stack, with the thread's
  // EXC_RETURN; the thread then goes on with its registers.
  const auto log = p.log();
  ASSERT_EQ(p.sequence(), "17 /17");
  EXPECT_EQ(log[0].sp, kStackTop - 32U);
  EXPECT_EQ(log[0].lr, kToThread);
  EXPECT_EQ(p.frame(log[0].sp)[0], probe::kR0);
  EXPECT_EQ(p.snapshot()[0], probe::kR0);
  EXPECT_EQ(p.snapshot()[6], kStackTop);
}

TEST(EmulatedCore, SysTickCountsFromTheReloadValueAndSetsCountFlag) {
  for (const bool processor_clock : {true, false}) {
    SCOPED_TRACE(processor_clock ? "HCLK" : "HCLK / 8");
    const int64_t per_tick = processor_clock ? kCoreCycle : 8 * kCoreCycle;
    CoreProbe p;
    p.write(kSysTickRvr, 0xFF0003E7U);  // 999; the top byte does not exist
    EXPECT_EQ(p.read(kSysTickRvr), 999U);
    p.write(kSysTickCvr, 12345);  // any write clears the counter
    EXPECT_EQ(p.read(kSysTickCvr), 0U);
    p.write(kSysTickCsr, processor_clock ? 5U : 1U);
    const Instant start = p.soc().now();
    // The first clock loads the reload value; each further one counts down.
    auto expected = [&] {
      const int64_t ticks = (p.soc().now() - start).count() / per_tick;
      return static_cast<uint32_t>((1000 - ticks % 1000) % 1000);
    };
    p.run_for(std::chrono::microseconds{processor_clock ? 20 : 150});
    EXPECT_EQ(p.read(kSysTickCvr), expected());
    EXPECT_EQ(p.read(kSysTickCsr) & (1U << 16), 0U);
    p.soc().run_until(start + Cycles{1000 * per_tick + 10 * kCoreCycle});
    EXPECT_EQ(p.read(kSysTickCvr), expected());
    EXPECT_NE(p.read(kSysTickCsr) & (1U << 16), 0U);
    EXPECT_EQ(p.read(kSysTickCsr) & (1U << 16), 0U);  // reading cleared it
    EXPECT_EQ(p.sequence(), "");                      // TICKINT clear: no exception
  }
}

TEST(EmulatedCore, SysTickExceptionEveryPeriod) {
  CoreProbe p;
  p.set_priority(emu::kSysTick, 1);
  p.write(kSysTickRvr, 999);
  p.write(kSysTickCvr, 0);
  p.write(kSysTickCsr, 7U);  // enable, interrupt, HCLK: every 1000 clocks of 16 MHz
  const Instant start = p.soc().now();
  p.run_for(1010us);
  const auto& entries = p.entries();
  ASSERT_EQ(entries.size(), 16U);
  const Cycles period{1000 * kCoreCycle};
  // Taken at the end of the block the core is in when the counter wraps, then after the entry.
  constexpr Cycles kLatency{60 * kCoreCycle};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].first, emu::kSysTick);
    const Instant wrap = start + period * static_cast<int64_t>(i + 1);
    EXPECT_GE(entries[i].second, wrap) << "entry " << i;
    EXPECT_LT(entries[i].second, wrap + kLatency) << "entry " << i;
  }
  const auto log = p.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].lr, kToThread);
}

TEST(EmulatedCore, VectorsComeFromWhereVtorPoints) {
  struct Case {
    const char* name;
    uint32_t vtor;
    const char* expected;  // the logging handler in flash, the bare one in the RAM copy
  };
  const Case cases[] = {{"the flash's alias at 0", 0, "16 /16"},
                        {"the flash at its own address", 0x08000000U, "16 /16"},
                        {"a copy in RAM", 0x20001000U, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreProbe p;
    for (uint32_t n = 0; n < emu::kExceptionCount; ++n) {
      p.set_ram(0x20001000U + 4 * n,
                (n == emu::kIrq0 ? probe::kBareHandler : probe::kHandler) | 1U);
    }
    p.write(kVtor, c.vtor);
    EXPECT_EQ(p.read(kVtor), c.vtor);
    p.interrupt_thread_once(20us);
    ASSERT_EQ(p.entries().size(), 1U);
    EXPECT_EQ(p.entries()[0].first, emu::kIrq0);
    EXPECT_EQ(p.sequence(), c.expected);
    EXPECT_EQ(p.snapshot()[0], probe::kR0);  // back in the thread
    EXPECT_TRUE(p.soc().violations().empty()) << describe(p.soc().violations());
  }
}

// A fault in the thread: HardFault with the faulting instruction's address stacked; the probe's
// HardFault action notes the frame and resumes the thread at its loop.
struct Fault {
  const char* name;
  std::vector<uint32_t> routines;
  uint32_t jump_target;  // for probe::kJump
  // The stacked return address lies in [first, last] (0, 0: not checked). An unaligned access is
  // stacked at the start of its block of instructions: the engine cannot stop inside one.
  std::pair<uint32_t, uint32_t> stacked_pc;
  bool thumb;
};

TEST(EmulatedCore, HardFaultOnWhatArmv6mFaultsOn) {
  using namespace probe;
  auto at = [](uint32_t pc) { return std::pair{pc, pc}; };
  const std::vector<Fault> faults = {
      {"BKPT", {kBkpt}, 0, at(kBkpt), true},
      {"undefined instruction", {kUdf}, 0, at(kUdf), true},
      {"unaligned word load", {kLdrUnaligned}, 0, {kLdrUnaligned, kLdrUnaligned + 2}, true},
      {"unaligned halfword load", {kLdrhUnaligned}, 0, {kLdrhUnaligned, kLdrhUnaligned + 2}, true},
      {"unaligned word store", {kStrUnaligned}, 0, {kStrUnaligned, kStrUnaligned + 2}, true},
      {"SVC with PRIMASK set", {kCpsid, kSvc}, 0, {0, 0}, true},
      {"fetch from a peripheral", {kJump}, 0x40000001U, at(0x40000000U), true},
      {"fetch from the system control space", {kJump}, 0xE000E001U, at(0xE000E000U), true},
      {"fetch from unmapped memory", {kJump}, 0x30000001U, at(0x30000000U), true},
      {"branch to ARM state", {kJump}, kLoop, at(kLoop), false},
      {"EXC_RETURN in thread mode", {kJump}, kToThread, at(0xFFFFFFF8U), true},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    CoreProbe p;
    p.set_action({emu::kHardFault, kRecover});
    p.set_ram(kJumpTarget, f.jump_target);
    for (const uint32_t routine : f.routines) {
      p.command(routine);
    }
    const auto log = p.log();
    EXPECT_EQ(p.sequence(), "3 /3");
    if (log.size() != 2) {
      continue;
    }
    EXPECT_EQ(log[0].lr, kToThread);
    if (f.stacked_pc.first != 0) {
      EXPECT_GE(p.ram(kFaultFrame), f.stacked_pc.first);
      EXPECT_LE(p.ram(kFaultFrame), f.stacked_pc.second);
    }
    EXPECT_EQ((p.ram(kFaultFrame + 4) >> 24) & 1U, f.thumb ? 1U : 0U);
    EXPECT_EQ(p.ram(kParams), 0U);  // the unaligned store did not happen
    ASSERT_FALSE(p.soc().violations().empty());
    EXPECT_EQ(p.soc().violations().front().register_, "HardFault");
    // Recovered: the thread runs again with its registers.
    p.clear_snapshot();
    p.run_for(20us);
    EXPECT_EQ(p.snapshot()[0], kR0);
    EXPECT_FALSE(p.soc().locked_up());
  }
}

TEST(EmulatedCore, LockupWhenTheFaultCannotBeTaken) {
  struct Case {
    const char* name;
    uint32_t stack_top;
    Action action;
    int pended;
    uint32_t routine;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"fault in the HardFault handler",
       kStackTop,
       {emu::kHardFault, probe::kUdfInHandler},
       0,
       probe::kUdf,
       "3"},
      {"fault in the NMI handler", kStackTop, {emu::kNmi, probe::kUdfInHandler}, emu::kNmi, 0, "2"},
      {"no room for the frame", probe::kSnapshot, {emu::kIrq0, 0}, emu::kIrq0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreProbe p(c.stack_top);
    if (c.action.routine != 0) {
      p.set_action(c.action);
    }
    p.write(kIser, 1U);
    if (c.pended != 0) {
      p.pend(c.pended);
    }
    if (c.routine != 0) {
      p.command(c.routine);
    }
    p.run_for(20us);
    EXPECT_EQ(p.sequence(), c.expected);
    EXPECT_TRUE(p.soc().locked_up());
    // Locked: time goes on, no instruction runs, nothing more is taken.
    const uint64_t instructions = p.soc().instructions();
    const Instant before = p.soc().now();
    p.pend(emu::kNmi);
    p.run_for(100us);
    EXPECT_EQ(p.soc().instructions(), instructions);
    EXPECT_GE(p.soc().now() - before, sim::cycles(100us));
    EXPECT_EQ(p.sequence(), c.expected);
  }
}

}  // namespace
