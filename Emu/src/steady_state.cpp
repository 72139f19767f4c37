// Moments of the chip compared as seen from their own time, and the instants a jump moves.
#include "emu/steady_state.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "emu/memory_map.h"

namespace emu {
namespace {

// Every instant a part of the state holds, in a fixed order.
std::vector<Instant*> instants_of(ModelStates& m) {
  std::vector<Instant*> all = {
      &m.adc.regulator_ready_at_, &m.adc.ready_at_,           &m.adc.calibration_done_at_,
      &m.adc.config_ready_at_,    &m.adc.conversion_done_at_, &m.flash.busy_until_,
      &m.iwdg.pr_update_at_,      &m.iwdg.rlr_update_at_,     &m.iwdg.winr_update_at_,
      &m.iwdg.reloaded_at_,       &m.iwdg.expires_at_,        &m.rcc.switch_at_,
      &m.rcc.hse_ready_at_,       &m.rcc.pll_ready_at_,       &m.rcc.lsi_ready_at_,
      &m.scs.systick_zero_at_,    &m.usart1.shift_done_at_,   &m.usart1.te_ack_at_,
      &m.usart1.re_ack_at_,       &m.usart1.rx_request_at_,   &m.usart1.line_free_at_};
  for (TimerState* t : {&m.tim3, &m.tim6, &m.tim7}) {
    all.push_back(&t->base_time_);
    all.push_back(&t->next_event_);
  }
  for (UsartState::Arriving& byte : m.usart1.arriving_) {
    all.push_back(&byte.start);
    all.push_back(&byte.end);
  }
  return all;
}

// The harness's own instants (a power cut, a refresh stall) are not among them: they stay put
// and compare as they are. Nor the instants of broken rules: a record of the past.
std::vector<Instant*> instants_of(SocState& s) {
  std::vector<Instant*> all = {&s.stalled_until_, &s.previous_boundary_};
  for (Instant& at : s.pin_changed_at_) {
    all.push_back(&at);
  }
  return all;
}

bool same_instant(Instant a, Instant a_now, Instant b, Instant b_now) {
  if (a == kNever || b == kNever) {
    return a == b;
  }
  return (a == b && a <= a_now) || a - a_now == b - b_now;
}

// Compares the instants pairwise and, where they match, sets both to the same value, so that the
// parts can then be compared whole.
template <class Part>
bool instants_match(Part& a, Instant a_now, Part& b, Instant b_now) {
  const std::vector<Instant*> in_a = instants_of(a);
  const std::vector<Instant*> in_b = instants_of(b);
  if (in_a.size() != in_b.size()) {
    return false;
  }
  for (size_t i = 0; i < in_a.size(); ++i) {
    if (!same_instant(*in_a[i], a_now, *in_b[i], b_now)) {
      return false;
    }
    *in_a[i] = *in_b[i] = Instant{};
  }
  return true;
}

template <class Part>
void move_matching(Part& now, Part anchor, Instant now_at, Instant anchor_at, Cycles by) {
  const std::vector<Instant*> in_now = instants_of(now);
  const std::vector<Instant*> in_anchor = instants_of(anchor);
  for (size_t i = 0; i < in_now.size() && i < in_anchor.size(); ++i) {
    Instant& at = *in_now[i];
    if (at != kNever && *in_anchor[i] != kNever && at - now_at == *in_anchor[i] - anchor_at) {
      at += by;
    }
  }
}

// The chip's own part with what only counts left out (the idle skip keeps a copy of the static
// data, the millisecond count with it).
SocState without_counts(SocState s, std::span<const uint32_t> counting_words) {
  for (const uint32_t address : counting_words) {
    const size_t at = address - kRamBase;
    if (address >= kRamBase && at + 4 <= s.idle_static_.size()) {
      std::fill_n(s.idle_static_.begin() + static_cast<std::ptrdiff_t>(at), 4, uint8_t{0});
    }
  }
  s.now_ = Instant{};
  s.instructions_ = 0;
  s.exceptions_taken_ = 0;
  s.skipped_passes_ = 0;
  s.passes_ = 0;
  s.counter_reads_ = 0;
  s.steady_jumps_ = 0;
  s.jumped_time_ = Cycles{};
  s.footprint_ = s.footprint_.without_pass_count();
  if (s.idle_pass_) {
    s.idle_pass_->footprint = s.idle_pass_->footprint.without_pass_count();
  }
  return s;
}

bool same_ram(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
              std::span<const uint32_t> counting_words) {
  if (a.size() != b.size()) {
    return false;
  }
  std::vector<uint32_t> left_out(counting_words.begin(), counting_words.end());
  std::ranges::sort(left_out);
  size_t from = 0;
  for (const uint32_t address : left_out) {
    const size_t at = address - kRamBase;
    if (address < kRamBase || at < from || at + 4 > a.size()) {
      continue;
    }
    if (std::memcmp(a.data() + from, b.data() + from, at - from) != 0) {
      return false;
    }
    from = at + 4;
  }
  return std::memcmp(a.data() + from, b.data() + from, a.size() - from) == 0;
}

}  // namespace

bool same_from_now(const Snapshot& earlier, const Snapshot& later,
                   std::span<const uint32_t> counting_words) {
  if (!(earlier.core == later.core) || !(earlier.flash == later.flash) ||
      !same_ram(earlier.ram, later.ram, counting_words)) {
    return false;
  }
  const Instant a_now = earlier.chip.now_;
  const Instant b_now = later.chip.now_;
  ModelStates a_models = earlier.models;
  ModelStates b_models = later.models;
  if (!instants_match(a_models, a_now, b_models, b_now) || !(a_models == b_models)) {
    return false;
  }
  SocState a_chip = without_counts(earlier.chip, counting_words);
  SocState b_chip = without_counts(later.chip, counting_words);
  return instants_match(a_chip, a_now, b_chip, b_now) && a_chip == b_chip;
}

void move_instants(ModelStates& now, const ModelStates& anchor, Instant now_at, Instant anchor_at,
                   Cycles by) {
  move_matching(now, anchor, now_at, anchor_at, by);
}

void move_instants(SocState& now, const SocState& anchor, Cycles by) {
  const Instant now_at = now.now_;
  move_matching(now, anchor, now_at, anchor.now_, by);
}

}  // namespace emu
