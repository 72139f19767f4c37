// What the board needs of the chip it carries, whichever chip that is: the simulated chip that
// runs the firmware through our driver API, or the emulated chip that runs the shipped image
// instruction by instruction. The board's parts meet the chip only here, by pin and port.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/observer.h"
#include "sim/pins.h"

namespace sim {

class Chip {
 public:
  // The analog level on a converter channel at an instant, in counts of 12 bits.
  using AnalogInput = std::function<uint16_t(int channel, Instant at)>;

  virtual ~Chip() = default;

  // --- power and time -----------------------------------------------------------------------
  virtual void power_on() = 0;
  virtual void power_off() = 0;
  virtual bool powered() const = 0;
  virtual Instant now() const = 0;
  virtual void run_until(Instant t) = 0;
  // Runs until `condition` holds or `timeout` has passed; returns whether it holds.
  virtual bool run_until(const std::function<bool()>& condition, Cycles timeout) = 0;
  // A tool's look at the chip whenever its state may have changed.
  virtual void set_watch(std::function<void()> watch) = 0;
  // Whether the watch may miss a stretch that only repeats earlier ones, for a chip that can jump
  // over such stretches; without it the watch sees every instant.
  virtual void set_watch_allows_jump(std::function<bool()> /*allows_jump*/) {}
  // Called at every exception entry with the exception's number.
  virtual void set_interrupt_hook(std::function<void(int, Instant)> hook) = 0;
  // Whether the hook may miss the entries of a stretch that only repeats earlier ones (its owner,
  // also an observer, accounts for them over the jump); without it the hook sees every entry.
  virtual void set_interrupt_hook_allows_jump(bool /*allows*/) {}
  // Exception entries since the chip was made, those jumped over included.
  virtual uint64_t interrupts_taken() const = 0;

  // --- pins, converter, serial line ---------------------------------------------------------
  virtual PinState pin(PinId id) const = 0;
  virtual Instant last_change(PinId id) const = 0;
  virtual void set_input(PinId id, bool high) = 0;
  // The level the world gives an input pin, whatever the chip makes of it.
  virtual bool input_level(PinId id) const = 0;
  virtual void set_analog_input(AnalogInput input) = 0;
  virtual void serial_input(std::span<const uint8_t> bytes) = 0;
  // Bytes whose first start bit falls at `start` (not before now, nor before what is queued).
  virtual void serial_input_at(std::span<const uint8_t> bytes, Instant start) = 0;
  virtual void inject_serial_error(SerialError error) = 0;
  virtual Cycles serial_bit_time() = 0;      // the chip's own setting
  virtual Cycles peer_bit_time() const = 0;  // the board's peer on the line

  // --- flash, faults --------------------------------------------------------------------------
  // The whole flash from its first byte, and whether reading the double word at `address` would
  // find its check bits broken.
  virtual std::span<const uint8_t> flash_bytes() const = 0;
  virtual bool flash_ecc_fault(uint32_t address) const = 0;
  virtual uint32_t flash_erase_count(uint32_t page) const = 0;
  virtual void program_flash(uint32_t address, std::span<const uint8_t> data) = 0;
  virtual void fail_flash_program_at(int double_word) = 0;
  // The crystal stops now and starts no more (a system clock taken from it stops with it), until
  // called with false; it then starts again at the firmware's next switch-on.
  virtual void fail_crystal(bool failed) = 0;
  virtual void cut_power_at(Instant at) = 0;
  virtual void stall_watchdog_refresh(Instant from, Cycles duration) = 0;
  virtual void delay_tick(Instant from, Cycles by) = 0;
  virtual int watchdog_resets() const = 0;
  virtual bool watchdog_running() const = 0;
  virtual Cycles watchdog_timeout() const = 0;

  // --- the firmware's memory --------------------------------------------------------------------
  // Where a variable of the firmware lives, as seen from here; throws if there is none.
  virtual void* symbol(const std::string& name) const = 0;
  // Broken register rules and core faults, each in words (only a chip that checks has them).
  struct RuleViolation {
    Instant at;
    std::string text;
    // For a fault of the core: the stacked registers and where in the source it happened.
    std::string explanation;
  };
  virtual size_t rule_violation_count() const { return 0; }
  virtual RuleViolation rule_violation(size_t /*index*/) const { return {}; }
};

}  // namespace sim
