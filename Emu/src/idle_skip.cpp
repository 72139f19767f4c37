// The idle skip: a main-loop pass that changed nothing repeats until the next event, so whole
// passes are jumped; a pass known to repeat the last idle one is not run at all.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "emu/memory_map.h"
#include "emu/peripheral.h"
#include "emu/soc.h"
#include "emu/system_control.h"
#include "engine.h"

namespace emu {

void Soc::main_loop_pass_boundary() {
  if (scs_->in_handler()) {
    return;
  }
  if (settings_.steady_skip) {
    look_for_repeat();
  }
  ++passes_;
  std::array<uint32_t, 16> regs{};
  for (int r = 0; r <= 12; ++r) {
    uc_reg_read(uc_, UC_ARM_REG_R0 + r, &regs[static_cast<size_t>(r)]);
  }
  uc_reg_read(uc_, UC_ARM_REG_SP, &regs[13]);
  uc_reg_read(uc_, UC_ARM_REG_LR, &regs[14]);
  Cycles pass = now_ - previous_boundary_;
  // What a pass can read: the static data and the stack in use (below SP lies only what
  // handlers left, which nothing reads).
  const size_t static_size = settings_.static_end > kRamBase
                                 ? std::min(settings_.static_end - kRamBase, kRamSize)
                                 : kRamSize;
  const size_t stack_from = std::clamp<size_t>(regs[13] - kRamBase, static_size, kRamSize);
  const std::span<const uint8_t> statics(ram_.data(), static_size);
  const std::span<const uint8_t> stack(ram_.data() + stack_from, kRamSize - stack_from);
  const bool same = !activity_ && regs == idle_registers_ &&
                    std::ranges::equal(statics, idle_static_) &&
                    std::ranges::equal(stack, idle_stack_);
  idle_registers_ = regs;
  if (!same) {
    idle_static_.assign(statics.begin(), statics.end());
    idle_stack_.assign(stack.begin(), stack.end());
  }
  bool repeats = same;
  // The idle pass that the passes from here repeat, when it is known.
  const IdlePass* repeated = nullptr;
  if (same && settings_.unaligned_faults && footprint_.complete()) {
    // The pass just ended changed nothing: remember what it depended on (the access hook saw
    // every access), so that the same pass is known idle when a later one starts like it.
    if (!idle_pass_) {
      idle_pass_.emplace(kRamSize);
    }
    std::swap(idle_pass_->footprint, footprint_);
    idle_pass_->registers = regs;
    idle_pass_->mode = mode_registers();
    idle_pass_->length = pass;
    idle_pass_->flash_latency = flash_latency_;
    idle_pass_->core_clock_scale = core_clock_scale_;
    repeated = &*idle_pass_;
  } else if (!same && settings_.idle_skip && idle_pass_repeats(regs)) {
    // An interrupt changed what the loop does not look at: the next pass is that idle pass
    // again, so it need not run to prove it.
    repeats = true;
    pass = idle_pass_->length;
    repeated = &*idle_pass_;
  }
  // A pass that may turn out idle is traced, so that a later one known to repeat it can start
  // from where it is at any block.
  const bool memo = settings_.idle_skip && settings_.unaligned_faults;
  footprint_.start(static_cast<uint32_t>(static_size), static_cast<uint32_t>(stack_from),
                   memo && !repeats);
  fast_forward_ = memo && repeats && idle_pass_ && idle_pass_->footprint.traced();
  activity_ = false;
  previous_boundary_ = now_;
  if (!repeats || !settings_.idle_skip || pass <= Cycles{0}) {
    return;
  }
  // The core's stop may be older than a deadline that has since moved later (a reloaded
  // counter); there it would only find nothing due.
  if (in_emulation_) {
    run_limit_ = std::min(next_deadline(), until_);
  }
  // Every pass that ends no later than the next event repeats this one exactly: each of its
  // blocks starts before the event, so none of them would have noticed it. Land on the last
  // such boundary; the event then meets the core where it would have without the skip.
  Instant next = std::min(next_deadline(), run_limit_);
  if (refresh_stall_from_ > now_) {
    // From there on the refreshes are lost, one at that very instant too: the refresh the skip
    // lands on must come before it. (A pass can be a few cycles long; landing on the stall's
    // first instant kept one refresh too many and moved the watchdog's reset by a pass.)
    next = std::min(next, refresh_stall_from_ - Cycles{1});
  }
  const int64_t passes = (next - now_) / pass;
  if (passes > 0) {
    // Below the stack pointer the skipped passes leave what their callees wrote there; put it
    // there as the last of them would, so that RAM ends as without the skip. (Every other write
    // of the idle pass puts back what is there: the bytes it met still hold what it found.)
    if (repeated != nullptr && repeated->footprint.traced()) {
      for (const PassFootprint::Write& w : repeated->footprint.writes()) {
        std::memcpy(ram_.data() + w.offset, &w.value, w.size);
      }
    }
    now_ += pass * passes;
    previous_boundary_ = now_;
    skipped_passes_ += static_cast<uint64_t>(passes);
  }
}

// The program counter as the engine last synchronised it (the start of the block the boundary
// lies in) tells one refresh in the code from another.
std::array<uint32_t, 4> Soc::mode_registers() const {
  uint32_t apsr = 0, primask = 0, control = 0, pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_APSR, &apsr);
  uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
  uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  return {apsr & 0xF0000000U, primask, control, pc};
}

// The pass runs the same instructions as the idle one if it starts from the same registers and
// every read meets the value that one met: the bytes of RAM it touched, the peripheral registers
// it read (which must read without effect), and its writes still change nothing. Nothing may be
// pending, or it would be taken during the pass.
bool Soc::idle_pass_repeats(const std::array<uint32_t, 16>& registers) const {
  if (!idle_pass_ || scs_->any_pending()) {
    return false;
  }
  const IdlePass& idle = *idle_pass_;
  if (idle.registers != registers || idle.flash_latency != flash_latency_ ||
      idle.core_clock_scale != core_clock_scale_ || idle.mode != mode_registers() ||
      !idle.footprint.ram_matches(ram_)) {
    return false;
  }
  for (const PassFootprint::Access& read : idle.footprint.reads()) {
    if (peek(read.address, read.size) != read.value) {
      return false;
    }
  }
  for (const PassFootprint::Access& write : idle.footprint.quiet_writes()) {
    const Peripheral* p = decode(write.address);
    if (p == nullptr || !p->clocked()) {
      return false;
    }
    const uint32_t offset = write.address - p->base();
    if (!p->changes_nothing(offset & ~3U, write.value << lane_shift(offset),
                            lane_mask(offset, write.size))) {
      return false;
    }
  }
  return true;
}

// The pass from here repeats the idle one block by block: where the core would stop (the next
// event or the end of the run, at the first block starting at or after it), the idle pass had
// these registers and RAM held what it is now plus the pass's stores so far. Nothing else moves.
bool Soc::fast_forward(uint32_t address) {
  if (!idle_pass_) {
    return false;  // forgotten since the boundary (new code in flash)
  }
  const auto blocks = idle_pass_->footprint.blocks();
  if (blocks.empty() || blocks[0].address != address ||
      blocks[0].offset != now_ - previous_boundary_ ||
      blocks[0].previous_conditional != previous_cond_ ||
      blocks[0].previous_fallthrough != previous_fallthrough_) {
    return false;
  }
  const Cycles stop = run_limit_ - previous_boundary_;
  size_t k = 0;
  while (k + 1 < blocks.size() && blocks[k].offset < stop) {
    ++k;
  }
  // Where events strike between instructions, the core meets the event inside the block that
  // holds its instant, not at the next one.
  if (settings_.events_between_instructions && k > 0 && blocks[k].offset > stop) {
    --k;
  }
  if (k == 0) {
    return false;
  }
  const PassFootprint::Block& block = blocks[k];
  for (const PassFootprint::Write& w : idle_pass_->footprint.writes().first(block.writes)) {
    std::memcpy(ram_.data() + w.offset, &w.value, w.size);
  }
  for (size_t r = 0; r < kTracedRegisters.size(); ++r) {
    uc_reg_write(uc_, kTracedRegisters[r], &block.registers[r]);
  }
  const uint32_t pc = block.address | 1U;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
  now_ = previous_boundary_ + block.offset;
  footprint_.skipped_blocks();  // this pass is the idle one: it must not replace it
  previous_cond_ = block.previous_conditional;
  previous_fallthrough_ = block.previous_fallthrough;
  return true;
}

}  // namespace emu
