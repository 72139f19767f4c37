/*
 * Models the analog-to-digital converter as registers plus a handful of pending instants, not
 * clock by clock. A write to CR or to the channel selection sets an instant in the future,
 * deadline() reports the nearest one, and on_deadline() turns those that have come into flags or
 * results. A started sequence then drives itself: next_conversion() samples and sets the end time,
 * finish_conversion() stores the result and starts the next step or ends the run. Code that
 * changes a flag or an enable calls refresh_irq() afterwards, because the interrupt line is
 * recomputed from the registers.
 */
#include "emu/adc.h"

#include <algorithm>
#include <optional>
#include <string>

#include "emu/dma.h"
#include "emu/rcc.h"
#include "emu/soc.h"
#include "emu/system_control.h"

namespace emu {
namespace {

constexpr uint32_t kAdrdy = bit(0), kEosmp = bit(1), kEoc = bit(2), kEos = bit(3), kOvr = bit(4),
                   kEocal = bit(11), kCcrdy = bit(13);
constexpr uint32_t kAden = bit(0), kAddis = bit(1), kAdstart = bit(2), kAdstp = bit(4),
                   kAdvregen = bit(28), kAdcal = bit(31);
constexpr uint32_t kDmaen = bit(0), kDmacfg = bit(1), kScandir = bit(2), kOvrmod = bit(12),
                   kCont = bit(13), kChselrmod = bit(21);
constexpr int kIrq = 12;
// Sampling times in half ADC clocks: 1.5, 3.5, 7.5, 12.5, 19.5, 39.5, 79.5, 160.5.
constexpr int64_t kSamplingHalfClocks[] = {3, 7, 15, 25, 39, 79, 159, 321};
// Successive approximation in half clocks for 12, 10, 8 and 6 bits: 12.5, 10.5, 8.5, 6.5.
constexpr int64_t kSarHalfClocks[] = {25, 21, 17, 13};
// In whole ADC clocks, unlike the tables above, so its use doubles it for adc_clocks().
constexpr int64_t kCalibrationClocks = 82;

// The pad behind each external channel; the internal ones (temperature, reference, battery) have
// none.
std::optional<sim::PinId> pin_of(int channel) {
  if (channel >= 0 && channel <= 7) {
    return sim::PinId{sim::Port::A, static_cast<uint8_t>(channel)};
  }
  switch (channel) {
    case 8:
      return sim::PinId{sim::Port::B, 0};
    case 9:
      return sim::PinId{sim::Port::B, 1};
    case 10:
      return sim::PinId{sim::Port::B, 2};
    case 11:
      return sim::PinId{sim::Port::B, 10};
    case 15:
      return sim::PinId{sim::Port::B, 11};
    case 16:
      return sim::PinId{sim::Port::B, 12};
    default:
      // Channels 12 to 14 and 17 upwards end here; without a pad, next_conversion() skips the
      // analog-mode check for them.
      return std::nullopt;
  }
}

}  // namespace

bool Adc::clocked() const {
  return soc().rcc().enabled(Gate::Apb2, 20);
}

void Adc::reset() {
  isr_ = ier_ = cr_ = cfgr1_ = cfgr2_ = smpr_ = chselr_ = dr_ = 0;
  awd_[0] = awd_[1] = awd_[2] = 0x0FFF0000U;
  awdcr_[0] = awdcr_[1] = 0;
  calfact_ = 0;
  ccr_ = 0;
  // At kNever nothing is pending. For the regulator it also means "not started": the current time
  // lies before it, so write_cr() refuses ADCAL and ADEN.
  regulator_ready_at_ = ready_at_ = calibration_done_at_ = config_ready_at_ = conversion_done_at_ =
      kNever;
  sequence_.clear();
  step_ = 0;
  dma_done_ = false;
  refresh_irq();
}

// Values 1 to 3 of the top two bits of CFGR2 derive the clock from the APB clock; 0 takes the
// asynchronous clock through the CCR prescaler, where a field of 5, for example, divides by 10.
int64_t Adc::adc_hz() const {
  switch (field(cfgr2_, 30, 2)) {
    case 1:
      return soc().rcc().pclk_hz() / 2;
    case 2:
      return soc().rcc().pclk_hz() / 4;
    case 3:
      return soc().rcc().pclk_hz();
    default: {
      // The field has four bits, so the codes above 11 repeat 256 to keep the index inside the
      // table.
      static constexpr int64_t kPresc[] = {1,  2,  4,   6,   8,   10,  12,  16,
                                           32, 64, 128, 256, 256, 256, 256, 256};
      return soc().rcc().adc_async_hz() / kPresc[field(ccr_, 18, 4)];
    }
  }
}

// Half clocks keep times such as 1.5 clocks in integers: 3 half clocks are 3 periods of a clock
// twice as fast. Callers with whole clocks pass twice the number.
Cycles Adc::adc_clocks(int64_t half_clocks) const {
  return ticks_of(half_clocks, 2 * adc_hz());
}

Instant Adc::deadline() const {
  if (!clocked()) {
    return kNever;  // a converter whose bus clock is gated off stands still
  }
  Instant next = kNever;
  // regulator_ready_at_ is left out because its passing raises no flag; write_cr() just compares
  // it with the current time.
  for (const Instant t : {ready_at_, calibration_done_at_, config_ready_at_, conversion_done_at_}) {
    if (t < next) {
      next = t;
    }
  }
  return next;
}

void Adc::on_deadline(Instant at) {
  if (ready_at_ <= at) {
    ready_at_ = kNever;
    isr_ |= kAdrdy;
  }
  if (calibration_done_at_ <= at) {
    calibration_done_at_ = kNever;
    cr_ &= ~kAdcal;
    isr_ |= kEocal;
    calfact_ = 0x40;
  }
  if (config_ready_at_ <= at) {
    config_ready_at_ = kNever;
    isr_ |= kCcrdy;
  }
  if (conversion_done_at_ <= at) {
    // Cleared before finish_conversion(), which may start the next conversion and set a new end
    // time here. Clearing it afterwards would lose that time and stall the sequence.
    conversion_done_at_ = kNever;
    finish_conversion();
  }
  refresh_irq();
}

void Adc::start_configuration_handshake() {
  // 1 APB + 2 ADC + 3 APB clock cycles. CCRDY is software's to clear (the driver clears it
  // before each change): one left set from before reads as "taken" at once.
  config_ready_at_ = now() + ticks_of(4, soc().rcc().pclk_hz()) + adc_clocks(4);
}

// Fixes the channel order for the whole run. With CHSELRMOD set, CHSELR holds eight 4-bit entries,
// converted from the lowest up to the first 0xF: 0xF52 gives channels 2, 5. Otherwise bit n
// selects channel n: 0x12 gives 1, 4, or 4, 1 with SCANDIR.
void Adc::start_sequence() {
  sequence_.clear();
  step_ = 0;
  dma_done_ = false;  // a new start lets a one-shot transfer run again
  if (cfgr1_ & kChselrmod) {
    for (unsigned i = 0; i < 8; ++i) {
      const uint32_t ch = field(chselr_, 4 * i, 4);
      if (ch == 0xF) {
        break;
      }
      sequence_.push_back(static_cast<int>(ch));
    }
  } else {
    for (int ch = 0; ch <= 18; ++ch) {
      if (chselr_ & bit(static_cast<unsigned>(ch))) {
        sequence_.push_back(ch);
      }
    }
    if (cfgr1_ & kScandir) {
      std::reverse(sequence_.begin(), sequence_.end());
    }
  }
  // An empty selection has no conversion that could end the run, so ADSTART is dropped here;
  // next_conversion() needs at least one entry.
  if (sequence_.empty()) {
    cr_ &= ~kAdstart;
    return;
  }
  next_conversion();
}

// Takes the sample at once, for the instant at which the sampling phase will end, and keeps it in
// held_ until finish_conversion() delivers it. SMPR bit 8 + ch picks the second sampling time
// instead of the first. With code 2 and 12-bit resolution the conversion lasts 15 + 25 = 40 half
// clocks, that is 20 ADC clocks.
void Adc::next_conversion() {
  const int ch = sequence_[step_];
  const bool second = (smpr_ >> (8 + ch)) & 1U;
  const int64_t sampling = kSamplingHalfClocks[field(smpr_, second ? 4 : 0, 3)];
  const int64_t sar = kSarHalfClocks[field(cfgr1_, 3, 2)];
  // The input is held at the end of the sampling phase.
  const Instant hold = now() + adc_clocks(sampling);
  const auto pin = pin_of(ch);
  if (pin && !soc().analog_pin(*pin)) {
    // The pad reaches the converter only through its analog switch.
    violation("CHSELR",
              "channel " + std::to_string(ch) + " converted with its pin not in analog mode");
    held_ = 0;
  } else {
    held_ = soc().settings().converter_error.apply(soc().sample_analog(ch, hold));
  }
  conversion_done_at_ = now() + adc_clocks(sampling + sar);
}

// Each step down in resolution drops two low bits. A sample of 0xABC at 8 bits has a shift of 4
// and gives 0xAB, or 0xAB00 when left-aligned, where the second shift is 4 + 4.
void Adc::finish_conversion() {
  const unsigned shift = 2 * field(cfgr1_, 3, 2);
  uint32_t result = static_cast<uint32_t>(held_ >> shift);
  if (cfgr1_ & bit(5)) {
    result <<= (4 + shift);  // left alignment
  }
  // EOC still up means the last result was not taken. OVR rises, and DR keeps the old value unless
  // OVRMOD lets the new one replace it.
  if (isr_ & kEoc) {
    isr_ |= kOvr;
    if (cfgr1_ & kOvrmod) {
      dr_ = result;
    }
  } else {
    dr_ = result;
  }
  isr_ |= kEoc | kEosmp;
  ++step_;
  if (step_ >= sequence_.size()) {
    isr_ |= kEos;
    if (cfgr1_ & kCont) {
      step_ = 0;
      next_conversion();
    } else {
      cr_ &= ~kAdstart;
      sequence_.clear();
      step_ = 0;
    }
  } else {
    next_conversion();
  }
  refresh_irq();
  // Comes after EOC and DR hold the new result, because dma_request() looks at EOC. A following
  // conversion may already be timed by then, but it leaves DR alone until it ends.
  soc().dma().service();
}

bool Adc::dma_request() const {
  // One-shot DMA (DMACFG clear) asks no more once the channel has made its last transfer; an
  // overrun that kept the old data (OVRMOD clear) blocks the requests until OVR is cleared.
  return (cfgr1_ & kDmaen) && (isr_ & kEoc) && (cr_ & kAden) && !dma_done_ &&
         !((isr_ & kOvr) && !(cfgr1_ & kOvrmod));
}

// Called by the DMA when a non-circular channel has counted down to zero. With DMACFG set the flag
// stays clear and the requests go on.
void Adc::dma_transfers_done() {
  if (!(cfgr1_ & kDmacfg)) {
    dma_done_ = true;
  }
}

void Adc::refresh_irq() {
  // The line is a level: it stays up while an enabled flag is set and falls once the last of them
  // is cleared.
  soc().scs().set_irq_line(kIrq, (isr_ & ier_ & 0x2B9FU) != 0);
}

// Ones are commands and zeros are ignored, except that a zero for ADVREGEN inside the mask
// switches the regulator off. The commands are taken in the order below, each seeing what the
// earlier ones did: ADSTP written together with ADDIS first stops the run, so that the disable is
// accepted.
void Adc::write_cr(uint32_t value, uint32_t mask) {
  const uint32_t set = value & mask;
  if (set & kAdvregen && !(cr_ & kAdvregen)) {
    if (cr_ & kAden) {
      violation("CR", "ADVREGEN changed while the converter is enabled");
    }
    cr_ |= kAdvregen;
    regulator_ready_at_ = now() + soc().settings().adc_regulator_startup;
  } else if (!(set & kAdvregen) && (mask & kAdvregen) && (cr_ & kAdvregen)) {
    cr_ &= ~kAdvregen;
    regulator_ready_at_ = kNever;
  }
  if (set & kAdcal) {
    if (cr_ & kAden) {
      violation("CR", "ADCAL set while the converter is enabled");
    } else if (now() < regulator_ready_at_) {
      violation("CR", "ADCAL before the regulator's start-up time");
    } else {
      cr_ |= kAdcal;
      calibration_done_at_ = now() + adc_clocks(2 * kCalibrationClocks);
    }
  }
  if (set & kAden) {
    if (cr_ & (kAdcal | kAdstart | kAdstp | kAddis)) {
      violation("CR", "ADEN set while other control bits are set");
    } else if (now() < regulator_ready_at_ || !(cr_ & kAdvregen)) {
      violation("CR", "ADEN before the regulator's start-up time");
    } else if (!(cr_ & kAden)) {
      // ADEN reads back at once, while ADRDY follows two ADC clocks later through on_deadline();
      // ADSTART is refused until then.
      cr_ |= kAden;
      ready_at_ = now() + adc_clocks(2 * 2);
    }
  }
  if (set & kAdstart) {
    if (!(cr_ & kAden) || !(isr_ & kAdrdy)) {
      violation("CR", "ADSTART while the converter is not ready");
    } else if (config_ready_at_ != kNever) {
      violation("CR", "ADSTART before CCRDY: the start is ignored");
    } else if (!(cr_ & kAdstart) && !(cr_ & kAddis)) {
      cr_ |= kAdstart;
      start_sequence();
    }
  }
  if (set & kAdstp && (cr_ & kAdstart)) {
    cr_ &= ~kAdstart;
    // Dropping the end time abandons the running conversion: no flag rises and DR keeps its last
    // value.
    conversion_done_at_ = kNever;
    sequence_.clear();
    step_ = 0;
  }
  if (set & kAddis) {
    if (cr_ & kAdstart) {
      violation("CR", "ADDIS while a conversion runs");
    } else {
      cr_ &= ~(kAden | kAddis);
      isr_ &= ~kAdrdy;
      // Matters when the converter is disabled before ADRDY: the flag would otherwise rise on a
      // converter that is off.
      ready_at_ = kNever;
    }
  }
  refresh_irq();
}

uint32_t Adc::read(uint32_t offset) {
  switch (offset) {
    case 0x00:
      if (config_ready_at_ != kNever || ready_at_ != kNever || conversion_done_at_ != kNever ||
          calibration_done_at_ != kNever) {
        soc().note_activity();
      }
      return isr_;
    case 0x04:
      return ier_;
    case 0x08:
      return cr_;
    case 0x0C:
      return cfgr1_;
    case 0x10:
      return cfgr2_;
    case 0x14:
      return smpr_;
    case 0x20:
    case 0x24:
      return awd_[(offset - 0x20) / 4];
    case 0x28:
      return chselr_;
    case 0x2C:
      return awd_[2];
    case 0x40:
      // Reading the result clears EOC.
      isr_ &= ~kEoc;
      // DR itself is kept, so a second read gives the same value until a new result replaces it.
      // With EOC down, dma_request() is false too.
      soc().note_activity();
      refresh_irq();
      return dr_;
    case 0xA0:
    case 0xA4:
      return awdcr_[(offset - 0xA0) / 4];
    case 0xB4:
      return calfact_;
    case 0x308:
      return ccr_;
    default:
      reserved(offset);
      return 0;
  }
}

void Adc::write(uint32_t offset, uint32_t value, uint32_t mask) {
  const bool started = cr_ & kAdstart;
  const bool enabled = cr_ & kAden;
  switch (offset) {
    case 0x00:
      // Writing 1 clears a flag, writing 0 leaves it.
      isr_ &= ~(value & mask & 0x2B9FU);
      refresh_irq();
      soc().dma().service();  // a request that an overrun held back is served at once
      return;
    case 0x04:
      ier_ = merge(ier_, value, mask, 0x2B9FU);
      refresh_irq();
      return;
    case 0x08:
      write_cr(value, mask);
      return;
    case 0x0C: {
      if (started) {
        violation("CFGR1", "written while a conversion runs");
        return;
      }
      const uint32_t next = merge(cfgr1_, value, mask, 0x7CE1FDFFU);
      // Unlike a write during a run, which is dropped, this one and the next are reported but
      // still take effect.
      if (enabled && field(next, 3, 2) != field(cfgr1_, 3, 2)) {
        violation("CFGR1", "RES changed while the converter is enabled");
      }
      if ((next & kCont) && (next & bit(16))) {
        violation("CFGR1", "CONT and DISCEN both set");
      }
      const bool reconfigured = ((next ^ cfgr1_) & (kChselrmod | kScandir)) != 0;
      cfgr1_ = next;
      if (reconfigured) {
        start_configuration_handshake();
      }
      return;
    }
    case 0x10:
      if (enabled) {
        violation("CFGR2", "written while the converter is enabled");
        return;
      }
      cfgr2_ = merge(cfgr2_, value, mask, 0xE00003FDU);
      return;
    case 0x14:
      if (started) {
        violation("SMPR", "written while a conversion runs");
        return;
      }
      smpr_ = merge(smpr_, value, mask, 0x07FFFF77U);  // SMP1, SMP2, SMPSEL0-18
      return;
    case 0x20:
    case 0x24:
      awd_[(offset - 0x20) / 4] = merge(awd_[(offset - 0x20) / 4], value, mask, 0x0FFF0FFFU);
      return;
    case 0x28:
      if (started) {
        violation("CHSELR", "written while a conversion runs");
        return;
      }
      if (config_ready_at_ != kNever) {
        violation("CHSELR", "written before CCRDY: the new selection is ignored");
        return;
      }
      chselr_ = merge(chselr_, value, mask);
      // Every accepted write starts the wait again, even one that repeats the old value, and
      // ADSTART is refused meanwhile.
      start_configuration_handshake();
      return;
    case 0x2C:
      awd_[2] = merge(awd_[2], value, mask, 0x0FFF0FFFU);
      return;
    case 0x40:
      violation("DR", "write to a read-only register");
      return;
    case 0xA0:
    case 0xA4:
      awdcr_[(offset - 0xA0) / 4] = merge(awdcr_[(offset - 0xA0) / 4], value, mask, 0x7FFFFU);
      return;
    case 0xB4:
      calfact_ = merge(calfact_, value, mask, 0x7FU);
      return;
    case 0x308:
      if (enabled) {
        violation("CCR", "written while the converter is enabled");
        return;
      }
      ccr_ = merge(ccr_, value, mask, 0x01FC0000U);
      return;
    default:
      reserved(offset);
  }
}

}  // namespace emu
