// A snapshot of the emulated chip: everything that decides how it runs on, as values. Restoring
// one puts the chip back to that moment in the same process; two compare equal only when every
// part is equal, so a chip restored from either runs on identically.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "emu/adc.h"
#include "emu/dma.h"
#include "emu/flash_interface.h"
#include "emu/gpio.h"
#include "emu/iwdg.h"
#include "emu/rcc.h"
#include "emu/soc.h"
#include "emu/system_control.h"
#include "emu/timer.h"
#include "emu/usart.h"

struct uc_context;

namespace emu {

// The core's registers as the engine keeps them. The engine's own copy restores everything it
// holds; the architectural registers are what two snapshots compare (the engine keeps some flags
// in forms that differ for the same value).
class CoreRegisters {
 public:
  // R0-R12, SP, LR, PC, xPSR, PRIMASK, CONTROL, MSP, PSP.
  static constexpr size_t kCount = 21;
  CoreRegisters() = default;
  CoreRegisters(std::shared_ptr<const uc_context> context, std::array<uint32_t, kCount> values)
      : context_(std::move(context)), values_(values) {}
  const uc_context* context() const { return context_.get(); }
  const std::array<uint32_t, kCount>& values() const { return values_; }
  bool operator==(const CoreRegisters& other) const { return values_ == other.values_; }

 private:
  std::shared_ptr<const uc_context> context_;
  std::array<uint32_t, kCount> values_{};
};

// The flash's bytes, shared between snapshots while they are the same (the flash changes
// rarely: a record write, a probe).
class FlashContents {
 public:
  FlashContents() = default;
  explicit FlashContents(std::shared_ptr<const std::vector<uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}
  const std::vector<uint8_t>& bytes() const { return *bytes_; }
  const std::shared_ptr<const std::vector<uint8_t>>& shared() const { return bytes_; }
  bool operator==(const FlashContents& other) const {
    return bytes_ == other.bytes_ || (bytes_ && other.bytes_ && *bytes_ == *other.bytes_);
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// Every register model's state.
struct ModelStates {
  RccState rcc;
  PwrState pwr;
  SystemControlState scs;
  FlashInterfaceState flash;
  std::array<GpioState, sim::kPortCount> ports;
  TimerState tim3, tim6, tim7;
  DmaState dma;
  DmaMuxState dmamux;
  AdcState adc;
  UsartState usart1;
  IwdgState iwdg;
  bool operator==(const ModelStates&) const = default;
};

struct Snapshot {
  CoreRegisters core;
  std::vector<uint8_t> ram;
  FlashContents flash;
  ModelStates models;
  SocState chip;  // time, power, counters, the idle skip's knowledge, the pins as last seen
  bool operator==(const Snapshot&) const = default;
};

}  // namespace emu
