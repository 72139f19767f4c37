#include "emu/system_control.h"

#include <algorithm>

#include "emu/rcc.h"
#include "emu/soc.h"

namespace emu {
namespace {

constexpr uint32_t kEnable = bit(0), kTickInt = bit(1), kClkSource = bit(2), kCountFlag = bit(16);

}  // namespace

void SystemControl::reset() {
  pending_ = {};
  priority_ = {};
  line_ = {};
  nmi_line_ = false;
  enabled_ = 0;
  pending_count_ = 0;
  active_.clear();
  vtor_ = 0;
  scr_ = 0;
  reset_requested_ = false;
  systick_csr_ = 0;
  systick_reload_ = 0;
  systick_zero_at_ = kNever;
  systick_stopped_value_ = 0;
}

void SystemControl::recount_pending() {
  pending_count_ = static_cast<int>(std::count(pending_.begin(), pending_.end(), true));
}

void SystemControl::set_pending(int exception) {
  if (!pending_[static_cast<size_t>(exception)]) {
    pending_[static_cast<size_t>(exception)] = true;
    ++pending_count_;
    soc().interrupt_requested();
  }
}

void SystemControl::set_irq_line(int irq, bool high) {
  const auto n = static_cast<size_t>(irq);
  if (line_[n] == high) {
    return;
  }
  line_[n] = high;
  const int exception = kIrq0 + irq;
  const bool is_active = std::find(active_.begin(), active_.end(), exception) != active_.end();
  if (high && !is_active) {
    set_pending(exception);
  }
}

void SystemControl::set_nmi_line(bool high) {
  nmi_line_ = high;
  if (high && std::find(active_.begin(), active_.end(), kNmi) == active_.end()) {
    set_pending(kNmi);
  }
}

int SystemControl::priority(int exception) const {
  if (exception == kNmi) {
    return -2;
  }
  if (exception == kHardFault) {
    return -1;
  }
  return priority_[static_cast<size_t>(exception)];
}

int SystemControl::execution_priority(bool primask, size_t skip_last) const {
  int level = 4;  // thread mode: below every configurable priority
  for (size_t i = 0; i + skip_last < active_.size(); ++i) {
    level = std::min(level, priority(active_[i]));
  }
  if (primask) {
    level = std::min(level, 0);
  }
  return level;
}

int SystemControl::next_to_take(bool primask) const {
  if (pending_count_ == 0) {
    return 0;
  }
  const int current = execution_priority(primask, 0);
  int best = 0;
  int best_priority = 5;
  for (int e = 2; e < kExceptionCount; ++e) {
    if (!pending_[static_cast<size_t>(e)]) {
      continue;
    }
    if (e >= kIrq0 && !((enabled_ >> (e - kIrq0)) & 1U)) {
      continue;
    }
    const int p = priority(e);
    if (p < best_priority) {
      best_priority = p;
      best = e;
    }
  }
  return best != 0 && best_priority < current ? best : 0;
}

int SystemControl::next_after_return(bool primask) const {
  if (pending_count_ == 0) {
    return 0;
  }
  const int current = execution_priority(false, 1);
  int best = 0;
  int best_priority = 5;
  for (int e = 2; e < kExceptionCount; ++e) {
    if (!pending_[static_cast<size_t>(e)] || (e >= kIrq0 && !((enabled_ >> (e - kIrq0)) & 1U))) {
      continue;
    }
    if (priority(e) < best_priority) {
      best_priority = priority(e);
      best = e;
    }
  }
  // PRIMASK still masks every configurable exception after the return.
  if (primask && best_priority >= 0) {
    return 0;
  }
  return best != 0 && best_priority < current ? best : 0;
}

void SystemControl::activate(int exception) {
  pending_[static_cast<size_t>(exception)] = false;
  recount_pending();
  active_.push_back(exception);
}

void SystemControl::deactivate(int exception) {
  const auto it = std::find(active_.rbegin(), active_.rend(), exception);
  if (it != active_.rend()) {
    active_.erase(std::next(it).base());
  }
  // A device whose line is still high asks again.
  if (exception >= kIrq0 && line_[static_cast<size_t>(exception - kIrq0)]) {
    set_pending(exception);
  }
  if (exception == kNmi && nmi_line_) {
    set_pending(exception);
  }
}

int64_t SystemControl::systick_hz() const {
  const int64_t hclk = soc().rcc().hclk_hz();
  return (systick_csr_ & kClkSource) ? hclk : hclk / 8;
}

uint32_t SystemControl::systick_current() const {
  if (!systick_enabled() || systick_zero_at_ == kNever) {
    return systick_stopped_value_;
  }
  const Cycles left = systick_zero_at_ - now();
  const Cycles clock = ticks_of(1, systick_hz());
  return static_cast<uint32_t>((left + clock - Cycles{1}) / clock);
}

void SystemControl::systick_restart(uint32_t current) {
  // From `current` the counter reaches zero after `current` clocks; from 0 it reloads first.
  const int64_t clocks = current == 0 ? static_cast<int64_t>(systick_reload_) + 1 : current;
  systick_zero_at_ =
      systick_reload_ == 0 && current == 0 ? kNever : now() + ticks_of(clocks, systick_hz());
}

void SystemControl::hclk_changed() {
  if (systick_enabled()) {
    systick_restart(systick_current());
  }
}

void SystemControl::on_deadline(Instant) {
  systick_csr_ |= kCountFlag;
  if (systick_csr_ & kTickInt) {
    set_pending(kSysTick);
  }
  systick_zero_at_ += ticks_of(static_cast<int64_t>(systick_reload_) + 1, systick_hz());
  if (systick_reload_ == 0) {
    systick_zero_at_ = kNever;
  }
}

void SystemControl::systick_catch_up() {
  // The core runs to the end of its block past an instant the chip has not acted on yet; what it
  // reads there has wrapped already.
  while (systick_enabled() && systick_zero_at_ < now()) {
    on_deadline(systick_zero_at_);
  }
}

uint32_t SystemControl::read(uint32_t offset) {
  if (offset == 0x010 || offset == 0x018) {
    systick_catch_up();
  }
  switch (offset) {
    case 0x010: {
      const uint32_t v = systick_csr_;
      if (v & kCountFlag) {
        soc().note_activity();
      }
      systick_csr_ &= ~kCountFlag;  // cleared by reading
      return v;
    }
    case 0x014:
      return systick_reload_;
    case 0x018:
      soc().note_activity();
      return systick_current();
    case 0x01C:
      return 0x80000000U | 6000U;  // no reference clock; 10 ms at 8 MHz / 8 (not used)
    case 0xD00:
      return 0x410CC601U;  // Cortex-M0+ r0p1
    case 0xD04: {
      uint32_t icsr = static_cast<uint32_t>(active()) & 0x1FFU;
      if (pending_[kNmi]) {
        icsr |= bit(31);
      }
      if (pending_[kPendSv]) {
        icsr |= bit(28);
      }
      if (pending_[kSysTick]) {
        icsr |= bit(26);
      }
      return icsr;
    }
    case 0xD08:
      return vtor_;
    case 0xD0C:
      return 0xFA050000U;
    case 0xD10:
      return scr_;
    case 0xD14:
      return bit(9) | bit(3);  // STKALIGN and UNALIGN_TRP are fixed on ARMv6-M
    case 0xD1C:
      return static_cast<uint32_t>(priority_[kSvCall]) << 30;
    case 0xD20:
      return (static_cast<uint32_t>(priority_[kPendSv]) << 22) |
             (static_cast<uint32_t>(priority_[kSysTick]) << 30);
    case 0xD24:
      return pending_[kSvCall] ? bit(15) : 0U;
    default:
      break;
  }
  if (offset >= 0x100 && offset < 0x104) {
    return enabled_;
  }
  if (offset >= 0x180 && offset < 0x184) {
    return enabled_;
  }
  if ((offset >= 0x200 && offset < 0x204) || (offset >= 0x280 && offset < 0x284)) {
    uint32_t p = 0;
    for (unsigned i = 0; i < 32; ++i) {
      if (pending_[kIrq0 + i]) {
        p |= bit(i);
      }
    }
    return p;
  }
  if (offset >= 0x400 && offset < 0x420) {
    uint32_t v = 0;
    const unsigned first = (offset - 0x400);
    for (unsigned i = 0; i < 4; ++i) {
      v |= static_cast<uint32_t>(priority_[kIrq0 + first + i]) << (8 * i + 6);
    }
    return v;
  }
  reserved(offset);
  return 0;
}

void SystemControl::write(uint32_t offset, uint32_t value, uint32_t mask) {
  const uint32_t v = value & mask;
  switch (offset) {
    case 0x010: {
      const bool was = systick_enabled();
      const uint32_t current = systick_current();
      systick_csr_ = (systick_csr_ & kCountFlag) | (v & (kEnable | kTickInt | kClkSource));
      if (systick_enabled() && !was) {
        systick_restart(current);
      } else if (!systick_enabled() && was) {
        systick_stopped_value_ = current;
        systick_zero_at_ = kNever;
      } else if (systick_enabled()) {
        systick_restart(current);  // the clock source may have changed
      }
      return;
    }
    case 0x014:
      systick_reload_ = v & 0xFFFFFFU;
      return;
    case 0x018:
      // Any write clears the counter and COUNTFLAG; it reloads at the next clock.
      systick_csr_ &= ~kCountFlag;
      systick_stopped_value_ = 0;
      if (systick_enabled()) {
        systick_restart(0);
      }
      return;
    case 0xD04:
      if (v & bit(31)) {
        set_pending(kNmi);
      }
      if (v & bit(28)) {
        set_pending(kPendSv);
      }
      if (v & bit(27)) {
        pending_[kPendSv] = false;
      }
      if (v & bit(26)) {
        set_pending(kSysTick);
      }
      if (v & bit(25)) {
        pending_[kSysTick] = false;
      }
      recount_pending();
      return;
    case 0xD08:
      vtor_ = v & 0xFFFFFF80U;
      return;
    case 0xD0C:
      if ((v >> 16) != 0x05FA) {
        return;  // without the key the write is ignored
      }
      if (v & bit(2)) {
        reset_requested_ = true;
        soc().interrupt_requested();
      }
      return;
    case 0xD10:
      scr_ = v & 0x16U;
      return;
    case 0xD14:
      return;  // fixed bits
    case 0xD1C:
      if (mask & 0xFF000000U) {
        priority_[kSvCall] = static_cast<uint8_t>(v >> 30);
      }
      return;
    case 0xD20:
      // Each priority only where its byte was written.
      if (mask & 0x00FF0000U) {
        priority_[kPendSv] = static_cast<uint8_t>((v >> 22) & 3U);
      }
      if (mask & 0xFF000000U) {
        priority_[kSysTick] = static_cast<uint8_t>(v >> 30);
      }
      soc().interrupt_requested();
      return;
    default:
      break;
  }
  if (offset >= 0x100 && offset < 0x104) {
    enabled_ |= v;
    soc().interrupt_requested();
    return;
  }
  if (offset >= 0x180 && offset < 0x184) {
    enabled_ &= ~v;
    return;
  }
  if (offset >= 0x200 && offset < 0x204) {
    for (unsigned i = 0; i < 32; ++i) {
      if (v & bit(i)) {
        set_pending(static_cast<int>(kIrq0 + i));
      }
    }
    return;
  }
  if (offset >= 0x280 && offset < 0x284) {
    for (unsigned i = 0; i < 32; ++i) {
      if (v & bit(i)) {
        pending_[kIrq0 + i] = false;
        // A line still held high pends again at once.
        if (line_[i]) {
          pending_[kIrq0 + i] = true;
        }
      }
    }
    recount_pending();
    return;
  }
  if (offset >= 0x400 && offset < 0x420) {
    const unsigned first = offset - 0x400;
    for (unsigned i = 0; i < 4; ++i) {
      if (mask & (0xFFU << (8 * i))) {
        priority_[kIrq0 + first + i] = static_cast<uint8_t>((v >> (8 * i + 6)) & 3U);
      }
    }
    soc().interrupt_requested();
    return;
  }
  reserved(offset);
}

}  // namespace emu
