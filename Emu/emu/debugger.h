// What a debugger (the GDB server) sees of the emulated core: where it halted and why. The core
// calls the debugger while it is halted, outside the engine, so the whole board waits for it
// and virtual time stands still until it returns.
#pragma once

#include <cstdint>

namespace emu {

enum class HaltReason {
  Attached,     // before the first instruction: the debugger takes over
  Breakpoint,   // before the instruction at a breakpoint
  Step,         // after one instruction
  Watchpoint,   // after an instruction that made a watched access
  Interrupted,  // the debugger asked for a halt
  Fault,        // a HardFault was entered, or the core locked up
  Reached,      // before the instruction the debugger asked to halt at (by its count)
};

enum class WatchKind { Write, Read, Access };

struct Halt {
  HaltReason reason = HaltReason::Attached;
  uint32_t data_address = 0;  // the watched access's address
  WatchKind watch = WatchKind::Write;
};

class Debugger {
 public:
  virtual ~Debugger() = default;
  // The core is halted: returns when it may run on (after the debugger set its stop points).
  virtual void halted(const Halt& halt) = 0;
  // Asked every few thousand instructions while the core runs: true halts it.
  virtual bool halt_requested() = 0;
};

// The debugger's register numbers: r0-r12, sp, lr, pc, then xPSR.
inline constexpr int kDebugRegisterCount = 17;
inline constexpr int kDebugPc = 15;
inline constexpr int kDebugXpsr = 16;

}  // namespace emu
