// The run loop: time advances block by block as the core executes, due events fire at their
// instants, and the core stops (or is redirected inside the block hook) where something is due.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "emu/cycle_costs.h"
#include "emu/memory_map.h"
#include "emu/soc.h"
#include "emu/system_control.h"
#include "engine.h"

namespace emu {

// Unicorn resumes a block stopped from inside a memory access at the block's start, repeating
// the accesses before it; so the core is stopped only between blocks, where the hook looks at
// these flags.
void Soc::interrupt_requested() {
  check_interrupts_ = true;
}

void Soc::stall_core_until(Instant until) {
  stalled_until_ = std::max(stalled_until_, until);
  stop_requested_ = true;
}

Instant Soc::next_deadline() const {
  Instant next = power_cut_at_;
  for (const Peripheral* p : timed_) {
    next = std::min(next, p->deadline());
  }
  return next;
}

void Soc::fire_due_events() {
  if (!fire_timed_events()) {
    return;
  }
  if (reset_pending_) {
    const auto cause = *std::exchange(reset_pending_, std::nullopt);
    reset_chip(cause);
  }
  if (scs_->reset_requested()) {
    reset_chip(sim::ResetCause::PowerOn);
  }
}

bool Soc::fire_timed_events() {
  for (;;) {
    if (power_cut_at_ <= now_) {
      power_cut_at_ = kNever;
      set_powered(false);
      return false;
    }
    Peripheral* due = nullptr;
    Instant at = kNever;
    for (Peripheral* p : timed_) {
      const Instant t = p->deadline();
      if (t < at) {
        at = t;
        due = p;
      }
    }
    if (due == nullptr || at > now_ || reset_pending_) {
      break;
    }
    // The model acts at its own instant; the core may have run a few cycles past it.
    const Instant core_time = now_;
    now_ = at;
    activity_ = true;
    const bool requested_before = std::exchange(check_interrupts_, false);
    due->on_deadline(at);
    const bool requested = check_interrupts_;
    check_interrupts_ = requested || requested_before;
    now_ = std::max(now_, core_time);
    if (watch_) {
      watch_();
    }
    if (requested && interrupt_taken_before(at)) {
      break;
    }
  }
  return true;
}

// An event raised an interrupt that the core takes at once: it has begun the entry before the
// events due after this instant (within the block it just ran) happen, so those come after the
// entry, and an interrupt one of them raises waits, as on the chip, even where its number is
// lower (the receive transfer that follows a flagged byte by a few cycles, after the serial
// error interrupt).
bool Soc::interrupt_taken_before(Instant at) const {
  if (!powered_ || locked_up_ || now_ < stalled_until_) {
    return false;
  }
  uint32_t primask = 0;
  uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
  return scs_->next_to_take(primask & 1U) != 0 && next_deadline() > at;
}

void Soc::run_until(Instant until, const std::function<bool()>& stop) {
  stop_condition_ = stop;
  until_ = until;
  while (now_ < until) {
    if (stop && stop()) {
      break;
    }
    stop_requested_ = false;
    fire_due_events();
    if (!powered_ || locked_up_) {
      now_ = std::max(now_, std::min(next_deadline(), until));
      continue;
    }
    if (now_ < stalled_until_) {
      now_ = std::min({stalled_until_, next_deadline(), until});
      continue;
    }
    take_pending_exception();
    run_instructions(std::min(next_deadline(), until));
  }
  stop_condition_ = nullptr;
}

void Soc::on_block(uint32_t address, uint32_t size) {
  // A stop requested here takes effect before this block runs, so it is charged only when it
  // runs (the hook comes again when the core resumes here).
  bool stop = now_ >= run_limit_ || stop_requested_;
  if (!stop && check_interrupts_) {
    check_interrupts_ = false;
    uint32_t primask = 0;
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
    stop = scs_->next_to_take(primask & 1U) != 0 || reset_pending_.has_value() ||
           scs_->reset_requested();
  }
  if (std::exchange(fast_forward_, false) && !stop && fast_forward(address)) {
    return;  // the core goes on where the idle pass would be; that block is charged there
  }
  if (stop) {
    bool continued = false;
    if (settings_.events_in_hook) {
      // An exception must not unwind through the emulator: it leaves the run from its end.
      try {
        continued = continue_in_place(address);
      } catch (...) {
        hook_failure_ = std::current_exception();
      }
    }
    if (!continued) {
      uc_emu_stop(uc_);
      return;
    }
    if (redirected_) {
      return;  // the core goes to a handler: this block runs, and is charged, after it
    }
  }
  if (footprint_.traced()) {
    PassFootprint::Block block{address,        now_ - previous_boundary_, {}, previous_fallthrough_,
                               previous_cond_, footprint_.writes_so_far()};
    for (size_t r = 0; r < kTracedRegisters.size(); ++r) {
      uc_reg_read(uc_, kTracedRegisters[r], &block.registers[r]);
    }
    footprint_.block(block);
  }
  const BlockCost& cost = costs_->of(address, size);
  int64_t cycles = cost.cycles + int64_t{cost.flash_waits} * flash_latency_;
  if (previous_cond_ && address == previous_fallthrough_) {
    cycles -= 1 + flash_latency_;  // the conditional branch before was not taken
  }
  previous_cond_ = cost.ends_in_conditional;
  previous_fallthrough_ = address + size;
  now_ += Cycles{cycles * core_clock_scale_};
  instructions_ += cost.instructions;
  if (cost.changes_primask) {
    check_interrupts_ = true;  // looked at before the next block
  }
}

// What run_until's loop does when the core stops before a block, done without leaving the
// emulator: restarting it costs far more than the events themselves. The rare cases (power,
// reset, a stalled core, a tool's stop condition, the end of the run) still leave it.
bool Soc::continue_in_place(uint32_t address) {
  if (stop_condition_ || stop_requested_ || now_ >= until_ || power_cut_at_ <= now_) {
    return false;
  }
  fire_timed_events();
  if (!powered_ || locked_up_ || now_ < stalled_until_ || stop_requested_ ||
      reset_pending_.has_value() || scs_->reset_requested()) {
    return false;
  }
  redirected_ = false;
  resume_address_ = address;
  take_pending_exception();
  resume_address_.reset();
  if (locked_up_) {
    return false;
  }
  run_limit_ = std::min(next_deadline(), until_);
  return true;
}

void Soc::run_instructions(Instant limit) {
  run_limit_ = limit;
  uint32_t pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  in_emulation_ = true;
  const uc_err err = uc_emu_start(uc_, pc | 1U, 0, 0, 0);
  in_emulation_ = false;
  if (hook_failure_) {
    std::rethrow_exception(std::exchange(hook_failure_, nullptr));
  }
  if (pending_fault_) {
    if (undo_store_) {
      std::memcpy(ram_.data() + (undo_store_->address - kRamBase), undo_store_->bytes.data(), 4);
      undo_store_.reset();
    }
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    char what[64];
    std::snprintf(what, sizeof what, "core exception %u at 0x%08X", *pending_fault_, pc);
    pending_fault_.reset();
    hard_fault(what);
    return;
  }
  if (err == UC_ERR_OK) {
    return;
  }
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  // A branch to EXC_RETURN: the core stops at the magic address (as an exception or as a fetch
  // from unmapped memory) and the return is ours to do.
  if (pc >= 0xFFFFFFF0U) {
    return_from_exception(pc | 1U);
    return;
  }
  uint32_t lr = 0;
  uc_reg_read(uc_, UC_ARM_REG_LR, &lr);
  char where[48];
  std::snprintf(where, sizeof where, " at 0x%08X (LR 0x%08X)", pc, lr);
  hard_fault(std::string(uc_strerror(err)) + where);
}

}  // namespace emu
