#include "emu/gpio.h"

#include "emu/rcc.h"
#include "emu/soc.h"

namespace emu {
namespace {

constexpr const char* kNames[] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOF"};
constexpr uint32_t kPortOffsets[] = {0x000, 0x400, 0x800, 0xC00, 0x1400};
constexpr unsigned kGateBits[] = {0, 1, 2, 3, 5};

}  // namespace

GpioPort::GpioPort(Soc& soc, sim::Port port)
    : Peripheral(soc, kNames[static_cast<int>(port)], kBase + kPortOffsets[static_cast<int>(port)],
                 0x400),
      port_(port) {
  reset();
}

bool GpioPort::clocked() const {
  return soc().rcc().enabled(Gate::Iop, kGateBits[static_cast<int>(port_)]);
}

void GpioPort::reset() {
  const bool a = port_ == sim::Port::A;
  moder_ = a ? 0xEBFFFFFFU : 0xFFFFFFFFU;  // PA13/PA14 start as the debug port
  otyper_ = 0;
  ospeedr_ = a ? 0x0C000000U : 0;
  pupdr_ = a ? 0x24000000U : 0;
  odr_ = 0;
  lckr_ = 0;
  lock_step_ = LockStep::Idle;
  afrl_ = afrh_ = 0;
  changed(0xFFFF);
}

void GpioPort::set_external(unsigned pin, std::optional<bool> level) {
  external_[pin] = level;
  changed(bit(pin));
}

void GpioPort::changed(uint32_t pins) {
  for (unsigned pin = 0; pin < 16; ++pin) {
    if (pins & bit(pin)) {
      soc().refresh_pin(sim::PinId{port_, static_cast<uint8_t>(pin)});
    }
  }
}

uint32_t GpioPort::input_levels() const {
  uint32_t levels = 0;
  for (unsigned pin = 0; pin < 16; ++pin) {
    // The input buffer sees the pad; in analog mode it is off and reads 0.
    if (mode(pin) != 3 &&
        soc().pin(sim::PinId{port_, static_cast<uint8_t>(pin)}) == sim::PinState::High) {
      levels |= bit(pin);
    }
  }
  return levels;
}

bool GpioPort::changes_nothing(uint32_t offset, uint32_t value, uint32_t mask) const {
  const uint32_t v = value & mask;
  switch (offset) {
    case 0x14:
      return merge(odr_, value, mask, 0xFFFF) == odr_;
    case 0x18:
      return ((odr_ & ~(v >> 16)) | (v & 0xFFFF)) == odr_;
    case 0x28:
      return (odr_ & ~(v & 0xFFFF)) == odr_;
    default:
      return false;
  }
}

uint32_t GpioPort::read(uint32_t offset) {
  if (offset == 0x1C && lock_step_ == LockStep::KeyOneAgain) {
    // The read that ends the key sequence: the pins are locked until the next reset.
    lock_step_ = LockStep::Idle;
    lckr_ |= kLockKey;
    soc().note_activity();
  }
  if (const auto value = peek(offset)) {
    return *value;
  }
  reserved(offset);
  return 0;
}

// Every register of the port reads without a side effect.
std::optional<uint32_t> GpioPort::peek(uint32_t offset) const {
  switch (offset) {
    case 0x00:
      return moder_;
    case 0x04:
      return otyper_;
    case 0x08:
      return ospeedr_;
    case 0x0C:
      return pupdr_;
    case 0x10:
      return input_levels();
    case 0x14:
      return odr_;
    case 0x18:
    case 0x28:
      return 0U;  // BSRR and BRR are write-only
    case 0x1C:
      if (lock_step_ == LockStep::KeyOneAgain) {
        return std::nullopt;  // this read locks
      }
      return lckr_;
    case 0x20:
      return afrl_;
    case 0x24:
      return afrh_;
    default:
      return std::nullopt;
  }
}

void GpioPort::write_lock(uint32_t value) {
  if (lckr_ & kLockKey) {
    return;  // locked until reset
  }
  const uint32_t pins = value & 0xFFFFU;
  const bool key = value & kLockKey;
  // Each write goes on with the sequence or aborts it; LCK[15:0] must not change on the way.
  const bool same_pins = pins == (lckr_ & 0xFFFFU);
  switch (lock_step_) {
    case LockStep::KeyOne:
      lock_step_ = !key && same_pins ? LockStep::KeyZero : LockStep::Idle;
      break;
    case LockStep::KeyZero:
      lock_step_ = key && same_pins ? LockStep::KeyOneAgain : LockStep::Idle;
      break;
    case LockStep::Idle:
    case LockStep::KeyOneAgain:
      lock_step_ = LockStep::Idle;
      break;
  }
  if (lock_step_ == LockStep::Idle && key) {
    lock_step_ = LockStep::KeyOne;
  }
  lckr_ = pins;  // LCKK reads 0 until the sequence has ended
}

void GpioPort::write(uint32_t offset, uint32_t value, uint32_t mask) {
  const uint32_t unlocked = (lckr_ & bit(16)) ? ~(lckr_ & 0xFFFFU) : 0xFFFFFFFFU;
  uint32_t pin_mask = 0xFFFF;
  // Locked pins keep their configuration (two bits or four bits of the pin); the output latch
  // is never locked, and written far more often.
  const bool output_latch = offset == 0x14 || offset == 0x18 || offset == 0x28;
  uint32_t two_bit_unlocked = 0, af_low_unlocked = 0, af_high_unlocked = 0;
  for (unsigned pin = 0; !output_latch && pin < 16; ++pin) {
    if (unlocked & bit(pin)) {
      two_bit_unlocked |= 3U << (2 * pin);
      if (pin < 8) {
        af_low_unlocked |= 0xFU << (4 * pin);
      } else {
        af_high_unlocked |= 0xFU << (4 * (pin - 8));
      }
    }
  }
  const uint32_t odr_before = odr_;
  switch (offset) {
    case 0x00:
      moder_ = merge(moder_, value, mask, two_bit_unlocked);
      break;
    case 0x04:
      otyper_ = merge(otyper_, value, mask, unlocked & 0xFFFFU);
      break;
    case 0x08:
      ospeedr_ = merge(ospeedr_, value, mask, two_bit_unlocked);
      return;
    case 0x0C: {
      const uint32_t next = merge(pupdr_, value, mask, two_bit_unlocked);
      for (unsigned pin = 0; pin < 16; ++pin) {
        if (field(next, 2 * pin, 2) == 3) {
          violation("PUPDR", "reserved pull setting 11 on pin " + std::to_string(pin));
        }
      }
      pupdr_ = next;
      break;
    }
    case 0x10:
      violation("IDR", "write to a read-only register");
      return;
    case 0x14:
      odr_ = merge(odr_, value, mask, 0xFFFF);
      // Only the output latch moved: the other pins keep their levels.
      pin_mask = odr_before ^ odr_;
      break;
    case 0x18: {
      const uint32_t v = value & mask;
      // Set wins over reset for the same pin.
      odr_ = (odr_ & ~(v >> 16)) | (v & 0xFFFF);
      // Only the output latch moved: the other pins keep their levels.
      pin_mask = odr_before ^ odr_;
      break;
    }
    case 0x1C:
      write_lock(merge(lckr_, value, mask, 0x1FFFF));
      return;
    case 0x20:
      afrl_ = merge(afrl_, value, mask, af_low_unlocked);
      break;
    case 0x24:
      afrh_ = merge(afrh_, value, mask, af_high_unlocked);
      break;
    case 0x28:
      odr_ &= ~(value & mask & 0xFFFF);
      // Only the output latch moved: the other pins keep their levels.
      pin_mask = odr_before ^ odr_;
      break;
    default:
      reserved(offset);
      return;
  }
  changed(pin_mask);
}

}  // namespace emu
