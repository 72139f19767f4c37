// The Cortex-M0+ interrupt controller as the firmware meets it: two priority bits, level-sensitive
// device lines, the system tick exception and the global mask.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>

#include "sim/state_writer.h"
#include "stm32g070xx.h"

namespace sim {

// Exception numbers as in the vector table: 15 is the system tick, 16 + n is device interrupt n.
inline constexpr int kSysTickException = 15;
inline constexpr int kFirstDeviceException = 16;
inline constexpr int kExceptionCount = 48;
// Execution priority of thread mode: below every configurable priority (0 to 3).
inline constexpr int kThreadPriority = 4;

constexpr int exception_number(IRQn_Type irq) {
  return kFirstDeviceException + irq;
}

class Nvic {
 public:
  void reset();

  void set_priority(int exception, int priority);
  int priority(int exception) const { return priority_[static_cast<size_t>(exception)]; }
  void enable(IRQn_Type irq) { enabled_ |= bit(irq); }
  void disable(IRQn_Type irq) { enabled_ &= ~bit(irq); }
  bool enabled(IRQn_Type irq) const { return (enabled_ & bit(irq)) != 0; }

  // A device's interrupt line: high while the device has an enabled, uncleared event.
  void set_line(IRQn_Type irq, bool high) {
    lines_ = high ? (lines_ | bit(irq)) : (lines_ & ~bit(irq));
  }
  bool line(IRQn_Type irq) const { return (lines_ & bit(irq)) != 0; }
  void pend_systick() { systick_pending_ = true; }
  bool systick_pending() const { return systick_pending_; }
  // Software pending, as a debugger or a test would set it.
  void pend(IRQn_Type irq) { soft_pending_ |= bit(irq); }

  void set_primask(bool masked) { primask_ = masked; }
  bool primask() const { return primask_; }

  // Whether anything is pending, enabled and unmasked (at some priority).
  bool any_takeable() const {
    return !primask_ && (systick_pending_ || ((lines_ | soft_pending_) & enabled_) != 0);
  }
  // The exception that would be taken now by code running at `current_priority`, if any.
  std::optional<int> next_to_take(int current_priority) const {
    if (!any_takeable()) {
      return std::nullopt;  // the common case, kept inline
    }
    return highest_pending(current_priority);
  }
  void save_state(StateWriter& out) const {
    out.put(priority_);
    out.put(enabled_);
    out.put(lines_);
    out.put(soft_pending_);
    out.put(systick_pending_);
    out.put(primask_);
  }
  // Entering a handler clears its pending state (a line that stays high pends it again).
  void acknowledge(int exception);

 private:
  // Inline: taken once or twice per interrupt, and an out-of-line optional comes back through
  // memory.
  std::optional<int> highest_pending(int current_priority) const {
    uint32_t pending = (lines_ | soft_pending_) & enabled_;
    int best = -1;
    int best_priority = current_priority;
    // Lower exception number wins a tie, so scan upwards and take only strictly better ones.
    if (systick_pending_ && priority_[kSysTickException] < best_priority) {
      best = kSysTickException;
      best_priority = priority_[kSysTickException];
    }
    while (pending != 0) {
      const int exception = kFirstDeviceException + std::countr_zero(pending);
      pending &= pending - 1;
      if (priority_[static_cast<size_t>(exception)] < best_priority) {
        best = exception;
        best_priority = priority_[static_cast<size_t>(exception)];
      }
    }
    return best < 0 ? std::nullopt : std::optional<int>(best);
  }
  static uint32_t bit(IRQn_Type irq) { return 1U << static_cast<unsigned>(irq); }

  std::array<uint8_t, kExceptionCount> priority_{};
  uint32_t enabled_ = 0;
  uint32_t lines_ = 0;
  uint32_t soft_pending_ = 0;
  bool systick_pending_ = false;
  bool primask_ = false;
};

}  // namespace sim
