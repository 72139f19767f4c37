// One up-counting timer (TIM3, TIM6 or TIM7) driven by its own settings: prescaler, period,
// compare values and enable bits, read from its register block as the hardware would.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/clock.h"
#include "sim/nvic.h"
#include "sim/state_writer.h"
#include "stm32g070xx.h"

namespace sim {

inline constexpr uint32_t kTimUif = 1U << 0;
inline constexpr uint32_t kTimCen = 1U << 0;

class Timer {
 public:
  Timer(TIM_TypeDef& regs, IRQn_Type irq, int channel_count, Nvic& nvic);

  void reset();

  // Writes prescaler and period and forces an update event: the counter restarts at 0, the
  // preloaded values are loaded and the update flag is left set.
  void generate_update(Instant now);
  void start(Instant now);
  // Stopping keeps the counter where it is.
  void stop(Instant now);
  bool running() const { return running_; }

  void set_kernel_clock_period(Cycles period) { kernel_period_ = period; }
  // The kernel clock changes under a running counter: it goes on from where it stands.
  void rescale_clock(Instant now, Cycles kernel_period);
  void set_interrupt_enable(uint32_t dier_bits, bool on);
  void clear_flags(uint32_t sr_bits);
  void set_channel_output(int channel, bool on, Instant now);

  // The next instant at which the counter reaches its period or a compare value.
  Instant next_event() const { return next_event_; }
  void advance(Instant now);

  uint32_t counter(Instant now) const;
  bool channel_enabled(int channel) const;
  // Reference output of a PWM-mode-1 channel: high while the counter is below the compare value.
  bool channel_high(int channel) const { return output_high_[static_cast<size_t>(channel)]; }
  Cycles count_period() const { return tick_; }

  // For the steady-state skip: the counter's state, instants relative to now (its phase only if
  // asked); a jump in time; and, for a counter left to run freely over a jump, its periods up to
  // `now` as if their updates had been handled (returns how many).
  void save_state(StateWriter& out, bool with_phase) const;
  void shift_time(Cycles by);
  int64_t catch_up(Instant now);
  const TIM_TypeDef* registers() const { return &regs_; }
  IRQn_Type irq() const { return irq_; }
  // A basic timer: no channels, so its only effect is its update interrupt.
  bool basic() const { return channel_count_ == 0; }
  // Starts and stops so far.
  uint64_t restarts() const { return restarts_; }
  // As an update would: the flag and the interrupt line (for a trial run of the handler).
  void raise_update_flag() {
    regs_.SR = regs_.SR | kTimUif;
    update_line();
  }

  // Called whenever a channel output changes level (the pins follow it).
  void on_output_change(std::function<void()> callback) { output_changed_ = std::move(callback); }

 private:
  void begin_period(Instant start);
  void schedule();
  void update_line();
  uint32_t compare_value(int channel) const;

  TIM_TypeDef& regs_;
  IRQn_Type irq_;
  int channel_count_;
  Nvic& nvic_;
  std::function<void()> output_changed_;

  Cycles kernel_period_{3};
  Cycles tick_{1};
  uint32_t top_ = 0;  // the period value: the counter runs 0..top_
  bool running_ = false;
  Instant period_start_{};
  Cycles frozen_{0};  // position in the period while stopped
  std::array<uint32_t, 4> active_compare_{};
  std::array<bool, 4> compare_done_{};
  std::array<bool, 4> output_high_{};
  Instant next_event_ = kNever;
  uint64_t restarts_ = 0;
};

}  // namespace sim
