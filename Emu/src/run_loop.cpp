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
  for (const Peripheral* p : running_models()) {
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
    for (Peripheral* p : running_models()) {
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
  if (!powered_ || locked_up_ || clock_stopped_ || now_ < stalled_until_) {
    return false;
  }
  uint32_t primask = 0;
  uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
  return scs_->next_to_take(primask & 1U) != 0 && next_deadline() > at;
}

void Soc::run_until(Instant until, const std::function<bool()>& stop) {
  stop_condition_ = stop;
  until_ = until;
  // A core halted inside a block finishes it before anything else happens (as without the halt).
  while (now_ < until || resume_in_block_) {
    if (resume_in_block_) {
      run_instructions(std::min(next_deadline(), until));
      if (pending_halt_) {
        deliver_halt(*std::exchange(pending_halt_, std::nullopt));
      }
      continue;
    }
    if (stop && stop()) {
      break;
    }
    stop_requested_ = false;
    fire_due_events();
    if (!powered_ || locked_up_ || clock_stopped_) {
      if (debugger_ != nullptr && debugger_->halt_requested()) {
        deliver_halt(Halt{HaltReason::Interrupted});
        continue;
      }
      now_ = std::max(now_, std::min(next_deadline(), until));
      continue;
    }
    if (now_ < stalled_until_) {
      now_ = std::min({stalled_until_, next_deadline(), until});
      continue;
    }
    if (sleeping_) {
      // WFI: woken by an exception that would pre-empt were PRIMASK clear; under PRIMASK the
      // core goes on after the WFI without taking it.
      if (scs_->next_to_take(false) == 0) {
        now_ = std::max(now_, std::min(next_deadline(), until));
        continue;
      }
      sleeping_ = false;
    }
    if (const auto at = std::exchange(reset_in_invalid_state_, std::nullopt)) {
      invalid_state("reset vector without the Thumb bit", *at);
      continue;
    }
    take_pending_exception();
    if (std::exchange(halt_at_start_, false)) {
      deliver_halt(Halt{HaltReason::Attached});
      continue;
    }
    run_instructions(std::min(next_deadline(), until));
    if (pending_halt_) {
      deliver_halt(*std::exchange(pending_halt_, std::nullopt));
    }
  }
  stop_condition_ = nullptr;
}

void Soc::on_block(uint32_t address, uint32_t size) {
  block_progress_.armed = false;
  wfi_end_ = 0;
  // A stop requested here takes effect before this block runs, so it is charged only when it
  // runs (the hook comes again when the core resumes here).
  if (resume_in_block_) {
    const bool same = *std::exchange(resume_in_block_, std::nullopt) == address;
    if (same) {
      return;  // the rest of a block that was charged where it began
    }
  }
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
      stopped_before_ = address;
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
  if (!block_counters_.empty()) {
    // Fibonacci hashing of the halfword address spreads neighbouring blocks apart.
    const uint64_t hash = uint64_t{address >> 1} * 0x9E3779B97F4A7C15ULL;
    uint8_t& counter = block_counters_[(hash >> 32) % block_counters_.size()];
    counter = static_cast<uint8_t>(counter + (counter != 255U ? 1U : 0U));
  }
  const BlockCost& cost = costs_->of(address, size);
  int64_t cycles = cost.cycles + int64_t{cost.flash_waits} * flash_latency_;
  block_progress_ = {
      settings_.events_between_instructions, address, address, cycles, 0, cost.instructions, 0};
  if (previous_cond_ && address == previous_fallthrough_) {
    cycles -= 1 + flash_latency_;  // the conditional branch before was not taken
  }
  previous_cond_ = cost.ends_in_conditional;
  previous_fallthrough_ = address + size;
  wfi_end_ = cost.ends_in_wfi ? address + size : 0;
  now_ += Cycles{cycles * core_clock_scale_};
  instructions_ += cost.instructions;
  if (cost.changes_primask) {
    check_interrupts_ = true;  // looked at before the next block
  }
}

// A block is charged whole when it starts; an event due before one of its later instructions
// strikes there: the core is put back to that instruction's instant and the rest of the block is
// charged again when it runs (as a block of its own) after the handler.
void Soc::on_instruction(uint32_t address) {
  BlockProgress& b = block_progress_;
  if (!b.armed || address == b.start || address - b.previous > 4) {
    return;
  }
  const BlockCost previous = costs_->instruction(b.previous, address - b.previous);
  b.done += previous.cycles + int64_t{previous.flash_waits} * flash_latency_;
  ++b.executed;
  b.previous = address;
  const Cycles rest{(b.full - b.done) * core_clock_scale_};
  const Instant at = now_ - rest;
  if (!(at >= run_limit_ || check_interrupts_ || stop_requested_) || !strike_now()) {
    return;
  }
  now_ = at;
  bool continued = false;
  if (settings_.events_in_hook) {
    try {
      continued = continue_in_place(address);
    } catch (...) {
      hook_failure_ = std::current_exception();
    }
  }
  if (continued && !redirected_) {
    now_ += rest;  // nothing was taken: the block runs on as charged
    return;
  }
  b.armed = false;
  instructions_ -= static_cast<uint64_t>(b.instructions - b.executed);
  previous_cond_ = false;
  previous_fallthrough_ = 0;
  if (!continued) {
    uc_emu_stop(uc_);  // the engine stops before this instruction
  }
}

bool Soc::strike_now() {
  // splitmix64: a fair coin per boundary
  uint64_t z = (strike_state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return ((z ^ (z >> 31)) & 1U) != 0;
}

// What run_until's loop does when the core stops before a block, done without leaving the
// emulator: restarting it costs far more than the events themselves. The rare cases (power,
// reset, a stalled core, a tool's stop condition, the end of the run) still leave it.
bool Soc::continue_in_place(uint32_t address) {
  if (stop_condition_ || stop_requested_ || now_ >= until_ || power_cut_at_ <= now_) {
    return false;
  }
  fire_timed_events();
  if (!powered_ || locked_up_ || clock_stopped_ || now_ < stalled_until_ || stop_requested_ ||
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

void Soc::code_changed(uint32_t begin, uint32_t end) {
  if (begin >= kControlledFlash && end <= kControlledFlash + 0x1000) {
    return;  // the parameter pages are not executable here: nothing was translated
  }
  stale_code_.emplace_back(begin, end);
  if (begin >= kFlashBase && begin < kFlashBase + kFlashSize) {
    costs_->forget(begin, end);
  }
  if (in_emulation_) {
    stop_requested_ = true;  // dropped between runs, never under a running block
  }
}

// The engine keeps what it translated, keyed by address, whatever the memory now holds. (Its
// whole-cache flush costs tens of milliseconds of page faults: ranges are dropped instead.)
void Soc::drop_stale_translations() {
  for (const auto& [begin, end] : stale_code_) {
    check(uc_ctl_remove_cache(uc_, uint64_t{begin}, uint64_t{end}), "translation removal");
    // The same code as seen through the flash's alias at 0.
    if (begin >= kFlashBase && begin < kFlashBase + kFlashSize) {
      check(uc_ctl_remove_cache(uc_, uint64_t{begin - kFlashBase}, uint64_t{end - kFlashBase}),
            "translation removal");
    }
  }
  stale_code_.clear();
}

void Soc::run_instructions(Instant limit) {
  if (!stale_code_.empty()) {
    drop_stale_translations();
  }
  run_limit_ = limit;
  uint32_t pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  in_emulation_ = true;
  stopped_before_.reset();
  const uc_err err = uc_emu_start(uc_, pc | 1U, 0, 0, 0);
  in_emulation_ = false;
  // With an instruction hook (the debugger's, or the one that lets events strike between
  // instructions) the engine leaves the PC where its last instruction began, not at the block it
  // was stopped before: without this the core would run that instruction again.
  const bool instruction_hook = debug_hooks_ || settings_.events_between_instructions;
  if (const auto before = std::exchange(stopped_before_, std::nullopt);
      before && instruction_hook) {
    const uint32_t resume = *before | 1U;
    uc_reg_write(uc_, UC_ARM_REG_PC, &resume);
  }
  if (hook_failure_) {
    std::rethrow_exception(std::exchange(hook_failure_, nullptr));
  }
  if (pending_fault_) {
    if (undo_store_) {
      std::memcpy(ram_.data() + (undo_store_->address - kRamBase), undo_store_->bytes.data(), 4);
      undo_store_.reset();
    }
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    char what[96];
    if (*pending_fault_ == kNarrowSystemAccess) {
      std::snprintf(what, sizeof what,
                    "byte or half-word access to the system control space (block at 0x%08X)", pc);
    } else {
      std::snprintf(what, sizeof what, "core exception %u at 0x%08X", *pending_fault_, pc);
    }
    pending_fault_.reset();
    hard_fault(what);
    return;
  }
  if (err == UC_ERR_OK) {
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    // The engine stops right after a WFI, before the next block: the core sleeps from here.
    sleeping_ = wfi_end_ != 0 && pc == wfi_end_;
    wfi_end_ = 0;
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
