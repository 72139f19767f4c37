/*
 * Models a hardware timer by arithmetic on instants instead of counting: the counter is the time
 * since the period began, divided by the tick. Scheduling finds the earliest compare match or
 * period end, and advancing handles these events in time order up to now. Flags and their enables
 * drive the interrupt line, and a callback hears of output changes. Prescaler, top and latched
 * compare values are taken from the registers only when a period begins.
 */
#include "sim/timer.h"

#include <algorithm>

namespace sim {
namespace {

// Channels 0 and 1 sit in CCMR1, 2 and 3 in CCMR2, so the pair of bits repeats.
constexpr uint32_t kCcmrPreloadBit[4] = {1U << 3, 1U << 11, 1U << 3, 1U << 11};

}  // namespace

Timer::Timer(TIM_TypeDef& regs, IRQn_Type irq, int channel_count, Nvic& nvic)
    : regs_(regs), irq_(irq), channel_count_(channel_count), nvic_(nvic) {
  reset();
}

void Timer::reset() {
  regs_ = TIM_TypeDef{};
  kernel_period_ = Cycles{3};
  tick_ = kernel_period_;
  top_ = 0;
  running_ = false;
  period_start_ = Instant{};
  frozen_ = Cycles{0};
  active_compare_ = {};
  compare_done_ = {};
  output_high_ = {};
  next_event_ = kNever;
}

// With preload on, a new compare value waits for the next period; with it off, the live register
// is read.
uint32_t Timer::compare_value(int channel) const {
  const uint32_t ccmr = channel < 2 ? regs_.CCMR1 : regs_.CCMR2;
  if ((ccmr & kCcmrPreloadBit[channel]) != 0) {
    return active_compare_[static_cast<size_t>(channel)];
  }
  return (&regs_.CCR1)[channel];
}

// With a kernel period of 3 cycles, PSC 9 and ARR 99, a tick is 30 cycles and a period 3000.
void Timer::begin_period(Instant start) {
  // Prescaler and compare values are buffered and take effect here.
  tick_ = kernel_period_ * (static_cast<int64_t>(regs_.PSC & 0xFFFF) + 1);
  top_ = regs_.ARR & 0xFFFF;
  period_start_ = start;
  for (int ch = 0; ch < channel_count_; ++ch) {
    active_compare_[static_cast<size_t>(ch)] = (&regs_.CCR1)[ch] & 0xFFFF;
    compare_done_[static_cast<size_t>(ch)] = false;
  }
}

void Timer::generate_update(Instant now) {
  // Without this a stopped timer would later start from its old position instead of zero.
  frozen_ = Cycles{0};
  begin_period(now);
  bool changed = false;
  for (int ch = 0; ch < channel_count_; ++ch) {
    const bool high = compare_value(ch) > 0;
    changed |= output_high_[static_cast<size_t>(ch)] != high;
    output_high_[static_cast<size_t>(ch)] = high;
  }
  regs_.SR = regs_.SR | (kTimUif);
  update_line();
  schedule();
  if (changed && output_changed_) {
    output_changed_();
  }
}

void Timer::rescale_clock(Instant now, Cycles kernel_period) {
  const Cycles old = kernel_period_;
  kernel_period_ = kernel_period;
  // Tick and position scale alike, so the count stays: from 3 to 6 cycles, a tick of 30 becomes 60
  // and a position of 1200 becomes 2400.
  const auto scale = [&](Cycles c) { return c * kernel_period.count() / old.count(); };
  tick_ = scale(tick_);
  frozen_ = scale(frozen_);
  if (running_) {
    period_start_ = now - scale(now - period_start_);
    schedule();
  }
}

void Timer::start(Instant now) {
  if (running_) {
    return;
  }
  running_ = true;
  // Stops count too, so the repeat search notices when the firmware touches a free timer.
  ++restarts_;
  regs_.CR1 = regs_.CR1 | (kTimCen);
  period_start_ = now - frozen_;
  schedule();
}

void Timer::stop(Instant now) {
  if (!running_) {
    return;
  }
  frozen_ = std::clamp(now - period_start_, Cycles{0}, tick_ * (static_cast<int64_t>(top_) + 1));
  running_ = false;
  ++restarts_;
  regs_.CR1 = regs_.CR1 & (~kTimCen);
  regs_.CNT = counter(now);
  next_event_ = kNever;
}

uint32_t Timer::counter(Instant now) const {
  const Cycles position = running_ ? now - period_start_ : frozen_;
  return static_cast<uint32_t>(position / tick_);
}

bool Timer::channel_enabled(int channel) const {
  return (regs_.CCER & (1U << (4 * channel))) != 0;
}

void Timer::set_interrupt_enable(uint32_t dier_bits, bool on) {
  regs_.DIER = on ? (regs_.DIER | dier_bits) : (regs_.DIER & ~dier_bits);
  update_line();
}

void Timer::clear_flags(uint32_t sr_bits) {
  regs_.SR = regs_.SR & (~sr_bits);
  update_line();
}

void Timer::set_channel_output(int channel, bool on, Instant /*now*/) {
  const uint32_t enable_bit = 1U << (4 * channel);
  regs_.CCER = on ? (regs_.CCER | enable_bit) : (regs_.CCER & ~enable_bit);
  if (output_changed_) {
    output_changed_();
  }
}

void Timer::update_line() {
  // Flags and enables share bit positions; the line stays up until the flag is cleared or its
  // enable goes off.
  nvic_.set_line(irq_, (regs_.SR & regs_.DIER & 0x1F) != 0);
}

void Timer::schedule() {
  if (!running_) {
    next_event_ = kNever;
    return;
  }
  // With a tick of 30, top 99 and compare 40, the match comes at 1200 and, once done, the period
  // end at 3000. A compare above top never matches.
  Instant next = period_start_ + tick_ * (static_cast<int64_t>(top_) + 1);
  for (int ch = 0; ch < channel_count_; ++ch) {
    const uint32_t compare = compare_value(ch);
    if (!compare_done_[static_cast<size_t>(ch)] && compare <= top_) {
      next = std::min(next, period_start_ + tick_ * static_cast<int64_t>(compare));
    }
  }
  next_event_ = next;
}

void Timer::save_state(StateWriter& out, bool with_phase) const {
  out.put(kernel_period_);
  out.put(tick_);
  out.put(top_);
  out.put(running_);
  // A stopped counter keeps only its position.
  out.put(running_ && with_phase ? period_start_ : kNever);
  out.put(frozen_);
  for (size_t ch = 0; ch < active_compare_.size(); ++ch) {
    out.put(active_compare_[ch]);
    out.put(compare_done_[ch]);
    out.put(output_high_[ch]);
  }
  out.put(with_phase ? next_event_ : kNever);
}

void Timer::shift_time(Cycles by) {
  // A stopped timer's next event is kNever, which must not be moved.
  if (running_) {
    period_start_ += by;
    next_event_ += by;
  }
}

// Skips whole periods without raising the update flag; the caller counts them as interrupts. With
// a period of 3000 begun at 0, a call at 7500 returns 2 and leaves the period starting at 6000.
int64_t Timer::catch_up(Instant now) {
  if (!running_ || now < period_start_) {
    return 0;
  }
  const Cycles period = tick_ * (static_cast<int64_t>(top_) + 1);
  const int64_t periods = (now - period_start_) / period;
  if (periods > 0) {
    begin_period(period_start_ + period * periods);
    schedule();
  }
  return periods;
}

void Timer::advance(Instant now) {
  bool outputs_changed = false;
  while (running_ && next_event_ <= now) {
    const Instant at = next_event_;
    const Instant period_end = period_start_ + tick_ * (static_cast<int64_t>(top_) + 1);
    // The new period begins before the compares are checked, so a compare of 0 matches at this
    // same instant.
    if (at == period_end) {
      begin_period(at);
      regs_.SR = regs_.SR | (kTimUif);
      for (int ch = 0; ch < channel_count_; ++ch) {
        const bool high = compare_value(ch) > 0;
        outputs_changed |= output_high_[static_cast<size_t>(ch)] != high && channel_enabled(ch);
        output_high_[static_cast<size_t>(ch)] = high;
      }
    }
    for (int ch = 0; ch < channel_count_; ++ch) {
      const uint32_t compare = compare_value(ch);
      if (!compare_done_[static_cast<size_t>(ch)] && compare <= top_ &&
          period_start_ + tick_ * static_cast<int64_t>(compare) == at) {
        compare_done_[static_cast<size_t>(ch)] = true;
        regs_.SR = regs_.SR | (1U << (ch + 1));
        outputs_changed |= output_high_[static_cast<size_t>(ch)] && channel_enabled(ch);
        output_high_[static_cast<size_t>(ch)] = false;
      }
    }
    schedule();
  }
  update_line();
  if (outputs_changed && output_changed_) {
    output_changed_();
  }
}

}  // namespace sim
