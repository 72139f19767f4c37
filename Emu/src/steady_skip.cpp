// The steady-state skip of the emulated chip.
//
// The run is deterministic: from the same whole state, with nothing from outside acting, the
// core and the models go through the same steps. So when the chip stands at a main-loop pass
// boundary exactly as it stood at an earlier one (core registers, RAM, flash, every model, the
// chip's own bookkeeping, instants taken relative to now), with no read of the time in between,
// the stretch between them repeats for as long as nothing from outside acts. Whole repeats are
// jumped: every instant that moves with the repeats moves along, the counters (and the
// firmware's millisecond count) grow as in the repeats, and the board's observers follow or
// refuse.
#include <unicorn/unicorn.h>

#include <cstring>

#include "emu/adc.h"
#include "emu/dma.h"
#include "emu/flash_interface.h"
#include "emu/gpio.h"
#include "emu/iwdg.h"
#include "emu/rcc.h"
#include "emu/steady_state.h"
#include "emu/system_control.h"
#include "emu/timer.h"
#include "emu/usart.h"
#include "steady_anchor.h"

namespace emu {
namespace {

// After an observer refused at the start of a search, how long before looking again.
constexpr Cycles kRetryAfter = sim::cycles(std::chrono::seconds{1});

uint32_t word_at(const std::vector<uint8_t>& ram, uint32_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, ram.data() + offset, sizeof value);
  return value;
}

}  // namespace

bool Soc::in_tick_handler() const {
  const auto& active = scs_->state().active_;
  return !active.empty() && active.back() == kSysTick;
}

bool Soc::repeat_possible() const {
  // Only the alignment check's hook sees the reads of the millisecond count; with events
  // between instructions the seeded strikes never repeat.
  return settings_.steady_skip && settings_.unaligned_faults &&
         !settings_.events_between_instructions && powered_ && !locked_up_ && !clock_stopped_ &&
         debugger_ == nullptr && !debug_hooks_ && block_counters_.empty() && !stop_condition_ &&
         (!interrupt_hook_ || interrupt_hook_allows_jump_) && now_ >= stalled_until_ &&
         flash_interface_->deadline() == kNever && !refresh_stalled() && external_limit() > now_;
}

Instant Soc::external_limit() const {
  Instant limit = std::min(until_, power_cut_at_);
  if (refresh_stall_from_ > now_) {
    limit = std::min(limit, refresh_stall_from_);
  } else if (refresh_stall_until_ > now_) {
    limit = std::min(limit, refresh_stall_until_);
  }
  return limit;
}

// Where a model's next event stands against now (INT64_MIN: it has none).
int64_t Soc::phase_of(const Peripheral& model) const {
  const Instant at = model.deadline();
  return at == kNever ? INT64_MIN : (at - now_).count();
}

bool Soc::phases_match(const std::vector<int64_t>& phases) const {
  const auto& models = running_models();
  if (models.size() != phases.size()) {
    return false;
  }
  for (size_t i = 0; i < models.size(); ++i) {
    if (phase_of(*models[i]) != phases[i]) {
      return false;
    }
  }
  return true;
}

std::vector<int64_t> Soc::phases() const {
  std::vector<int64_t> all;
  all.reserve(timed_.size());
  for (const Peripheral* p : running_models()) {
    all.push_back(phase_of(*p));
  }
  return all;
}

void Soc::set_anchor() {
  anchor_ = std::make_unique<Anchor>(
      Anchor{capture(false), phases(), now_, counter_reads_, external_limit()});
  observer_.repeat_search_started(now_);
  if (!observer_.accepts_time_jump()) {
    // An observer that refuses before anything happened (noise on a line, a buzzer sounding)
    // refuses at the end too: look again a while later.
    anchor_.reset();
    no_anchor_before_ = now_ + kRetryAfter;
  }
}

void Soc::look_for_repeat() {
  if (!repeat_possible()) {
    anchor_.reset();
    return;
  }
  const Instant limit = external_limit();
  if (limit == kNever || limit == limit_after_jump_ || (!anchor_ && now_ < no_anchor_before_)) {
    return;  // less than a repeat is left before the limit the last jump stopped at
  }
  // Anchors only at a settled pass: one in which nothing happened, so that the state holds no
  // trace of how it was reached.
  if (!anchor_ || now_ - anchor_->state.chip.now_ > settings_.steady_horizon) {
    if (!activity_) {
      set_anchor();
    } else {
      anchor_.reset();
    }
    return;
  }
  const Instant anchor_at = anchor_->state.chip.now_;
  if (now_ - anchor_at > limit - now_) {
    // A repeat found from here on would be too long to fit before the limit even once.
    anchor_.reset();
    no_anchor_before_ = limit;
    return;
  }
  if (!phases_match(anchor_->phases)) {
    if (now_ - anchor_->phases_seen > settings_.steady_phases_lost && !activity_) {
      // The models never stood as at the anchor again: it was taken before the run settled.
      set_anchor();
    }
    return;
  }
  anchor_->phases_seen = now_;
  if (counter_reads_ != anchor_->counter_reads || limit != anchor_->limit) {
    anchor_.reset();  // the stretch read the time or met the outside: look again from here
    return;
  }
  Snapshot current = capture(false);
  const uint32_t counter = settings_.tick_counter;
  const std::span<const uint32_t> counting(&counter, counter != 0 ? 1 : 0);
  if (!same_from_now(anchor_->state, current, counting)) {
    return;
  }
  const Cycles cycle = now_ - anchor_at;
  const int64_t repeats = cycle > Cycles{0} ? (limit - now_ - Cycles{1}) / cycle : 0;
  if (repeats < 1) {
    return;
  }
  if (!observer_.accepts_time_jump() || (watch_ && !(watch_allows_jump_ && watch_allows_jump_()))) {
    set_anchor();  // this stretch showed something: look again from here
    return;
  }
  jump(repeats, cycle, current);
  anchor_.reset();
  limit_after_jump_ = limit;
}

void Soc::jump(int64_t repeats, Cycles cycle, Snapshot& current) {
  const Snapshot& anchor = anchor_->state;
  const Cycles by = cycle * repeats;
  const auto times = static_cast<uint64_t>(repeats);
  move_instants(current.models, anchor.models, now_, anchor.chip.now_, by);
  restore_models(current.models);
  move_instants(static_cast<SocState&>(*this), anchor.chip, by);
  // What counts grows as in the repeats.
  const auto grow = [times](uint64_t& counter, uint64_t then) {
    counter += times * (counter - then);
  };
  grow(instructions_, anchor.chip.instructions_);
  grow(exceptions_taken_, anchor.chip.exceptions_taken_);
  grow(skipped_passes_, anchor.chip.skipped_passes_);
  const uint64_t passes_before = passes_;
  grow(passes_, anchor.chip.passes_);
  const auto more_passes = static_cast<uint32_t>(passes_ - passes_before);
  footprint_.count_passes(more_passes);
  if (idle_pass_) {
    idle_pass_->footprint.count_passes(more_passes);
  }
  if (counter_offset_ != UINT32_MAX) {
    const uint32_t count = word_at(ram_, counter_offset_);
    const uint32_t grown =
        count + static_cast<uint32_t>(times) * (count - word_at(anchor.ram, counter_offset_));
    std::memcpy(ram_.data() + counter_offset_, &grown, sizeof grown);
    // The idle skip's copy of the static data, taken at the pass boundary before, holds the
    // count as it stood then, which grows alike.
    if (counter_offset_ + 4 <= idle_static_.size()) {
      uint32_t copied = 0;
      std::memcpy(&copied, idle_static_.data() + counter_offset_, sizeof copied);
      copied += grown - count;
      std::memcpy(idle_static_.data() + counter_offset_, &copied, sizeof copied);
    }
  }
  now_ += by;
  ++steady_jumps_;
  jumped_time_ += by;
  if (in_emulation_) {
    run_limit_ = std::min(next_deadline(), until_);
  }
  observer_.time_jumped(by);
}

}  // namespace emu
