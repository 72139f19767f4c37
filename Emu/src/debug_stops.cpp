// A debugger's stop points on the core: breakpoints, watchpoints, single steps and a halt on
// request, each taken at an instruction boundary; and its view of registers and memory. While
// halted the core is outside the engine and the debugger runs, so the whole board waits.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "emu/cycle_costs.h"
#include "emu/memory_map.h"
#include "emu/peripheral.h"
#include "emu/soc.h"
#include "emu/system_control.h"
#include "engine.h"

namespace emu {
namespace {

// Instructions between two looks at the debugger's interrupt request (a few hundred a second).
constexpr uint32_t kPollEvery = 1U << 16;

int engine_register(int number) {
  switch (number) {
    case 13:
      return UC_ARM_REG_SP;
    case 14:
      return UC_ARM_REG_LR;
    case 15:
      return UC_ARM_REG_PC;
    default:
      return UC_ARM_REG_R0 + number;
  }
}

bool overlaps(uint32_t a, uint32_t a_length, uint32_t b, uint32_t b_length) {
  return a < b + b_length && b < a + a_length;
}

}  // namespace

void Soc::attach_debugger(Debugger* debugger) {
  if (debugger != nullptr && !debug_hooks_) {
    uc_hook hook{};
    auto code = [](uc_engine*, uint64_t address, uint32_t, void* user) {
      static_cast<Soc*>(user)->on_debug_instruction(static_cast<uint32_t>(address));
    };
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(+code), this, 1, 0),
          "debugger's instruction hook");
    auto access = [](uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                     void* user) {
      static_cast<Soc*>(user)->on_debug_access(static_cast<uint32_t>(address),
                                               static_cast<unsigned>(size), type == UC_MEM_WRITE);
    };
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(+access), this, 1, 0),
          "debugger's access hook");
    // Code translated before carries no call to the new hooks.
    check(uc_ctl_flush_tlb(uc_), "flush of the translated code");
    debug_hooks_ = true;
  }
  if (debugger != nullptr && debugger_ == nullptr) {
    // Skipped passes would run past breakpoints unseen. It stays off after a detach: with the
    // instruction hook in place the engine keeps its program counter differently, which the
    // skip's recognition of a repeated pass looks at. (Off changes no outcome, only the speed.)
    settings_.idle_skip = false;
    halt_at_start_ = true;
    poll_countdown_ = kPollEvery;
  }
  if (debugger == nullptr && debugger_ != nullptr) {
    breakpoints_.clear();
    watchpoints_.clear();
    watch_hit_.reset();
    pending_halt_.reset();
    halt_at_count_.reset();
    halt_at_start_ = false;
    stepping_ = false;
  }
  debugger_ = debugger;
}

void Soc::set_breakpoint(uint32_t address, bool on) {
  if (on) {
    breakpoints_.insert(address & ~1U);
  } else {
    breakpoints_.erase(address & ~1U);
  }
}

void Soc::set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) {
  const auto same = [&](const Watchpoint& w) {
    return w.address == address && w.length == length && w.kind == kind;
  };
  std::erase_if(watchpoints_, same);
  if (on) {
    watchpoints_.push_back({address, std::max<uint32_t>(length, 1), kind});
  }
}

void Soc::on_debug_instruction(uint32_t address) {
  if (debugger_ == nullptr || pending_halt_) {
    return;
  }
  std::optional<Halt> halt;
  if (watch_hit_) {
    halt = *std::exchange(watch_hit_, std::nullopt);  // after the access, or the fault's entry
  } else if (halt_at_count_ && *halt_at_count_ == executed_) {
    halt_at_count_.reset();
    halt = Halt{HaltReason::Reached};
  } else if (std::exchange(first_after_resume_, false)) {
    // Stepping off the instruction where the core halted; but an exception entered first
    // brings the core to a new instruction, which may be a breakpoint.
    if (address != resume_pc_ && breakpoints_.contains(address)) {
      halt = Halt{HaltReason::Breakpoint};
    }
  } else if (stepping_) {
    halt = Halt{HaltReason::Step};
  } else if (breakpoints_.contains(address)) {
    halt = Halt{HaltReason::Breakpoint};
  } else if (--poll_countdown_ == 0) {
    poll_countdown_ = kPollEvery;
    if (debugger_->halt_requested()) {
      halt = Halt{HaltReason::Interrupted};
    }
  }
  if (halt) {
    halt_here(address, *halt);
  } else {
    ++executed_;
  }
}

void Soc::on_debug_access(uint32_t address, unsigned size, bool write) {
  if (debugger_ == nullptr || watch_hit_ || pending_halt_) {
    return;
  }
  for (const Watchpoint& w : watchpoints_) {
    const bool kind = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write;
    if (kind && overlaps(address, size, w.address, w.length)) {
      watch_hit_ = Halt{HaltReason::Watchpoint, w.address, w.kind};
      return;
    }
  }
}

void Soc::halt_here(uint32_t address, Halt halt) {
  // The block was charged, and the events due were looked at, where it began: the rest of it
  // runs on when the core goes on, as if it had never stopped, so that a debugged run is the run.
  resume_in_block_ = address;
  pending_halt_ = halt;
  uc_emu_stop(uc_);
}

void Soc::deliver_halt(Halt halt) {
  if (debugger_ == nullptr) {
    return;
  }
  stepping_ = false;
  watch_hit_.reset();
  debugger_->halted(halt);
  if (debugger_ != nullptr) {
    first_after_resume_ = true;
    resume_pc_ = debug_register(kDebugPc);
  }
}

uint32_t Soc::debug_register(int number) const {
  uint32_t value = 0;
  if (number == kDebugXpsr) {
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &value);
    // Always Thumb on this core; the exception number as our model keeps it.
    return (value & 0xF0000000U) | (1U << 24) | static_cast<uint32_t>(scs_->active());
  }
  if (number >= 0 && number < kDebugXpsr) {
    uc_reg_read(uc_, engine_register(number), &value);
  }
  if (number == kDebugPc) {
    value &= ~1U;
  }
  return value;
}

void Soc::set_debug_register(int number, uint32_t value) {
  if (number == kDebugXpsr) {
    const uint32_t flags = value & 0xF0000000U;
    uc_reg_write(uc_, UC_ARM_REG_APSR, &flags);
    return;
  }
  if (number < 0 || number > kDebugPc) {
    return;
  }
  if (number == kDebugPc) {
    value |= 1U;  // the engine takes the Thumb state from bit 0
    previous_cond_ = false;
  }
  uc_reg_write(uc_, engine_register(number), &value);
}

bool Soc::debug_read(uint32_t address, std::span<uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint32_t at = address + static_cast<uint32_t>(i);
    if (at >= kRamBase && at < kRamBase + kRamSize) {
      bytes[i] = ram_[at - kRamBase];
    } else if (at >= kFlashBase && at < kFlashBase + kFlashSize) {
      bytes[i] = flash_[at - kFlashBase];
    } else if (at < kFlashSize) {
      bytes[i] = flash_[at];  // the boot alias
    } else if (at >= kSystemMemory && at < kSystemMemory + system_memory_.size()) {
      bytes[i] = system_memory_[at - kSystemMemory];
    } else if (Peripheral* p = decode(at)) {
      // A whole register in one read where the debugger asks for one, as the core would make
      // it (a read may have effects); zeros from a peripheral whose clock is off.
      const uint32_t offset = at - p->base();
      const size_t size = ((offset & 3U) == 0 && i + 4 <= bytes.size()) ? 4 : 1;
      const uint32_t word = p->clocked() ? p->read(offset & ~3U) : 0U;
      const uint32_t value = lanes_of(word, offset, static_cast<unsigned>(size));
      std::memcpy(&bytes[i], &value, size);
      i += size - 1;
    } else {
      return false;
    }
  }
  return true;
}

bool Soc::debug_write(uint32_t address, std::span<const uint8_t> bytes) {
  // All or nothing: every byte must land somewhere before the first is written.
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint32_t at = address + static_cast<uint32_t>(i);
    const bool mapped = (at >= kRamBase && at < kRamBase + kRamSize) ||
                        (at >= kFlashBase && at < kFlashBase + kFlashSize) || decode(at) != nullptr;
    if (!mapped) {
      return false;
    }
  }
  bool code_changed = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint32_t at = address + static_cast<uint32_t>(i);
    if (at >= kRamBase && at < kRamBase + kRamSize) {
      ram_[at - kRamBase] = bytes[i];
    } else if (at >= kFlashBase && at < kFlashBase + kFlashSize) {
      flash_[at - kFlashBase] = bytes[i];
      code_changed = true;
    } else if (Peripheral* p = decode(at)) {
      const uint32_t offset = at - p->base();
      const size_t size = ((offset & 3U) == 0 && i + 4 <= bytes.size()) ? 4 : 1;
      uint32_t value = 0;
      std::memcpy(&value, &bytes[i], size);
      if (p->clocked()) {
        p->write(offset & ~3U, value << lane_shift(offset),
                 lane_mask(offset, static_cast<unsigned>(size)));
      }
      i += size - 1;
      activity_ = true;
    } else {
      return false;
    }
  }
  if (code_changed) {
    // New code: translated blocks, their costs and the idle pass's memory are stale.
    check(uc_ctl_flush_tlb(uc_), "flush of the translated code");
    costs_ = std::make_unique<CycleCosts>(std::span<const uint8_t>(flash_), kFlashBase);
    idle_pass_.reset();
  }
  return true;
}

}  // namespace emu
