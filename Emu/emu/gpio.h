// A GPIO port: mode, output type, speed, pull, alternate function, the input and output data
// registers, atomic set/reset. The level each pin presents to the board follows from these, from
// the alternate function's peripheral, and from what the board drives into it.
#pragma once

#include <array>
#include <optional>

#include "emu/peripheral.h"
#include "sim/pins.h"

namespace emu {

struct GpioState {
  // The lock key sequence: LCKK written 1, 0, 1 with the same pins, then a read of LCKR.
  enum class LockStep { Idle, KeyOne, KeyZero, KeyOneAgain };
  uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0, lckr_ = 0, afrl_ = 0,
           afrh_ = 0;
  LockStep lock_step_ = LockStep::Idle;
  std::array<std::optional<bool>, 16> external_{};  // what the board drives into each pin
  bool operator==(const GpioState&) const = default;
};

class GpioPort final : public Peripheral, public ModelState<GpioState> {
 public:
  static constexpr uint32_t kBase = 0x50000000U;
  GpioPort(Soc& soc, sim::Port port);

  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value, uint32_t mask) override;
  void reset() override;
  bool changes_nothing(uint32_t offset, uint32_t value, uint32_t mask) const override;
  std::optional<uint32_t> peek(uint32_t offset) const override;
  bool clocked() const override;

  unsigned mode(unsigned pin) const { return field(moder_, 2 * pin, 2); }
  unsigned pull(unsigned pin) const { return field(pupdr_, 2 * pin, 2); }
  unsigned alternate(unsigned pin) const {
    return pin < 8 ? field(afrl_, 4 * pin, 4) : field(afrh_, 4 * (pin - 8), 4);
  }
  bool open_drain(unsigned pin) const { return (otyper_ >> pin) & 1U; }
  bool output_latch(unsigned pin) const { return (odr_ >> pin) & 1U; }
  void set_external(unsigned pin, std::optional<bool> level);
  std::optional<bool> external(unsigned pin) const { return external_[pin]; }

 private:
  void changed(uint32_t pins);
  uint32_t input_levels() const;
  void write_lock(uint32_t value);

  static constexpr uint32_t kLockKey = bit(16);

  sim::Port port_;
};

}  // namespace emu
