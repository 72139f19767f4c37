// The steady-state skip of the simulated chip.
//
// The run is deterministic: from the same complete state, with nothing from outside acting, the
// chip and the firmware go through the same steps. So when the complete state at the top of a
// main-loop pass (firmware memory, registers, every model, instants taken relative to now) is
// byte for byte the one seen at an earlier pass at the same call site, with no harness turn,
// scheduled fault, flash use, wait or read of the time in between, the stretch between them repeats
// for as long as nothing from outside acts. Whole repeats are jumped: every instant moves along,
// the counts grow as in the repeats, and every observer follows or refuses.
//
// A basic timer that runs freely (the boot-window timer keeps interrupting after the window has
// closed, with nothing left to do) would keep the whole state from ever repeating, and the tick,
// whose period is no multiple of the pilot's, would stretch the repeat to minutes. The phase of
// such a source is left out while its handler is proved to change nothing: every real run of it
// in the stretch, and a trial run on every distinct image of memory and registers the stretch
// passes through where it could strike instead (after device events, after handlers, at the main
// loop's refresh: a repeat holds no other waiting, so no interrupt falls due while a handler
// runs), put back afterwards so that the trial leaves no trace. Over a jump such a source keeps
// its own schedule; its interrupts in the jumped time count as handled, and the tick's as counted.
#include <algorithm>
#include <cstring>

#include "sim/mcu.h"

namespace sim {
namespace {

// After a free source's handler was seen to act, how long before it is given another chance; each
// time it acts again the wait doubles, up to `kMostRetryDoublings` times, so that a source that
// acts all the time (the tick of an idle station samples the pilot) leaves the search with its
// phase counted time to find the longer repeat.
constexpr Cycles kRetryAfter = cycles(std::chrono::seconds{1});
constexpr uint8_t kMostRetryDoublings = 7;
// How long the models may go without standing as at the anchor before a new anchor is taken.
constexpr Cycles kPhasesLost = cycles(std::chrono::seconds{20});
// What a search costs against the plain simulation while it runs, about: it is given up once it
// has cost more than a jump could still save before the next thing from outside.
constexpr int64_t kSearchCost = 10;
// The most the images a free source's handler is tried on may hold. Where the stretch passes
// through more (a buzzer or a blinking light whose phase walks against the tick), the proof is
// given up and the sources' phases are counted, as for a source that acted: without a bound a
// search over a long wait held gigabytes.
constexpr size_t kMostImageBytes = size_t{64} << 20;

uint64_t hash_of(std::span<const std::byte> bytes) {
  // Four lanes of multiply-and-mix over 64-bit words: only picks the candidates, which are then
  // compared in full.
  uint64_t lanes[4] = {0x9E3779B97F4A7C15ULL, 0xC2B2AE3D27D4EB4FULL, 0x165667B19E3779F9ULL,
                       0x27D4EB2F165667C5ULL};
  size_t i = 0;
  for (; i + 32 <= bytes.size(); i += 32) {
    for (size_t lane = 0; lane < 4; ++lane) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i + 8 * lane, sizeof word);
      lanes[lane] = (lanes[lane] ^ word) * 0x100000001B3ULL;
      lanes[lane] ^= lanes[lane] >> 29;
    }
  }
  uint64_t hash = lanes[0] ^ (lanes[1] << 1) ^ (lanes[2] << 2) ^ (lanes[3] << 3);
  for (; i < bytes.size(); ++i) {
    hash = (hash ^ static_cast<uint64_t>(bytes[i])) * 0x100000001B3ULL;
  }
  return hash;
}

}  // namespace

bool Mcu::RecordSet::insert(std::span<const std::byte> record) {
  auto& bucket = records_[hash_of(record)];
  const auto same = [&record](const std::vector<std::byte>& known) {
    return same_bytes(known, record);
  };
  if (std::any_of(bucket.begin(), bucket.end(), same)) {
    return false;
  }
  bucket.emplace_back(record.begin(), record.end());
  bytes_ += record.size();
  return true;
}

bool Mcu::source_running(size_t source) const {
  if (source == kTickSource) {
    return systick_enabled_;
  }
  const Timer& timer = *timers()[source];
  return timer.basic() && timer.running();
}

uint64_t Mcu::source_restarts(size_t source) const {
  return source == kTickSource ? systick_configurations_ : timers()[source]->restarts();
}

int Mcu::source_exception(size_t source) const {
  return source == kTickSource ? kSysTickException : exception_number(timers()[source]->irq());
}

// Whether a free source struck since the last event of any other device, so that the main loop
// may be running this pass only because of it.
bool Mcu::reached_by_free_source() const {
  Instant fixed = fixed_fired_at_;
  for (size_t i = 0; i < kFreeSources; ++i) {
    if (!free_candidate(i)) {
      fixed = std::max(fixed, source_fired_at_[i]);
    }
  }
  for (size_t i = 0; i < kFreeSources; ++i) {
    if (free_candidate(i) && source_fired_at_[i] >= fixed) {
      return true;
    }
  }
  return false;
}

bool Mcu::free_candidate(size_t source) const {
  return source_running(source) &&
         now_ - acted_at_[source] > kRetryAfter * (int64_t{1} << retry_doublings_[source]);
}

void Mcu::note_acted(size_t source) {
  acted_at_[source] = now_;
  retry_doublings_[source] =
      std::min(static_cast<uint8_t>(retry_doublings_[source] + 1), kMostRetryDoublings);
}

bool Mcu::repeat_possible() const {
  return memory_ != nullptr && powered_ && !stop_ && !call_hook_ &&
         (!interrupt_hook_ || interrupt_hook_allows_jump_) &&
         current_priority_ == kThreadPriority && systick_held_until_ == kNever &&
         !flash_.busy(now_) && (sim_registers.flash.SR & kFlashSr_Bsy) == 0 && usart_.quiet() &&
         external_limit() > now_;
}

// The earliest instant at which something from outside acts on the chip: the harness taking its
// turn, a power cut, a watchdog stall or a delayed tick.
Instant Mcu::external_limit() const {
  Instant limit = std::min(deadline_, power_cut_);
  if (stall_until_ > now_) {
    limit = std::min(limit, stall_from_);
  }
  return std::min(limit, systick_delay_from_);
}

// Where every model stands against now: a cheap first test before the whole state is compared.
std::array<int64_t, 6> Mcu::phases() const {
  const auto relative = [this](Instant at) {
    return at == kNever ? INT64_MIN : (at - now_).count();
  };
  const auto timer_phase = [&](size_t i) {
    return anchor_.free[i] ? INT64_MIN : relative(timers()[i]->next_event());
  };
  return {timer_phase(0),
          timer_phase(1),
          timer_phase(2),
          relative(adc_.next_event()),
          systick_enabled_ && !anchor_.free[kTickSource] ? relative(systick_next_) : INT64_MIN,
          watchdog_running_ ? relative(watchdog_expiry_) : INT64_MIN};
}

bool Mcu::save_state(StateWriter& out, bool for_image) const {
  if (!memory_->save_state(out, !for_image)) {
    return false;
  }
  // A free timer's own registers and line change with its phase alone: left out.
  std::byte* registers = out.extend(sizeof sim_registers);
  std::memcpy(registers, &sim_registers, sizeof sim_registers);
  Nvic nvic = nvic_;
  for (size_t i = 0; i < kTimers; ++i) {
    if (anchor_.free[i]) {
      const auto* block = reinterpret_cast<const std::byte*>(timers()[i]->registers());
      const auto offset =
          static_cast<size_t>(block - reinterpret_cast<const std::byte*>(&sim_registers));
      std::memset(registers + offset, 0, sizeof(TIM_TypeDef));
      nvic.set_line(timers()[i]->irq(), false);
    }
  }
  nvic.save_state(out);
  gpio_.save_state(out);
  dma_.save_state(out);
  usart_.save_state(out);
  out.put(current_priority_);
  out.put(resets_);
  out.put(pwm_enabled_);
  out.put(oscillators_.hse_ready);
  out.put(oscillators_.lsi_ready);
  out.put(oscillators_.pll_ready);
  out.put(oscillators_.pll_r_hz);
  out.put(hclk_hz_);
  out.put(pclk_hz_);
  out.put(clock_gates_);
  out.put(systick_enabled_);
  out.put(systick_period_);
  out.put(watchdog_running_);
  out.put(watchdog_prescaler_code_);
  out.put(watchdog_reload_);
  out.put(watchdog_timeout_);
  if (for_image) {
    return true;
  }
  for (size_t i = 0; i < kTimers; ++i) {
    timers()[i]->save_state(out, !anchor_.free[i]);
  }
  adc_.save_state(out);
  out.put(activity_);
  out.put(idle_copy_taken_);
  out.put(anchor_.free[kTickSource] ? kNever : systick_next_);
  out.put(watchdog_running_ ? watchdog_expiry_ : kNever);
  return true;
}

void Mcu::set_anchor(const void* call_site) {
  anchor_.set = false;
  for (size_t i = 0; i < kFreeSources; ++i) {
    anchor_.free[i] = free_candidate(i);
    anchor_.inert[i] = anchor_.free[i];
    anchor_.restarts[i] = source_restarts(i);
    anchor_.strikes[i] = 0;
  }
  anchor_.images.clear();
  last_image_.restart(now_);
  scratch_.restart(now_);
  if (!save_state(scratch_)) {
    return;
  }
  anchor_.set = true;
  anchor_.at = now_;
  anchor_.call_site = call_site;
  anchor_.phases = phases();
  anchor_.phases_seen = now_;
  anchor_.state.assign(scratch_.bytes().begin(), scratch_.bytes().end());
  anchor_.pin_changes = gpio_.change_times();
  anchor_.ticks = tick_count_;
  anchor_.interrupts = interrupts_taken_;
  anchor_.skipped_passes = skipped_passes_;
  anchor_.time_reads = time_reads_;
  anchor_.flash_uses = flash_uses_;
  anchor_.spends = spends_;
  anchor_.limit = external_limit();
  observer_.repeat_search_started(now_);
  if (!observer_.accepts_time_jump()) {
    // An observer that refuses before anything happened (noise on a line, a buzzer sounding)
    // refuses at the end too: look again a while later.
    anchor_.set = false;
    no_anchor_before_ = now_ + kRetryAfter;
    return;
  }
  note_image();
}

bool Mcu::free_sources_inert() const {
  for (size_t i = 0; i < kFreeSources; ++i) {
    if (anchor_.free[i] && (!anchor_.inert[i] || source_restarts(i) != anchor_.restarts[i])) {
      return false;
    }
  }
  return true;
}

// A point where a free source's interrupt could strike: after device events, the top of a pass,
// or the end of a handler. Each image seen for the first time gets a trial run of every free
// source's handler.
void Mcu::note_image() {
  if (!std::any_of(anchor_.inert.begin(), anchor_.inert.end(), [](bool b) { return b; })) {
    return;
  }
  image_.restart(now_);
  if (!save_state(image_, true) || same_bytes(image_.bytes(), last_image_.bytes())) {
    return;  // the image the last point showed: already tried
  }
  last_image_.restart(now_);
  last_image_.put_bytes(image_.bytes().data(), image_.bytes().size());
  if (!anchor_.images.insert(image_.bytes())) {
    return;
  }
  if (anchor_.images.bytes() > kMostImageBytes) {
    anchor_.inert.fill(false);
    anchor_.images.clear();
    return;
  }
  for (size_t i = 0; i < kFreeSources; ++i) {
    if (anchor_.inert[i] && !probe_inert(i)) {
      anchor_.inert[i] = false;
    }
  }
}

// Runs source `i`'s handler as if its interrupt struck now, and tells whether the run left the
// whole state as it was. The run is a trial: memory, registers, interrupt lines and the tick
// count are put back after it, and a driver call that could act outside (a pin that changes, the
// line, the time, another handler) ends it at once, before the call does anything. A timer's
// handler may make one call (its own dispatch) before that; the tick's none.
bool Mcu::probe_inert(size_t i) {
  const int exception = source_exception(i);
  const auto handler = entry_.vectors[static_cast<size_t>(exception)];
  if (handler == nullptr) {
    return false;
  }
  if (i == kTickSource) {
    // The tick strikes here only if nothing else pending goes first; where something does, the
    // image that handler leaves is tried instead. Where the mask holds it back, it would strike
    // at a point that is not looked at: no proof.
    Nvic with_tick = nvic_;
    with_tick.pend_systick();
    const auto first = with_tick.next_to_take(kThreadPriority);
    if (!first) {
      return false;
    }
    if (*first != kSysTickException) {
      return true;
    }
  }
  trial_before_.restart(now_);
  save_state(trial_before_, true);
  trial_memory_.restart(now_);
  memory_->save_state(trial_memory_, false);
  const SimRegisterSpace registers = sim_registers;
  const Nvic nvic = nvic_;
  const int interrupted = current_priority_;
  const bool activity = activity_;
  const uint32_t ticks = tick_count_;
  bool inert = false;
  if (i == kTickSource) {
    trial_calls_ = 1;
  } else {
    timers()[i]->raise_update_flag();
    nvic_.acknowledge(exception);
    trial_calls_ = 0;
  }
  current_priority_ = nvic_.priority(exception);
  try {
    handler();
    trial_calls_ = -1;
    current_priority_ = interrupted;
    trial_after_.restart(now_);
    save_state(trial_after_, true);
    inert = same_bytes(trial_after_.bytes(), trial_before_.bytes());
  } catch (const TrialEnded&) {
    inert = false;
  }
  trial_calls_ = -1;
  memory_->restore_state(trial_memory_.bytes());
  sim_registers = registers;
  nvic_ = nvic;
  current_priority_ = interrupted;
  activity_ = activity;
  tick_count_ = ticks;
  ++trial_runs_;
  return inert;
}

// A handler run while a repeat is looked for: a free source's must change nothing; after any other,
// the image it leaves is one a free source's interrupt could strike.
void Mcu::run_watched(int exception, FirmwareEntry::Handler handler) {
  for (size_t i = 0; i < kFreeSources; ++i) {
    if (anchor_.free[i] && exception == source_exception(i)) {
      ++anchor_.strikes[i];
      if (!anchor_.inert[i]) {
        handler();
        return;
      }
      StateWriter before(now_);
      save_state(before, true);
      const uint64_t reads = time_reads_;
      handler();
      StateWriter after(now_);
      save_state(after, true);
      if (!same_bytes(after.bytes(), before.bytes()) || time_reads_ != reads) {
        anchor_.inert[i] = false;
      }
      return;
    }
  }
  handler();
  if (anchor_.set) {
    note_image();
  }
}

void Mcu::look_for_repeat(const void* call_site) {
  if (!repeat_possible()) {
    anchor_.set = false;
    return;
  }
  if (external_limit() == limit_after_jump_ || (!anchor_.set && now_ < no_anchor_before_)) {
    return;  // less than a repeat is left before the limit the last jump stopped at
  }
  for (size_t i = 0; i < kFreeSources; ++i) {
    if (source_restarts(i) != restarts_seen_[i]) {
      restarts_seen_[i] = source_restarts(i);
      acted_at_[i] = now_;
    }
  }
  if (!anchor_.set || anchor_.call_site != call_site ||
      now_ - anchor_.at > settings_.steady_state_horizon) {
    // From a settled pass only: after a quiet pass the idle skip's copy of the memory is the
    // memory, so the anchor holds no trace of how it was reached.
    if (!activity_ && !reached_by_free_source()) {
      if (!anchor_.set) {
        search_began_ = now_;
      }
      set_anchor(call_site);
    } else {
      anchor_.set = false;
    }
    return;
  }
  if ((now_ - search_began_) * kSearchCost > external_limit() - now_) {
    anchor_.set = false;  // no longer worth it: plain simulation up to the next harness turn
    anchor_.images.clear();
    no_anchor_before_ = external_limit();
    return;
  }
  if (!free_sources_inert()) {
    // A free source did something: look again with its phase counted.
    for (size_t i = 0; i < kFreeSources; ++i) {
      if (anchor_.free[i] && (!anchor_.inert[i] || source_restarts(i) != anchor_.restarts[i])) {
        note_acted(i);
      }
    }
    set_anchor(call_site);
    return;
  }
  if (now_ - anchor_.at > kRetryAfter) {
    for (size_t i = 0; i < kFreeSources; ++i) {
      if (!anchor_.free[i] && free_candidate(i)) {
        // A source that acted has been quiet for a while: try it free, unless its handler would
        // still act on the image at hand, which would only end the search under way.
        if (probe_inert(i)) {
          set_anchor(call_site);
          return;
        }
        note_acted(i);
      }
    }
  }
  if (activity_ || !idle_copy_taken_ || !memory_->unchanged_since_snapshot()) {
    note_image();  // something may have changed since the last image
  }
  if (phases() != anchor_.phases) {
    if (now_ - anchor_.phases_seen > kPhasesLost) {
      // The models never stood as at the anchor again: it was taken before the run settled.
      set_anchor(call_site);
    }
    return;
  }
  anchor_.phases_seen = now_;
  scratch_.restart(now_);
  if (!save_state(scratch_) || !same_bytes(scratch_.bytes(), anchor_.state) ||
      time_reads_ != anchor_.time_reads || flash_uses_ != anchor_.flash_uses ||
      spends_ != anchor_.spends || external_limit() != anchor_.limit) {
    return;
  }
  const Cycles cycle = now_ - anchor_.at;
  const Instant limit = external_limit();
  if (limit == kNever || cycle <= Cycles{0}) {
    return;
  }
  // Whole repeats that end before anything from outside acts.
  const int64_t repeats = (limit - now_ - Cycles{1}) / cycle;
  if (repeats < 1) {
    return;
  }
  if (!observer_.accepts_time_jump() || (watch_ && !(watch_allows_jump_ && watch_allows_jump_()))) {
    set_anchor(call_site);  // this stretch showed something: look again from here
    return;
  }
  jump(repeats, cycle);
  anchor_.set = false;
  limit_after_jump_ = limit;
}

void Mcu::jump(int64_t repeats, Cycles cycle) {
  const Cycles by = cycle * repeats;
  const auto times = static_cast<uint64_t>(repeats);
  uint64_t free_strikes = 0;
  for (const uint64_t strikes : anchor_.strikes) {
    free_strikes += strikes;
  }
  now_ += by;
  interrupts_taken_ += times * (interrupts_taken_ - anchor_.interrupts - free_strikes);
  skipped_passes_ += times * (skipped_passes_ - anchor_.skipped_passes);
  if (anchor_.free[kTickSource]) {
    // Every tick falling due in the jumped time is taken and counted, as the handler would.
    if (systick_next_ <= now_) {
      const int64_t due = (now_ - systick_next_) / systick_period_ + 1;
      systick_next_ += systick_period_ * due;
      tick_count_ += static_cast<uint32_t>(due);
      interrupts_taken_ += static_cast<uint64_t>(due);
    }
  } else {
    tick_count_ += static_cast<uint32_t>(times * (tick_count_ - anchor_.ticks));
    if (systick_enabled_) {
      systick_next_ += by;
    }
  }
  if (watchdog_running_) {
    watchdog_expiry_ += by;
  }
  for (size_t i = 0; i < kFreeSources; ++i) {
    if (anchor_.free[i]) {
      retry_doublings_[i] = 0;  // shown to change nothing over a whole repeat
    }
  }
  for (size_t i = 0; i < kTimers; ++i) {
    if (anchor_.free[i]) {
      interrupts_taken_ += static_cast<uint64_t>(timers()[i]->catch_up(now_));
    } else {
      timers()[i]->shift_time(by);
    }
  }
  adc_.shift_time(by);
  gpio_.shift_changes(anchor_.pin_changes, by);
  update_rare_events();  // a stall's or a flash operation's part in it depends on the time
  ++time_jumps_;
  jumped_time_ += by;
  observer_.time_jumped(by);
}

}  // namespace sim
