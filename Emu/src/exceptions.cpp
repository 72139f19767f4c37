// The core's exception model (ARMv6-M): which exception is taken, the eight-word frame and its
// alignment, EXC_RETURN, tail-chaining, SVC, HardFault and lockup.
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>

#include "emu/memory_map.h"
#include "emu/soc.h"
#include "emu/system_control.h"
#include "engine.h"

namespace emu {

void Soc::on_core_exception(uint32_t number) {
  uint32_t pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  if (pc >= 0xFFFFFFF0U) {
    return_from_exception(pc | 1U);
    return;
  }
  uc_emu_stop(uc_);
  // SVC is taken before the next instruction if its priority pre-empts what runs, and escalates
  // to HardFault otherwise (under PRIMASK, or in a handler at its level or above it).
  if (number == kUnicornSvc) {
    uint32_t primask = 0;
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
    if (scs_->preempts(kSvCall, primask & 1U)) {
      scs_->set_pending(kSvCall);
      return;
    }
  }
  // Anything else the core raises (undefined instruction, BKPT, a bad access) is a fault here:
  // nothing else handles it.
  pending_fault_ = number;
}

void Soc::take_pending_exception() {
  uint32_t primask = 0;
  uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
  check_interrupts_ = false;
  if (const int e = scs_->next_to_take(primask & 1U)) {
    enter_exception(e, false);
  }
}

namespace {

constexpr int64_t kEntryCycles = 15;     // exception entry
constexpr int64_t kReturnCycles = 13;    // exception return
constexpr int64_t kTailChainCycles = 6;  // return straight into the next handler
constexpr int kFrameRegisters[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                   UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC};

}  // namespace

// The core's own view of the mode: MRS IPSR reads it, and in handler mode a branch to
// EXC_RETURN reaches us as an exception-exit request.
void Soc::set_ipsr(uint32_t exception) {
  uc_reg_write(uc_, UC_ARM_REG_IPSR, &exception);
}

void Soc::enter_exception(int exception, bool tail_chain,
                          std::optional<uint32_t> invalid_state_at) {
  ++exceptions_taken_;
  activity_ = true;
  if (!tail_chain) {
    uint32_t frame[8] = {};
    for (size_t i = 0; i < 7; ++i) {
      uc_reg_read(uc_, kFrameRegisters[i], &frame[i]);
    }
    if (invalid_state_at) {
      frame[6] = *invalid_state_at;
    } else if (resume_address_) {
      frame[6] = *resume_address_;  // inside the hook the PC register may lag the block
    }
    // Only the first frame of a nested entry interrupts the block the core was about to run.
    resume_address_.reset();
    // The flags and the Thumb bit as they are: a branch to an even address clears it, and the
    // fault that follows stacks it clear.
    uint32_t xpsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    uint32_t sp = 0;
    uc_reg_read(uc_, UC_ARM_REG_SP, &sp);
    const uint32_t realign = (sp & 4U) ? 1U : 0U;
    const uint32_t new_sp = (sp - 0x20U) & ~7U;
    if (invalid_state_at) {
      xpsr &= ~(1U << 24);
    }
    frame[7] = (xpsr & 0xF1000000U) | (realign << 9) | static_cast<uint32_t>(scs_->active());
    if (new_sp < kRamBase || new_sp + 0x20 > kRamBase + kRamSize) {
      violation("core", "SP", "exception frame outside RAM: lockup");
      locked_up_ = true;
      record_fault(true, frame[6] & ~1U);
      return;
    }
    std::memcpy(ram_.data() + (new_sp - kRamBase), frame, sizeof frame);
    uc_reg_write(uc_, UC_ARM_REG_SP, &new_sp);
    uint32_t exc_return = scs_->in_handler() ? 0xFFFFFFF1U : 0xFFFFFFF9U;
    uint32_t control = 0;
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
    if (!scs_->in_handler() && (control & 2U)) {
      // The frame went on the process stack; the handler runs on the main stack (the engine
      // switches SP with SPSEL, while it is still in thread mode).
      exc_return = 0xFFFFFFFDU;
      control &= ~2U;
      uc_reg_write(uc_, UC_ARM_REG_CONTROL, &control);
    }
    uc_reg_write(uc_, UC_ARM_REG_LR, &exc_return);
    now_ += Cycles{(kEntryCycles + flash_latency_) * core_clock_scale_};
  } else {
    // The next handler returns the way the finished one would have.
    uc_reg_write(uc_, UC_ARM_REG_LR, &tail_exc_return_);
    now_ += Cycles{(kTailChainCycles + flash_latency_) * core_clock_scale_};
  }
  scs_->activate(exception);
  set_ipsr(static_cast<uint32_t>(exception));
  const uint32_t vector = scs_->vector_table() + 4U * static_cast<uint32_t>(exception);
  // Fetched through the memory map: VTOR may name the flash at 0x08000000, its alias at 0, or RAM.
  uint32_t handler = 0;
  if (uc_mem_read(uc_, vector, &handler, sizeof handler) != UC_ERR_OK) {
    handler = 0;
  }
  // Bit 0 keeps the engine in Thumb state (it takes the state from it); the chip takes it from
  // the vector, and without it the handler's first fetch faults.
  const uint32_t thumb_handler = handler | 1U;
  uc_reg_write(uc_, UC_ARM_REG_PC, &thumb_handler);
  redirected_ = true;
  previous_cond_ = false;
  if (interrupt_hook_) {
    interrupt_hook_(exception, now_);
  }
  if (watch_) {
    watch_();
  }
  if (!(handler & 1U)) {
    invalid_state("vector " + std::to_string(exception) + " without the Thumb bit", handler);
  }
}

void Soc::return_from_exception(uint32_t exc_return) {
  const int exception = scs_->active();
  const bool to_thread = exc_return == 0xFFFFFFF9U || exc_return == 0xFFFFFFFDU;
  if (exception == 0 || (exc_return != 0xFFFFFFF1U && !to_thread)) {
    hard_fault("invalid EXC_RETURN");
    return;
  }
  // Checked before anything changes, so that the fault is taken from the returning handler.
  if (to_thread != (scs_->nesting() == 1)) {
    hard_fault("EXC_RETURN does not match the exception being returned to");
    return;
  }
  uint32_t primask = 0;
  uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
  if (const int next = scs_->next_after_return(primask & 1U)) {
    scs_->deactivate(exception);
    tail_exc_return_ = exc_return;
    enter_exception(next, true);  // tail-chaining: the frame stays on the stack
    return;
  }
  scs_->deactivate(exception);
  set_ipsr(static_cast<uint32_t>(scs_->active()));
  if (to_thread) {
    // Back in thread mode on the stack EXC_RETURN names, where the frame is.
    uint32_t control = 0;
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
    control = (control & ~2U) | (exc_return == 0xFFFFFFFDU ? 2U : 0U);
    uc_reg_write(uc_, UC_ARM_REG_CONTROL, &control);
  }
  uint32_t sp = 0;
  uc_reg_read(uc_, UC_ARM_REG_SP, &sp);
  if (sp < kRamBase || sp + 0x20 > kRamBase + kRamSize) {
    violation("core", "SP", "exception frame outside RAM: lockup");
    locked_up_ = true;
    record_fault(true, exc_return);
    return;
  }
  uint32_t frame[8] = {};
  std::memcpy(frame, ram_.data() + (sp - kRamBase), sizeof frame);
  const uint32_t return_address = frame[6];
  frame[6] |= 1U;  // Thumb state for the engine; the chip takes it from the stacked xPSR
  for (size_t i = 0; i < 7; ++i) {
    uc_reg_write(uc_, kFrameRegisters[i], &frame[i]);
  }
  const uint32_t apsr = frame[7] & 0xF0000000U;
  uc_reg_write(uc_, UC_ARM_REG_APSR, &apsr);
  sp += 0x20U + ((frame[7] >> 9) & 1U) * 4U;
  uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
  now_ += Cycles{(kReturnCycles + flash_latency_) * core_clock_scale_};
  previous_cond_ = false;
  activity_ = true;
  if (watch_) {
    watch_();
  }
  if (!(frame[7] & (1U << 24))) {
    invalid_state("exception return to a frame with the Thumb bit clear", return_address);
  }
}

void Soc::hard_fault(const std::string& why) {
  violation("core", "HardFault", why);
  take_hard_fault(std::nullopt);
}

void Soc::invalid_state(const std::string& why, uint32_t pc) {
  if (invalid_state_reported_.insert(why).second) {
    violation("core", "HardFault", why);
  }
  take_hard_fault(pc);
}

void Soc::take_hard_fault(std::optional<uint32_t> invalid_state_at) {
  const int current = scs_->active();
  const uint32_t at =
      invalid_state_at.value_or(resume_address_.value_or(debug_register(kDebugPc))) & ~1U;
  if (current == kHardFault || current == kNmi) {
    locked_up_ = true;  // a fault in the fault handler: the core stops until a reset
    record_fault(true, at);
    return;
  }
  // Recorded before the entry, where a tool watching the chip looks at it.
  record_fault(false, at);
  // Synchronous: taken at once, whatever the priority of the code that faulted.
  scs_->set_pending(kHardFault);
  enter_exception(kHardFault, false, invalid_state_at);
}

void Soc::record_fault(bool lockup, uint32_t address) {
  // The broken rule it belongs to: the one just noted (a repeated invalid state is noted once).
  const size_t noted = violations_.size() > fault_violations_ ? violations_.size() - 1 : SIZE_MAX;
  fault_violations_ = violations_.size();
  FaultRecord fault{lockup, noted, address, {}};
  // What the entry stacks (or the core holds at a lockup): r0-r3, r12, lr, the faulting
  // instruction, xPSR.
  constexpr int kStacked[] = {0, 1, 2, 3, 12, 14, kDebugPc, kDebugXpsr};
  for (size_t i = 0; i < fault.frame.size(); ++i) {
    fault.frame[i] = debug_register(kStacked[i]);
  }
  fault.frame[6] = address;
  faults_.push_back(fault);
  if (debugger_ != nullptr) {
    // A lockup runs no instruction more: the core halts where it is. A HardFault halts at its
    // handler's first instruction.
    if (lockup) {
      pending_halt_ = Halt{HaltReason::Fault};
      if (in_emulation_) {
        uc_emu_stop(uc_);
      }
    } else {
      watch_hit_ = Halt{HaltReason::Fault};
    }
  }
}

}  // namespace emu
