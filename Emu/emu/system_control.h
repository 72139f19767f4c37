// The Cortex-M0+ core's own peripherals at 0xE000E000: the interrupt controller (enable, pending
// and two-bit priority registers), the system control block (ICSR, VTOR, AIRCR, SCR, CCR, SHPR2/3)
// and SysTick. They decide which exception the core takes next; the core enters and leaves it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "emu/peripheral.h"

namespace emu {

inline constexpr int kNmi = 2;
inline constexpr int kHardFault = 3;
inline constexpr int kSvCall = 11;
inline constexpr int kPendSv = 14;
inline constexpr int kSysTick = 15;
inline constexpr int kIrq0 = 16;
inline constexpr int kExceptionCount = 48;

struct SystemControlState {
  std::array<bool, kExceptionCount> pending_{};
  std::array<uint8_t, kExceptionCount> priority_{};  // 0..3
  std::array<bool, 32> line_{};
  bool nmi_line_ = false;
  uint32_t enabled_ = 0;
  int pending_count_ = 0;
  std::vector<int> active_;
  uint32_t vtor_ = 0;
  uint32_t scr_ = 0;
  bool reset_requested_ = false;
  // SysTick: the counter is computed from the instant it next reaches zero.
  uint32_t systick_csr_ = 0;
  uint32_t systick_reload_ = 0;
  Instant systick_zero_at_ = kNever;
  uint32_t systick_stopped_value_ = 0;
  bool operator==(const SystemControlState&) const = default;
};

class SystemControl final : public Peripheral, public ModelState<SystemControlState> {
 public:
  static constexpr uint32_t kBase = 0xE000E000U;
  explicit SystemControl(Soc& soc) : Peripheral(soc, "SCS", kBase, 0x1000) { reset(); }

  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value, uint32_t mask) override;
  void reset() override;
  Instant deadline() const override { return systick_enabled() ? systick_zero_at_ : kNever; }
  void on_deadline(Instant now) override;

  // A device's interrupt line (level): while high and the interrupt is not active it is pending.
  void set_irq_line(int irq, bool high);
  // The NMI's request line (the clock security system's flag): while high the NMI is pending
  // again as soon as it is not active, so a handler that leaves the flag set runs again.
  void set_nmi_line(bool high);
  void set_pending(int exception);

  // The exception to take now, or 0: the highest-priority pending one (lowest number on a tie)
  // that pre-empts the current execution priority (PRIMASK raises it to 0).
  int next_to_take(bool primask) const;
  // Whether a pending exception would pre-empt what runs once the current one returns.
  int next_after_return(bool primask) const;
  void activate(int exception);    // entry: pending -> active
  void deactivate(int exception);  // return
  int active() const { return active_.empty() ? 0 : active_.back(); }
  bool in_handler() const { return !active_.empty(); }
  size_t nesting() const { return active_.size(); }
  // Whether `exception` would pre-empt the current execution priority.
  bool preempts(int exception, bool primask) const {
    return priority(exception) < execution_priority(primask, 0);
  }
  bool any_pending() const { return pending_count_ > 0; }
  uint32_t vector_table() const { return vtor_; }
  int priority(int exception) const;
  // HCLK changed: the counter goes on from where it is, at the new rate.
  void hclk_changed();
  bool reset_requested() const { return reset_requested_; }

 private:
  bool systick_enabled() const { return (systick_csr_ & 1U) != 0; }
  int execution_priority(bool primask, size_t skip_last) const;
  int64_t systick_hz() const;
  uint32_t systick_current() const;
  void systick_restart(uint32_t current);
  void systick_catch_up();
  void recount_pending();
};

}  // namespace emu
