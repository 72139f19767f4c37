#include "emu/rcc.h"

#include <algorithm>
#include <string>

#include "emu/soc.h"
#include "emu/system_control.h"

namespace emu {
namespace {

constexpr int64_t kHsiHz = 16'000'000;
constexpr int64_t kHseHz = 12'000'000;  // the board's crystal
constexpr int64_t kLsiHz = 32'000;

// CR bits.
constexpr uint32_t kHsiOn = bit(8), kHsiRdy = bit(10), kHseOn = bit(16), kHseRdy = bit(17),
                   kHseByp = bit(18), kCssOn = bit(19), kPllOn = bit(24), kPllRdy = bit(25);
// CIFR / CICR: the clock security system's flag and its clear bit.
constexpr uint32_t kCssFlag = bit(8);
constexpr uint32_t kPllREnable = bit(28);
constexpr uint32_t kCrWritable = kHsiOn | bit(9) | (7U << 11) | kHseOn | kHseByp | kCssOn | kPllOn;

// The bits that exist on this part in the four gate registers (IOP, AHB, APB1, APB2): the enables,
// the sleep-mode enables (which add SRAM's on AHB) and the resets.
constexpr uint32_t kIopGates = 0x2F, kAhbGates = 0x1101, kApb1Gates = 0x186E4C32U,
                   kApb2Gates = 0x0017D801U;
constexpr uint32_t kSleepGates[] = {kIopGates, kAhbGates | bit(9), kApb1Gates, kApb2Gates};
// RTCAPB and WWDG have no reset bit of their own.
constexpr uint32_t kResetGates[] = {kIopGates, kAhbGates, kApb1Gates & ~(bit(10) | bit(11)),
                                    kApb2Gates};

int64_t ahb_divider(uint32_t hpre) {
  if (hpre < 8) {
    return 1;
  }
  static constexpr int64_t kDividers[] = {2, 4, 8, 16, 64, 128, 256, 512};
  return kDividers[hpre - 8];
}

int64_t apb_divider(uint32_t ppre) {
  return ppre < 4 ? 1 : int64_t{1} << (ppre - 3);
}

}  // namespace

void Rcc::reset() {
  cr_ = kHsiOn;
  icscr_ = 0x40U << 8;
  cfgr_ = 0;
  pllcfgr_ = 0x1000;
  cier_ = 0;
  iopenr_ = 0;
  ahbenr_ = 0x100;
  apbenr1_ = 0;
  apbenr2_ = 0;
  ccipr_ = 0;
  csr_control_ = 0;
  css_flag_ = false;
  sws_ = 0;
  switching_to_ = 0;
  switch_at_ = kNever;
  lsi_forced_ = false;
  hse_ready_at_ = pll_ready_at_ = lsi_ready_at_ = kNever;
  std::copy(std::begin(kSleepGates), std::end(kSleepGates), std::begin(smenr_));
  std::fill(std::begin(rstr_), std::end(rstr_), 0U);
  // The backup domain (BDCR) and the reset flags survive a system reset.
}

bool Rcc::enabled(Gate gate, unsigned n) const {
  switch (gate) {
    case Gate::Iop:
      return (iopenr_ >> n) & 1U;
    case Gate::Ahb:
      return (ahbenr_ >> n) & 1U;
    case Gate::Apb1:
      return (apbenr1_ >> n) & 1U;
    case Gate::Apb2:
      return (apbenr2_ >> n) & 1U;
    case Gate::None:
      break;
  }
  return true;
}

int64_t Rcc::pll_input_hz() const {
  switch (field(pllcfgr_, 0, 2)) {
    case 2:
      return kHsiHz;
    case 3:
      return kHseHz;
    default:
      return 0;
  }
}

std::optional<std::string> Rcc::pll_settings_fault() const {
  const int64_t input = pll_input_hz();
  const int64_t m = field(pllcfgr_, 4, 3) + 1;
  const int64_t n = field(pllcfgr_, 8, 7);
  const int64_t r = field(pllcfgr_, 29, 3) + 1;
  const bool range2 = soc().pwr_range2();
  const int64_t vco = input * n / m;
  if (input / m < 2'660'000 || input / m > 16'000'000) {
    return "PLL input after M outside 2.66-16 MHz";
  }
  if (n < 8 || n > 86) {
    return "PLLN outside 8-86";
  }
  if (vco < 96'000'000 || vco > (range2 ? 128'000'000 : 344'000'000)) {
    return "PLL VCO outside its range";
  }
  if ((pllcfgr_ & kPllREnable) &&
      (vco / r < 12'000'000 || vco / r > (range2 ? 16'000'000 : 64'000'000))) {
    return "PLLRCLK outside its range";
  }
  return std::nullopt;
}

int64_t Rcc::pllr_hz() const {
  if (!(pllcfgr_ & kPllREnable)) {
    return 0;  // the R output is gated off
  }
  const int64_t m = field(pllcfgr_, 4, 3) + 1;
  const int64_t n = field(pllcfgr_, 8, 7);
  const int64_t r = field(pllcfgr_, 29, 3) + 1;
  return pll_input_hz() * n / m / r;
}

int64_t Rcc::pllp_hz() const {
  const int64_t m = field(pllcfgr_, 4, 3) + 1;
  const int64_t n = field(pllcfgr_, 8, 7);
  const int64_t p = field(pllcfgr_, 17, 5) + 1;
  return pll_input_hz() * n / m / p;
}

int64_t Rcc::sysclk_hz() const {
  return source_hz(sws_);
}

int64_t Rcc::hclk_hz() const {
  return sysclk_hz() / ahb_divider(field(cfgr_, 8, 4));
}
int64_t Rcc::pclk_hz() const {
  return hclk_hz() / apb_divider(field(cfgr_, 12, 3));
}
int64_t Rcc::timer_hz() const {
  return field(cfgr_, 12, 3) < 4 ? pclk_hz() : 2 * pclk_hz();
}

int64_t Rcc::usart1_hz() const {
  switch (field(ccipr_, 0, 2)) {
    case 0:
      return pclk_hz();
    case 1:
      return sysclk_hz();
    case 2:
      return kHsiHz;
    default:
      return 32768;
  }
}

int64_t Rcc::adc_async_hz() const {
  switch (field(ccipr_, 30, 2)) {
    case 0:
      return sysclk_hz();
    case 1:
      return (cr_ & kPllOn) && pll_ready() && (pllcfgr_ & bit(16)) ? pllp_hz() : 0;
    case 2:
      return kHsiHz;
    default:
      return 0;
  }
}

void Rcc::set_crystal_failed(bool failed) {
  crystal_failed_ = failed;
  if (!failed || hse_ready_at_ == kNever) {
    return;
  }
  const bool was_running = hse_ready();
  const bool system_on_crystal =
      was_running && (sws_ == 1 || (sws_ == 2 && field(pllcfgr_, 0, 2) == 3));
  hse_ready_at_ = kNever;
  const bool pll_on_crystal = field(pllcfgr_, 0, 2) == 3 && pll_ready_at_ != kNever;
  if (pll_on_crystal) {
    pll_ready_at_ = kNever;
  }
  if (was_running && (cr_ & kCssOn)) {
    clock_security_trips(system_on_crystal);
    return;
  }
  // Without the clock security system nothing switches the system to another clock: it stops.
  if (system_on_crystal) {
    soc().system_clock_lost();
  }
}

// The detector watches the crystal once it runs (CSSON set). On its failure the hardware switches
// the crystal off, and the system clock, if it came from the crystal directly or through the PLL,
// to HSI16 (the PLL off too); CSSF is set and holds the NMI until software clears it. No public
// figure gives the detection's latency: it is taken as immediate.
void Rcc::clock_security_trips(bool system_on_crystal) {
  cr_ &= ~kHseOn;
  if (system_on_crystal) {
    if (sws_ == 2) {
      cr_ &= ~kPllOn;
      pll_ready_at_ = kNever;
    }
    cfgr_ &= ~7U;
    sws_ = 0;
    switch_at_ = kNever;
    soc().clocks_changed();
  }
  css_flag_ = true;
  soc().scs().set_nmi_line(true);
}

void Rcc::force_lsi_on() {
  lsi_forced_ = true;
  if (lsi_ready_at_ == kNever) {
    lsi_ready_at_ = now() + soc().settings().lsi_startup;
  }
}

Instant Rcc::deadline() const {
  Instant next = kNever;
  for (const Instant t : {hse_ready_at_, pll_ready_at_}) {
    if (t > now() && t < next) {
      next = t;
    }
  }
  next = std::min(next, switch_at_);
  // A pending switch to a clock that is not ready yet happens when it becomes ready.
  return next;
}

void Rcc::on_deadline(Instant at) {
  if (switch_at_ <= at) {
    switch_at_ = kNever;
    sws_ = switching_to_;
    soc().clocks_changed();
  }
  try_switch();
}

// The switch itself takes a few cycles of the old clock and of the new one: SWS follows SW only
// then, and the core runs on the old clock until it does.
void Rcc::try_switch() {
  const uint32_t wanted = field(cfgr_, 0, 3);
  if (switch_at_ != kNever) {
    return;  // one switch at a time; the next is looked at when it is done
  }
  bool ready = false;
  switch (wanted) {
    case 0:
      ready = true;
      break;
    case 1:
      ready = hse_ready();
      break;
    case 2:
      ready = (cr_ & kPllOn) && pll_ready() && (pllcfgr_ & kPllREnable);
      break;
    case 3:
      ready = lsi_ready();
      break;
    default:
      ready = false;
  }
  if (ready && wanted != sws_) {
    switching_to_ = wanted;
    switch_at_ = now() + ticks_of(2, sysclk_hz()) + ticks_of(2, source_hz(wanted));
  }
}

int64_t Rcc::source_hz(uint32_t sw) const {
  switch (sw) {
    case 0:
      return kHsiHz >> field(cr_, 11, 3);
    case 1:
      return kHseHz;
    case 2:
      return pllr_hz();
    case 3:
      return kLsiHz;
    default:
      return 32768;
  }
}

void Rcc::write_cr(uint32_t value, uint32_t mask) {
  const uint32_t old = cr_;
  cr_ = merge(cr_, value, mask, kCrWritable) | kHsiOn;  // HSI16 stays on while it may be in use
  if ((cr_ & kHseOn) && !(old & kHseOn)) {
    const bool fails = crystal_failed_ || soc().settings().crystal_fails;
    hse_ready_at_ = fails ? kNever : now() + soc().settings().hse_startup;
  } else if (!(cr_ & kHseOn)) {
    if (sws_ == 1 || ((cr_ & kPllOn) && field(pllcfgr_, 0, 2) == 3)) {
      violation("CR", "HSE switched off while it clocks the system or the PLL");
    }
    hse_ready_at_ = kNever;
  }
  if ((cr_ & kPllOn) && !(old & kPllOn)) {
    const bool source_ready =
        field(pllcfgr_, 0, 2) == 2 || (field(pllcfgr_, 0, 2) == 3 && hse_ready_at_ != kNever);
    if (!source_ready) {
      violation("CR", "PLL switched on without a running input clock");
    }
    // Locks once its input runs, after the lock time; outside its limits it does not lock.
    const auto fault = source_ready ? pll_settings_fault() : std::nullopt;
    if (fault) {
      violation("PLLCFGR", *fault + ": the PLL does not lock");
    }
    const Instant input_at = field(pllcfgr_, 0, 2) == 3 ? std::max(hse_ready_at_, now()) : now();
    pll_ready_at_ = source_ready && !fault ? input_at + soc().settings().pll_lock : kNever;
  } else if (!(cr_ & kPllOn)) {
    if (sws_ == 2) {
      violation("CR", "PLL switched off while it clocks the system");
    }
    pll_ready_at_ = kNever;
  }
  if (field(cr_, 11, 3) != field(old, 11, 3)) {
    soc().clocks_changed();
  }
}

uint32_t Rcc::read(uint32_t offset) {
  switch (offset) {
    case 0x00: {
      uint32_t v = cr_ | kHsiRdy;
      if ((cr_ & kHseOn) && hse_ready()) {
        v |= kHseRdy;
      }
      if ((cr_ & kPllOn) && pll_ready()) {
        v |= kPllRdy;
      }
      if (((cr_ & kHseOn) && !hse_ready()) || ((cr_ & kPllOn) && !pll_ready())) {
        soc().note_activity();  // a flag that comes up with time
      }
      return v;
    }
    case 0x08:
      if (switch_at_ != kNever) {
        soc().note_activity();  // SWS moves with time while the switch runs
      }
      return cfgr_ | (sws_ << 3);
    case 0x60: {
      const bool lsi_on = (csr_control_ & 1U) || lsi_forced_;
      if (lsi_on && !lsi_ready()) {
        soc().note_activity();
      }
      return csr_control_ | csr_flags_ | (lsi_on && lsi_ready() ? bit(1) : 0U);
    }
    default:
      if (const auto value = peek(offset)) {
        return *value;
      }
      reserved(offset);
      return 0;
  }
}

// The registers whose reads have no effect and do not change with time (not the ready flags).
std::optional<uint32_t> Rcc::peek(uint32_t offset) const {
  switch (offset) {
    case 0x04:
      return icscr_;
    case 0x08:
      if (switch_at_ != kNever) {
        return std::nullopt;
      }
      return cfgr_ | (sws_ << 3);
    case 0x0C:
      return pllcfgr_;
    case 0x18:
      return cier_;
    case 0x1C:
      return css_flag_ ? kCssFlag : 0U;  // CIFR: of the clock interrupts only CSS is modelled
    case 0x24:
    case 0x28:
    case 0x2C:
    case 0x30:
      return rstr_[(offset - 0x24) / 4];
    case 0x34:
      return iopenr_;
    case 0x38:
      return ahbenr_;
    case 0x3C:
      return apbenr1_;
    case 0x40:
      return apbenr2_;
    case 0x44:
    case 0x48:
    case 0x4C:
    case 0x50:
      return smenr_[(offset - 0x44) / 4];
    case 0x54:
      return ccipr_;
    case 0x5C:
      return bdcr_;
    default:
      return std::nullopt;
  }
}

void Rcc::write(uint32_t offset, uint32_t value, uint32_t mask) {
  switch (offset) {
    case 0x00:
      write_cr(value, mask);
      break;
    case 0x04:
      icscr_ = merge(icscr_, value, mask, 0x7F00);
      break;
    case 0x08:
      cfgr_ = merge(cfgr_, value, mask, 0x7700'7F07U);  // MCOPRE, MCOSEL, PPRE, HPRE, SW
      if (field(cfgr_, 0, 3) == 2 && !(pllcfgr_ & kPllREnable)) {
        violation("CFGR", "system clock switched to the PLL with its R output off (PLLREN)");
      }
      try_switch();
      soc().clocks_changed();
      break;
    case 0x0C:
      if ((cr_ & kPllOn) || pll_ready_at_ != kNever) {
        violation("PLLCFGR", "PLL settings written while the PLL is on");
      }
      pllcfgr_ = merge(pllcfgr_, value, mask, 0xFF3F7F73U);
      break;
    case 0x18:
      cier_ = merge(cier_, value, mask, 0x3B);
      break;
    case 0x20:  // CICR: of the flags it clears only CSSF is ever raised here
      if (value & mask & kCssFlag) {
        css_flag_ = false;
        soc().scs().set_nmi_line(false);
      }
      break;
    case 0x24:
    case 0x28:
    case 0x2C:
    case 0x30: {
      uint32_t& reset_bits = rstr_[(offset - 0x24) / 4];
      reset_bits = merge(reset_bits, value, mask, kResetGates[(offset - 0x24) / 4]);
      if (reset_bits != 0) {
        // The peripherals would be held in reset; the models are not.
        static constexpr const char* kNames[] = {"IOPRSTR", "AHBRSTR", "APBRSTR1", "APBRSTR2"};
        violation(kNames[(offset - 0x24) / 4], "a peripheral reset through RCC is not modelled");
      }
      break;
    }
    case 0x34:
      iopenr_ = merge(iopenr_, value, mask, kIopGates);
      break;
    case 0x38:
      ahbenr_ = merge(ahbenr_, value, mask, kAhbGates);
      break;
    case 0x3C:
      apbenr1_ = merge(apbenr1_, value, mask, kApb1Gates);
      soc().gates_changed();
      break;
    case 0x40:
      apbenr2_ = merge(apbenr2_, value, mask, kApb2Gates);
      break;
    case 0x44:
    case 0x48:
    case 0x4C:
    case 0x50:
      smenr_[(offset - 0x44) / 4] =
          merge(smenr_[(offset - 0x44) / 4], value, mask, kSleepGates[(offset - 0x44) / 4]);
      break;
    case 0x54:
      ccipr_ = merge(ccipr_, value, mask, 0xC000F00FU);
      soc().clocks_changed();
      break;
    case 0x5C:
      bdcr_ = merge(bdcr_, value, mask, 0x0301833DU);
      break;
    case 0x60: {
      const uint32_t old_on = csr_control_ & 1U;
      csr_control_ = merge(csr_control_, value, mask, 1U);
      if ((csr_control_ & 1U) && !old_on && lsi_ready_at_ == kNever) {
        lsi_ready_at_ = now() + soc().settings().lsi_startup;
      } else if (!(csr_control_ & 1U) && !lsi_forced_) {
        lsi_ready_at_ = kNever;
      }
      if (value & mask & bit(23)) {
        csr_flags_ = 0;  // RMVF
      }
      break;
    }
    default:
      reserved(offset);
  }
}

bool Pwr::clocked() const {
  return soc().rcc().enabled(Gate::Apb1, 28);
}

void Pwr::reset() {
  cr1_ = 0x208;
  cr2_ = cr4_ = 0;
  cr3_ = 0x8000;  // EIWUL: the internal wake-up line on
  std::fill(std::begin(pull_), std::end(pull_), 0U);
}

uint32_t Pwr::read(uint32_t offset) {
  switch (offset) {
    case 0x00:
      return cr1_;
    case 0x04:
      return cr2_;
    case 0x08:
      return cr3_;
    case 0x0C:
      return cr4_;
    case 0x10:
      return 0;  // SR1: no wake-up flags
    case 0x14:
      return bit(7);  // SR2: flash ready; the range change is instant (no VOSF)
    case 0x18:
      return 0;  // SCR is write-only: it clears wake-up flags, none of which is raised
    default:
      if (offset >= 0x20 && offset < 0x50) {
        return pull_[(offset - 0x20) / 4];
      }
      reserved(offset);
      return 0;
  }
}

void Pwr::write(uint32_t offset, uint32_t value, uint32_t mask) {
  switch (offset) {
    case 0x00: {
      const uint32_t next = merge(cr1_, value, mask, 0x473F);
      const uint32_t vos = field(next, 9, 2);
      if (vos == 0 || vos == 3) {
        violation("CR1", "reserved voltage range");
      }
      cr1_ = next;
      soc().clocks_changed();  // re-checks the clock against the range
      break;
    }
    case 0x04:
      cr2_ = merge(cr2_, value, mask, bit(10));
      break;
    case 0x08:
      cr3_ = merge(cr3_, value, mask, 0x843FU);
      break;
    case 0x0C:
      cr4_ = merge(cr4_, value, mask, 0x33FU);
      break;
    case 0x18:
      break;  // no wake-up flag to clear
    default:
      if (offset >= 0x20 && offset < 0x50) {
        // Port F has pins 0-13 only.
        const uint32_t pins = offset >= 0x48 ? 0x3FFFU : 0xFFFFU;
        pull_[(offset - 0x20) / 4] = merge(pull_[(offset - 0x20) / 4], value, mask, pins);
        break;
      }
      reserved(offset);
  }
}

}  // namespace emu
