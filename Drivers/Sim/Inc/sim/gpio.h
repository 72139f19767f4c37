// The five GPIO ports: modes, output latches, pulls, the board's input levels and what every pin
// presents to the board, with the time of its last change.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "sim/clock.h"
#include "sim/observer.h"
#include "sim/pins.h"
#include "sim/state_writer.h"
#include "stm32g070xx.h"

struct GPIO_InitTypeDef;

namespace sim {

class Gpio {
 public:
  // The level a peripheral drives on a pin in alternate-function mode, or nothing if it does not.
  using AlternateOutput = std::function<std::optional<bool>(PinId)>;

  Gpio(SimRegisterSpace& regs, McuObserver& observer, AlternateOutput alternate);

  void reset(Instant now);
  void set_port_clock(Port port, bool on) { clocked_[index(port)] = on; }

  void init(GPIO_TypeDef* port, const GPIO_InitTypeDef& init, Instant now);
  void write(GPIO_TypeDef* port, uint16_t mask, bool high, Instant now);
  void toggle(GPIO_TypeDef* port, uint16_t mask, Instant now);
  bool read(GPIO_TypeDef* port, uint16_t pin) const;

  // The board side: the level the outside world puts on a pin.
  void set_input(PinId pin, bool high, Instant now);
  bool input(PinId pin) const {
    return ((static_cast<unsigned>(inputs_[index(pin.port)]) >> pin.number) & 1U) != 0;
  }

  PinState state(PinId pin) const { return states_[index(pin.port)][pin.number]; }
  Instant last_change(PinId pin) const { return changed_[index(pin.port)][pin.number]; }
  // Re-evaluates pins whose level comes from a peripheral.
  void refresh(PinId pin, Instant now);
  // The same, by a peripheral that knows the level it drives on the pin in alternate-function
  // mode (nothing if it drives none): the square wave's edges take this path.
  void refresh(PinId pin, std::optional<bool> alternate, Instant now);

  std::optional<Port> port_of(const GPIO_TypeDef* port) const;
  // Whether `pin` is in alternate-function mode with function `af`: only then does a
  // peripheral's signal reach the pad, or the pad the peripheral.
  bool routed(PinId pin, unsigned af) const;
  // Whether `pin` is in analog mode: the converter sees the pad only then.
  bool analog(PinId pin) const { return mode(pin) == 3U; }

  // For the steady-state skip: clocks, the board's levels and the pins' states (the registers are
  // saved with the register space); and the last changes, which a jump in time moves along.
  using ChangeTimes = std::array<std::array<Instant, 16>, kPortCount>;
  void save_state(StateWriter& out) const {
    out.put(clocked_);
    out.put(inputs_);
    out.put(states_);
  }
  const ChangeTimes& change_times() const { return changed_; }
  // Pins whose last change differs from `before` changed within the repeat: they move by `by`.
  void shift_changes(const ChangeTimes& before, Cycles by);

 private:
  static size_t index(Port port) { return static_cast<size_t>(port); }
  GPIO_TypeDef& regs(Port port);
  const GPIO_TypeDef& regs(Port port) const;
  uint32_t mode(PinId pin) const;
  PinState compute(PinId pin) const;
  template <class Alternate>
  PinState compute(PinId pin, Alternate&& alternate) const;
  void update(PinId pin, PinState next, Instant now);
  void refresh_mask(Port port, uint16_t mask, Instant now);

  SimRegisterSpace& space_;
  McuObserver& observer_;
  AlternateOutput alternate_;
  std::array<bool, kPortCount> clocked_{};
  std::array<uint16_t, kPortCount> inputs_{};
  std::array<std::array<PinState, 16>, kPortCount> states_{};
  ChangeTimes changed_{};
};

}  // namespace sim
