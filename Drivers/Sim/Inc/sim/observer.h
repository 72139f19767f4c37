// Everything that can be seen from outside the simulated chip, reported as it happens.
#pragma once

#include <cstdint>

#include "sim/clock.h"
#include "sim/pins.h"

namespace sim {

enum class ResetCause : uint8_t { PowerOn, Watchdog };
enum class SerialError : uint8_t { Framing, Noise, Overrun };

class McuObserver {
 public:
  virtual ~McuObserver() = default;
  virtual void pin_changed(PinId /*pin*/, PinState /*state*/, Instant /*at*/) {}
  // A timer channel starts or stops driving its pin (channel 0 is TIM3 channel 1, gun 1's wave).
  virtual void pwm_output(int /*channel*/, bool /*enabled*/, Instant /*at*/) {}
  // A byte leaves on the transmit line; `start` is the time of its start bit.
  virtual void serial_sent(uint8_t /*byte*/, Instant /*start*/) {}
  // A byte arrives on the receive line; `start` is the time of its start bit.
  virtual void serial_arriving(uint8_t /*byte*/, Instant /*start*/) {}
  virtual void reset(ResetCause /*cause*/, Instant /*at*/) {}
  virtual void powered(bool /*on*/, Instant /*at*/) {}
  virtual void flash_erased(uint32_t /*page*/, Instant /*at*/) {}
  virtual void flash_programmed(uint32_t /*address*/, uint64_t /*value*/, Instant /*at*/) {}
  // The firmware reads a word of flash.
  virtual void flash_read(uint32_t /*address*/, Instant /*at*/) {}
  // The board's crystal stops (or a working one takes its place).
  virtual void crystal_failed(bool /*failed*/, Instant /*at*/) {}

  // The steady-state skip. It looks for the chip's whole state to come back from `at` on; when
  // it does, it asks whether this observer could follow a jump over whole repeats of that stretch
  // (nothing it saw there would have to happen again: no output, nothing pending), and then tells
  // it how far time jumped, so that instants it keeps from the stretch move along. An observer
  // that does not know how refuses.
  virtual void repeat_search_started(Instant /*at*/) {}
  virtual bool accepts_time_jump() const { return false; }
  virtual void time_jumped(Cycles /*by*/) {}
};

}  // namespace sim
