// TIM3 (four compare channels, PWM on the pins) and the basic timers TIM6/TIM7: prescaler and
// period with their preload registers, the counter running on the timer kernel clock, update and
// compare events with their flags and interrupt line.
#pragma once

#include <array>

#include "emu/peripheral.h"

namespace emu {

struct TimerState {
  uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0,
           dcr_ = 0;
  uint32_t psc_ = 0, psc_active_ = 0, arr_ = 0, arr_active_ = 0;
  std::array<uint32_t, 4> ccr_{}, ccr_active_{};
  // The counter held `base_count_` at `base_time_`, a tick boundary; it counts from there while
  // running. `residual_` is the part of a tick that had passed when it stopped.
  uint32_t base_count_ = 0;
  Instant base_time_{};
  Cycles residual_{0};
  Cycles tick_{1};         // one count at the current prescaler and clock
  bool clock_on_ = false;  // the gate as the counter last saw it
  Instant next_event_ = kNever;
  std::array<bool, 4> level_{};
  std::array<bool, 4> enabled_{};
  bool operator==(const TimerState&) const = default;
};

class Timer final : public Peripheral, public ModelState<TimerState> {
 public:
  enum class Kind { General, Basic };
  Timer(Soc& soc, std::string_view name, uint32_t base, Kind kind, unsigned gate_bit, int irq);

  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value, uint32_t mask) override;
  void reset() override;
  bool clocked() const override;
  // A timer whose clock is gated off stands still.
  Instant deadline() const override { return clocked() ? next_event_ : kNever; }
  void on_deadline(Instant now) override;

  // The output of compare channel `ch` (0-based) when it drives its pin, else nothing.
  bool channel_output_enabled(unsigned ch) const;
  bool channel_level(unsigned ch) const;
  // The kernel clock changed: the counter goes on at the new rate from where it is.
  void clock_changed();
  // The clock gate in RCC changed: gated off, the counter and its prescaler stand still where
  // they are; gated on again, they go on from there.
  void gate_changed();

 private:
  bool running() const { return (cr1_ & 1U) != 0; }
  // Running with its clock: the counter moves.
  bool counting() const { return running() && clock_on_; }
  uint32_t counter() const;
  Cycles tick() const { return tick_; }
  void refresh_tick();
  void rebase(uint32_t count);
  void rebase_on_tick();  // keeps the prescaler's phase
  void update_event(bool from_overflow);
  void schedule();
  void refresh_outputs();
  void refresh_irq();

  Kind kind_;
  unsigned gate_bit_;
  int irq_;
};

}  // namespace emu
