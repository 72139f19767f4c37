// Reset and clock control: oscillators and the PLL with their ready flags and start-up times, the
// system clock switch, bus prescalers, the peripheral clock gates and the reset flags; and the
// power controller's voltage range.
#pragma once

#include <optional>
#include <string>

#include "emu/peripheral.h"

namespace emu {

enum class Gate { Iop, Ahb, Apb1, Apb2, None };

struct RccState {
  uint32_t cr_ = 0;  // the control bits only; ready flags come from the instants below
  uint32_t icscr_ = 0x40U << 8;
  uint32_t cfgr_ = 0;
  uint32_t pllcfgr_ = 0x1000;
  uint32_t cier_ = 0;
  uint32_t iopenr_ = 0, ahbenr_ = 0x100, apbenr1_ = 0, apbenr2_ = 0;
  uint32_t ccipr_ = 0, bdcr_ = 0;
  uint32_t csr_control_ = 0;  // LSION
  uint32_t csr_flags_ = 0;
  uint32_t sws_ = 0;  // the clock actually in use
  uint32_t switching_to_ = 0;
  Instant switch_at_ = kNever;
  bool lsi_forced_ = false;
  bool crystal_failed_ = false;
  bool css_flag_ = false;  // CSSF
  Instant hse_ready_at_ = kNever, pll_ready_at_ = kNever, lsi_ready_at_ = kNever;
  // Sleep-mode clock enables (IOP, AHB, APB1, APB2): every existing gate on at reset.
  uint32_t smenr_[4] = {};
  // Peripheral resets (IOP, AHB, APB1, APB2).
  uint32_t rstr_[4] = {};
  bool operator==(const RccState&) const = default;
};

class Rcc final : public Peripheral, public ModelState<RccState> {
 public:
  static constexpr uint32_t kBase = 0x40021000U;
  explicit Rcc(Soc& soc) : Peripheral(soc, "RCC", kBase, 0x400) {
    reset();
    power_on_flags();
  }

  uint32_t read(uint32_t offset) override;
  std::optional<uint32_t> peek(uint32_t offset) const override;
  void write(uint32_t offset, uint32_t value, uint32_t mask) override;
  void reset() override;
  Instant deadline() const override;
  void on_deadline(Instant now) override;

  void power_on_flags() { csr_flags_ = kPwrRstF | kPinRstF; }
  void watchdog_reset_flags() { csr_flags_ |= kIwdgRstF | kPinRstF; }
  bool enabled(Gate gate, unsigned bit) const;
  int64_t sysclk_hz() const;
  int64_t hclk_hz() const;
  int64_t pclk_hz() const;
  int64_t timer_hz() const;  // doubled when the APB prescaler divides
  int64_t usart1_hz() const;
  int64_t adc_async_hz() const;
  bool lsi_ready() const { return lsi_ready_at_ <= now(); }
  void force_lsi_on();  // the independent watchdog keeps its oscillator running
  // The crystal stops (and the PLL it feeds loses its lock), or works again from its next
  // switch-on. A board's fault: it outlives resets. With the clock security system on, the
  // system clock moves to HSI16 and the NMI is raised; without it a clock taken from the crystal
  // stops.
  void set_crystal_failed(bool failed);

 private:
  static constexpr uint32_t kPwrRstF = bit(27);
  static constexpr uint32_t kPinRstF = bit(26);
  static constexpr uint32_t kIwdgRstF = bit(29);
  int64_t pll_input_hz() const;
  int64_t pllr_hz() const;
  int64_t pllp_hz() const;
  // What is wrong with the PLL's settings against its limits, if anything.
  std::optional<std::string> pll_settings_fault() const;
  int64_t source_hz(uint32_t sw) const;
  bool hse_ready() const { return hse_ready_at_ <= now(); }
  bool pll_ready() const { return pll_ready_at_ <= now(); }
  void try_switch();
  void clock_security_trips(bool system_on_crystal);
  void write_cr(uint32_t value, uint32_t mask);
};

struct PwrState {
  uint32_t cr1_ = 0x208, cr2_ = 0, cr3_ = 0x8000, cr4_ = 0;
  uint32_t pull_[12] = {};
  bool operator==(const PwrState&) const = default;
};

class Pwr final : public Peripheral, public ModelState<PwrState> {
 public:
  static constexpr uint32_t kBase = 0x40007000U;
  explicit Pwr(Soc& soc) : Peripheral(soc, "PWR", kBase, 0x400) { reset(); }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value, uint32_t mask) override;
  void reset() override;
  bool clocked() const override;
  bool range2() const { return field(cr1_, 9, 2) == 2; }
};

}  // namespace emu
