// What every register model shares: a block of registers at a base address, reads and writes
// dispatched by offset, and the few services of the chip around it (time, interrupt lines, the
// rule checker, the clock tree).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/clock.h"

namespace emu {

using sim::Cycles;
using sim::Instant;
using sim::kNever;

class Soc;

// A register the firmware may not touch the way it did.
struct RuleViolation {
  Instant at;
  std::string block;      // "ADC", "USART1", ...
  std::string register_;  // "CHSELR", ...
  std::string rule;       // what was broken, in words
  bool operator==(const RuleViolation&) const = default;
};

class Peripheral {
 public:
  Peripheral(Soc& soc, std::string_view name, uint32_t base, uint32_t size)
      : soc_(soc), name_(name), base_(base), size_(size) {}
  virtual ~Peripheral() = default;
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;

  std::string_view name() const { return name_; }
  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }

  // Registers are 32 bits wide; a narrower write arrives with the lanes it covers in `mask`.
  virtual uint32_t read(uint32_t offset) = 0;
  virtual void write(uint32_t offset, uint32_t value, uint32_t mask) = 0;
  virtual void reset() = 0;
  // Whether a write would leave every register and output as it is (the idle skip ignores it).
  virtual bool changes_nothing(uint32_t /*offset*/, uint32_t /*value*/, uint32_t /*mask*/) const {
    return false;
  }
  // What a read of the register would return, where the read has no side effect and its value
  // does not move with time; nothing otherwise.
  virtual std::optional<uint32_t> peek(uint32_t /*offset*/) const { return std::nullopt; }
  // Whether the peripheral's bus clock is on (reads then see registers, writes take effect).
  virtual bool clocked() const { return true; }
  // The next instant this model has something to do, and doing it.
  virtual Instant deadline() const { return kNever; }
  virtual void on_deadline(Instant /*now*/) {}

 protected:
  Soc& soc() { return soc_; }
  const Soc& soc() const { return soc_; }
  // Names the register and the rule broken; the access still goes ahead as on the chip.
  void violation(std::string_view reg, std::string rule);
  // A register offset this block does not have.
  void reserved(uint32_t offset);
  Instant now() const;

 private:
  Soc& soc_;
  std::string name_;
  uint32_t base_;
  uint32_t size_;
};

// A register model keeps everything that changes in one value type, its base: a snapshot of the
// chip copies it, a restore assigns it back, and two snapshots compare it field by field. The
// fields keep their names, so the model's code reads them as its own members.
template <class State>
class ModelState : protected State {
 public:
  const State& state() const { return *this; }
  void restore(const State& state) { static_cast<State&>(*this) = state; }
};

// Applies a write of `value` under `mask` to a register's writable bits.
inline uint32_t merge(uint32_t old, uint32_t value, uint32_t mask, uint32_t writable = ~0U) {
  const uint32_t m = mask & writable;
  return (old & ~m) | (value & m);
}

inline constexpr uint32_t bit(unsigned n) {
  return 1U << n;
}
inline constexpr uint32_t field(uint32_t value, unsigned lsb, unsigned width) {
  return (value >> lsb) & ((1U << width) - 1U);
}

// Cycles of the 48 MHz time base for `ticks` of a clock of `hz`.
inline Cycles ticks_of(int64_t ticks, int64_t hz) {
  return Cycles{hz <= 0 ? INT64_MAX / 4 : (ticks * sim::kCoreHz + hz - 1) / hz};
}

}  // namespace emu
