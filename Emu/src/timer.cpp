/*
 * Simulates a 16-bit up-counting timer without stepping it: the count is worked out on demand from
 * a base count, the instant it was taken and the length of one tick. schedule() finds the next
 * wrap or compare match; on_deadline() handles it, moves the base there and schedules again.
 * Whatever alters the counting settles the elapsed time first and then computes a new deadline.
 * Prescaler, auto-reload and compare values exist twice, as written and as in effect, and
 * update_event() copies the first set to the second.
 */
#include "emu/timer.h"

#include "emu/rcc.h"
#include "emu/soc.h"
#include "emu/system_control.h"

namespace emu {
namespace {

constexpr uint32_t kCen = bit(0), kUdis = bit(1), kUrs = bit(2), kOpm = bit(3), kArpe = bit(7);
constexpr uint32_t kUif = bit(0);

}  // namespace

Timer::Timer(Soc& soc, std::string_view name, uint32_t base, Kind kind, unsigned gate_bit, int irq)
    : Peripheral(soc, name, base, 0x400), kind_(kind), gate_bit_(gate_bit), irq_(irq) {
  // Reads the clock gate and drives the interrupt line, so the Soc's clock and system control must
  // be usable before a timer is constructed.
  reset();
}

bool Timer::clocked() const {
  return soc().rcc().enabled(Gate::Apb1, gate_bit_);
}

// enabled_ and level_ are left alone here, because refresh_outputs() compares against them to
// notice that an output has stopped.
void Timer::reset() {
  cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccmr1_ = ccmr2_ = ccer_ = dcr_ = 0;
  psc_ = psc_active_ = arr_ = arr_active_ = 0;
  ccr_ = {};
  ccr_active_ = {};
  base_count_ = 0;
  base_time_ = now();
  residual_ = Cycles{0};
  refresh_tick();
  clock_on_ = clocked();
  next_event_ = kNever;
  refresh_irq();
  // The channels' outputs stop with the registers cleared: observers hear it, as on the simulated
  // chip (a square wave does not run on through a power cut or a reset).
  refresh_outputs();
}

// Kept, so that a change of the clock is taken from the instant it happens: the time before it
// counts at the old rate.
void Timer::refresh_tick() {
  // The divider is the prescaler value plus one: 0 gives one timer clock per tick, 7999 gives
  // 8000.
  tick_ = ticks_of(static_cast<int64_t>(psc_active_) + 1, soc().rcc().timer_hz());
}

uint32_t Timer::counter() const {
  // While the timer stands still the base is the count itself, which is why the paths that stop it
  // store the frozen count there.
  if (!counting()) {
    return base_count_;
  }
  const int64_t ticks = (now() - base_time_) / tick();
  return static_cast<uint32_t>(base_count_ + static_cast<uint64_t>(ticks)) & 0xFFFFU;
}

void Timer::rebase(uint32_t count) {
  base_count_ = count;
  base_time_ = now();
  residual_ = Cycles{0};
}

// Keeps the prescaler's phase over a gated period. With a tick of 10 cycles and the gate closing
// 37 cycles after the base, the count gains 3 and residual_ becomes 7; on reopening, the base is
// set 7 cycles back, so the next tick comes after 3.
void Timer::gate_changed() {
  const bool on = clocked();
  if (on == clock_on_) {
    return;
  }
  if (running()) {
    if (on) {
      base_time_ = now() - residual_;  // the prescaler goes on from where it stood
    } else {
      const uint32_t frozen = counter();
      residual_ = (now() - base_time_) % tick();
      base_count_ = frozen;
    }
  }
  clock_on_ = on;
  schedule();
}

void Timer::clock_changed() {
  // Must come before refresh_tick(), or the ticks already elapsed would be counted at the new
  // rate.
  rebase_on_tick();
  refresh_tick();
  schedule();
}

// Moves the base forward by whole ticks only, so the started tick is not lost: 37 cycles at 10 per
// tick add 3 to the count and 30 to the base time. rebase(), in contrast, drops the fraction.
void Timer::rebase_on_tick() {
  if (!counting()) {
    return;
  }
  const int64_t ticks = (now() - base_time_) / tick();
  base_count_ = (base_count_ + static_cast<uint32_t>(ticks)) & 0xFFFFU;
  base_time_ += ticks * tick();
}

bool Timer::channel_output_enabled(unsigned ch) const {
  return kind_ == Kind::General && ((ccer_ >> (4 * ch)) & 1U);
}

bool Timer::channel_level(unsigned ch) const {
  const uint32_t ccmr = ch < 2 ? ccmr1_ : ccmr2_;
  const unsigned shift = (ch % 2) * 8;
  // The mode's fourth bit lies apart from the other three: channel 0 uses bits 4 to 6 and 16,
  // channel 1 bits 12 to 14 and 24.
  const uint32_t mode = field(ccmr, shift + 4, 3) | (field(ccmr, shift + 16, 1) << 3);
  const uint32_t cnt = counter();
  bool ref = false;
  switch (mode) {
    case 4:
      ref = false;
      break;
    case 5:
      ref = true;
      break;
    case 6:
      // With ARR 99 and a compare value of 25 this holds for counts 0 to 24, a quarter of the
      // period; mode 7 is the complement.
      ref = cnt < ccr_active_[ch];
      break;
    case 7:
      ref = cnt >= ccr_active_[ch];
      break;
    default:
      ref = level_[ch];  // frozen, or the match modes: the level the last event left
  }
  const bool active_low = (ccer_ >> (4 * ch + 1)) & 1U;
  return ref != active_low;
}

void Timer::update_event(bool from_overflow) {
  arr_active_ = arr_;  // without preload the register is already in effect
  psc_active_ = psc_;
  refresh_tick();
  for (unsigned ch = 0; ch < 4; ++ch) {
    ccr_active_[ch] = ccr_[ch];
  }
  // With URS only the overflow raises the flag, not a software update.
  if (from_overflow || !(cr1_ & kUrs)) {
    sr_ |= kUif;
  }
  if (from_overflow && (cr1_ & kOpm)) {
    // One-pulse mode: the caller's schedule() then finds the timer stopped and sets no further
    // deadline.
    cr1_ &= ~kCen;
  }
}

void Timer::schedule() {
  next_event_ = kNever;
  if (!counting()) {
    return;
  }
  const uint32_t cnt = counter();
  // Ticks until the counter passes ARR (the update), and until each compare match.
  int64_t ticks = static_cast<int64_t>(arr_active_) - cnt + 1;
  if (cnt > arr_active_) {
    ticks = 0x10000 - cnt;  // counts up to the 16-bit limit first
  }
  if (kind_ == Kind::General) {
    for (unsigned ch = 0; ch < 4; ++ch) {
      const uint32_t c = ccr_active_[ch];
      // Strictly above the count, since a match on the current tick would be scheduled over and
      // over; a value above ARR is not reached before the wrap. At count 10 with ARR 99 the wrap
      // is 90 ticks away, and a compare value of 25 shortens that to 15.
      if (c > cnt && c <= arr_active_ && static_cast<int64_t>(c - cnt) < ticks) {
        ticks = c - cnt;
      }
    }
  }
  // The instant the current count began, not now(), so that deadlines stay on tick boundaries.
  const Instant tick_zero = base_time_ + (cnt - base_count_) * tick();
  next_event_ = tick_zero + ticks * tick();
  if (next_event_ <= now()) {
    next_event_ = now() + Cycles{1};
  }
}

void Timer::on_deadline(Instant at) {
  // Re-base on the tick that falls now.
  const int64_t ticks = (at - base_time_) / tick();
  // Left unmasked on purpose: with ARR at 0xFFFF the wrap shows as 0x10000, which a 16-bit mask
  // would turn into 0 and the overflow would go unseen.
  uint32_t cnt = base_count_ + static_cast<uint32_t>(ticks);
  const Instant tick_time = base_time_ + ticks * tick();
  if (cnt > arr_active_) {
    // Overflow: the counter wraps to 0 and the update event fires (unless disabled).
    cnt = 0;
    // The base moves before update_event(), which may load another prescaler: time from this tick
    // on counts at the new rate.
    base_count_ = 0;
    base_time_ = tick_time;
    if (!(cr1_ & kUdis)) {
      update_event(true);
    }
  } else {
    base_count_ = cnt & 0xFFFFU;
    base_time_ = tick_time;
  }
  if (kind_ == Kind::General) {
    for (unsigned ch = 0; ch < 4; ++ch) {
      if (base_count_ == ccr_active_[ch] && ccr_active_[ch] != 0) {
        // Bit 0 is the update flag, so channel 0 sets bit 1 and channel 3 bit 4. The comparison
        // runs after the update and sees the values just loaded.
        sr_ |= bit(ch + 1);
      }
    }
  }
  refresh_outputs();
  refresh_irq();
  schedule();
}

void Timer::refresh_outputs() {
  if (kind_ != Kind::General) {
    return;
  }
  for (unsigned ch = 0; ch < 2; ++ch) {
    const bool en = channel_output_enabled(ch);
    const bool lvl = channel_level(ch);
    // Only a difference from the last reported state goes out; a change of level alone refreshes
    // the pin without a pwm_output() call.
    if (en != enabled_[ch] || lvl != level_[ch]) {
      const bool enable_changed = en != enabled_[ch];
      enabled_[ch] = en;
      level_[ch] = lvl;
      if (enable_changed) {
        soc().observer().pwm_output(static_cast<int>(ch), en, now());
      }
      soc().refresh_pin(sim::PinId{sim::Port::A, static_cast<uint8_t>(6 + ch)});
    }
  }
}

void Timer::refresh_irq() {
  // The line follows the level of flags and enables, so each path that changes sr_ or dier_ has to
  // end up here. Flags 0x03 with enables 0x02 hold it active until bit 1 is cleared.
  soc().scs().set_irq_line(irq_, (sr_ & dier_ & 0x5FU) != 0);
}

// A case that breaks out of the switch ends in reserved() and reads 0, as the general-purpose
// registers do on the other kind.
uint32_t Timer::read(uint32_t offset) {
  const bool general = kind_ == Kind::General;
  switch (offset) {
    case 0x00:
      return cr1_;
    case 0x04:
      return cr2_;
    case 0x08:
      if (general) {
        return smcr_;
      }
      break;
    case 0x0C:
      return dier_;
    case 0x10:
      return sr_;
    case 0x14:
      return 0;  // EGR is write-only
    case 0x18:
      if (general) {
        return ccmr1_;
      }
      break;
    case 0x1C:
      if (general) {
        return ccmr2_;
      }
      break;
    case 0x20:
      if (general) {
        return ccer_;
      }
      break;
    case 0x24:
      if (counting()) {
        soc().note_activity();  // the count moves with time
      }
      // With CR1 bit 11 set, the update flag is mirrored into bit 31, so one read gives count and
      // flag together: count 5 reads 0x80000005.
      return counter() | (((cr1_ >> 11) & 1U) && (sr_ & kUif) ? bit(31) : 0U);
    case 0x28:
      return psc_;
    case 0x2C:
      return arr_;
    case 0x34:
    case 0x38:
    case 0x3C:
    case 0x40:
      if (general) {
        return ccr_[(offset - 0x34) / 4];
      }
      break;
    case 0x48:
      if (general) {
        return dcr_;
      }
      break;
    case 0x4C:
      if (general) {
        violation("DMAR", "DMA burst access is not modelled");
        return 0;
      }
      break;
    default:
      break;
  }
  reserved(offset);
  return 0;
}

void Timer::write(uint32_t offset, uint32_t value, uint32_t mask) {
  const bool general = kind_ == Kind::General;
  switch (offset) {
    case 0x00: {
      const bool was_running = counting();
      // Taken before cr1_ changes: once the timer is stopped, counter() would return the old base
      // instead of the live count.
      const uint32_t frozen = counter();
      cr1_ = merge(cr1_, value, mask, general ? 0xBFFU : 0x88FU);
      if (counting() && !was_running) {
        // The prescaler goes on from where it stopped.
        base_count_ = frozen;
        base_time_ = now() - residual_;
      } else if (!counting() && was_running) {
        residual_ = (now() - base_time_) % tick();
        base_count_ = frozen;
      }
      schedule();
      refresh_outputs();
      return;
    }
    case 0x04:
      cr2_ = merge(cr2_, value, mask, general ? 0xF8U : 0x70U);
      return;
    case 0x08:
      if (!general) {
        break;
      }
      smcr_ = merge(smcr_, value, mask, 0x0031FFFFU);  // TS[4:3], SMS[3] and the low half
      if (field(smcr_, 0, 3) != 0 || (smcr_ & bit(16))) {
        violation("SMCR", "slave modes are not wired on this board");
      }
      return;
    case 0x0C:
      dier_ = merge(dier_, value, mask, general ? 0x5F5FU : 0x101U);
      refresh_irq();
      return;
    case 0x10:
      // Flags are cleared by writing 0; writing 1 leaves them.
      sr_ &= (value | ~mask);
      refresh_irq();
      return;
    case 0x14:
      if (value & mask & 1U) {
        // UG: reinitialise the counter and the prescaler, load the preloaded registers.
        const bool udis = cr1_ & kUdis;
        // The count restarts even with UDIS set; only the loading and the flag are skipped then.
        rebase(0);
        if (!udis) {
          update_event(false);
        }
        schedule();
        refresh_outputs();
      }
      if (general) {
        // Bit 0 is left out because update_event() decides on the update flag.
        sr_ |= (value & mask & 0x5EU);  // CCxG, TG
      }
      refresh_irq();
      return;
    case 0x18:
      if (!general) {
        break;
      }
      ccmr1_ = merge(ccmr1_, value, mask, 0x0101FFFFU);
      refresh_outputs();
      return;
    case 0x1C:
      if (!general) {
        break;
      }
      ccmr2_ = merge(ccmr2_, value, mask, 0x0101FFFFU);
      refresh_outputs();
      return;
    case 0x20:
      if (!general) {
        break;
      }
      ccer_ = merge(ccer_, value, mask, 0xBBBBU);
      refresh_outputs();
      return;
    case 0x24:
      // Puts the base on the last tick boundary, so a new count does not disturb the prescaler's
      // phase.
      rebase_on_tick();
      base_count_ = value & mask & 0xFFFFU;
      schedule();
      refresh_outputs();
      return;
    case 0x28:
      psc_ = merge(psc_, value, mask, 0xFFFFU);  // takes effect at the next update
      return;
    case 0x2C:
      arr_ = merge(arr_, value, mask, 0xFFFFU);
      if (!(cr1_ & kArpe)) {
        if (running()) {
          rebase_on_tick();
        }
        // In effect at once, even below the count: lowering ARR to 49 at count 60 makes the
        // counter run 65476 ticks to the 16-bit limit before it wraps.
        arr_active_ = arr_;
        schedule();
      }
      return;
    case 0x34:
    case 0x38:
    case 0x3C:
    case 0x40: {
      if (!general) {
        break;
      }
      const unsigned ch = (offset - 0x34) / 4;
      ccr_[ch] = merge(ccr_[ch], value, mask, 0xFFFFU);
      const uint32_t ccmr = ch < 2 ? ccmr1_ : ccmr2_;
      // Each CCMR register serves two channels, with the preload bit at 3 or 11. When it is set,
      // the new value waits for update_event().
      const bool preload = (ccmr >> ((ch % 2) * 8 + 3)) & 1U;
      if (!preload) {
        ccr_active_[ch] = ccr_[ch];
        if (running()) {
          rebase_on_tick();
        }
        schedule();
        refresh_outputs();
      }
      return;
    }
    case 0x48:
      if (general) {
        dcr_ = merge(dcr_, value, mask, 0x1F1FU);  // DBL, DBA
        return;
      }
      break;
    case 0x4C:
      if (general) {
        violation("DMAR", "DMA burst access is not modelled");
        return;
      }
      break;
    default:
      break;
  }
  reserved(offset);
}

}  // namespace emu
