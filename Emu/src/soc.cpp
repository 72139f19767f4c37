// The chip around the core: construction of the models, power and reset, the clock tree's effect
// on the core, the pins and the board's side of the chip.
#include "emu/soc.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "emu/adc.h"
#include "emu/cycle_costs.h"
#include "emu/dma.h"
#include "emu/flash_interface.h"
#include "emu/gpio.h"
#include "emu/iwdg.h"
#include "emu/memory_map.h"
#include "emu/rcc.h"
#include "emu/system_control.h"
#include "emu/timer.h"
#include "emu/usart.h"
#include "engine.h"
#include "steady_anchor.h"

namespace emu {

// --- construction --------------------------------------------------------------------------

Soc::Soc(std::span<const uint8_t> flash_contents, SocSettings settings, sim::McuObserver& observer)
    : settings_(settings),
      observer_(observer),
      flash_(kFlashSize, 0xFF),
      ram_(kRamSize, 0),
      system_memory_(0x1000, 0xFF),
      apb_ahb_slots_(kPeripheralWindow / 0x400, nullptr),
      ioport_slots_(kIoPortWindow / 0x400, nullptr) {
  strike_state_ = settings_.strike_seed;
  if (settings_.tick_counter >= kRamBase && settings_.tick_counter + 4 <= kRamBase + kRamSize) {
    counter_offset_ = settings_.tick_counter - kRamBase;
  }
  std::copy_n(flash_contents.begin(), std::min<size_t>(flash_contents.size(), kFlashSize),
              flash_.begin());
  // Flash size in KB, package and the unique ID where the firmware could look for them.
  system_memory_[0x5E0] = 128;
  system_memory_[0x5E1] = 0;
  system_memory_[0x500] = 0x08;

  auto add = [this](auto peripheral) {
    auto* raw = peripheral.get();
    peripherals_.push_back(std::move(peripheral));
    timed_.push_back(raw);
    const uint32_t base = raw->base();
    auto& slots = base >= kIoPort ? ioport_slots_ : apb_ahb_slots_;
    const uint32_t window = base >= kIoPort ? kIoPort : kPeripherals;
    if (base < SystemControl::kBase) {
      for (uint32_t a = base; a < base + raw->size(); a += 0x400) {
        slots[(a - window) / 0x400] = raw;
      }
    }
    return raw;
  };
  rcc_ = add(std::make_unique<Rcc>(*this));
  scs_ = add(std::make_unique<SystemControl>(*this));
  pwr_ = add(std::make_unique<Pwr>(*this));
  flash_interface_ = add(std::make_unique<FlashInterface>(*this, std::span<uint8_t>(flash_)));
  for (int p = 0; p < sim::kPortCount; ++p) {
    ports_[static_cast<size_t>(p)] =
        add(std::make_unique<GpioPort>(*this, static_cast<sim::Port>(p)));
  }
  tim3_ = add(std::make_unique<Timer>(*this, "TIM3", 0x40000400U, Timer::Kind::General, 1, 16));
  tim6_ = add(std::make_unique<Timer>(*this, "TIM6", 0x40001000U, Timer::Kind::Basic, 4, 17));
  tim7_ = add(std::make_unique<Timer>(*this, "TIM7", 0x40001400U, Timer::Kind::Basic, 5, 18));
  dma_ = add(std::make_unique<Dma>(*this));
  dmamux_ = add(std::make_unique<DmaMux>(*this, *dma_));
  dma_->set_mux(dmamux_);
  adc_ = add(std::make_unique<Adc>(*this));
  usart1_ = add(std::make_unique<Usart>(*this));
  iwdg_ = add(std::make_unique<Iwdg>(*this));
  timed_without_clock_ = {iwdg_};
  dma_->set_request_source([this](uint32_t request) {
    switch (request) {
      case kRequestAdc1:
        return adc_->dma_request();
      case kRequestUsart1Rx:
        return usart1_->rx_request();
      case kRequestUsart1Tx:
        return usart1_->tx_request();
      default:
        return false;
    }
  });
  costs_ = std::make_unique<CycleCosts>(std::span<const uint8_t>(flash_), kFlashBase);
  map_memory();
  pin_states_.fill(sim::PinState::Floating);
}

Soc::~Soc() {
  if (uc_ != nullptr) {
    uc_close(uc_);
  }
}

void Soc::violation(std::string_view block, std::string_view reg, std::string rule) {
  violations_.push_back(RuleViolation{now_, std::string(block), std::string(reg), std::move(rule)});
}

void Peripheral::violation(std::string_view reg, std::string rule) {
  soc_.violation(name_, reg, std::move(rule));
}

void Peripheral::reserved(uint32_t offset) {
  soc_.violation(name_, hex_offset(offset), "reserved offset");
}

// --- power, reset --------------------------------------------------------------------------------

void Soc::set_powered(bool on) {
  if (on == powered_) {
    return;
  }
  powered_ = on;
  observer_.powered(on, now_);
  if (on) {
    std::fill(ram_.begin(), ram_.end(), uint8_t{0});
    // The flash (or RAM) may hold other code now.
    code_changed(kFlashBase, kControlledFlash);
    code_changed(kRamBase, kRamBase + kRamSize);
    rcc_->power_on_flags();
    reset_chip(sim::ResetCause::PowerOn);
  } else {
    flash_interface_->power_cut();
    for (auto& p : peripherals_) {
      p->reset();
    }
    locked_up_ = false;
    sleeping_ = false;
    clock_stopped_ = false;
  }
  for (int port = 0; port < sim::kPortCount; ++port) {
    for (uint8_t n = 0; n < 16; ++n) {
      refresh_pin(sim::PinId{static_cast<sim::Port>(port), n});
    }
  }
}

void Soc::watchdog_reset() {
  reset_pending_ = sim::ResetCause::Watchdog;
  interrupt_requested();
}

void Soc::reset_chip(sim::ResetCause cause) {
  if (cause == sim::ResetCause::Watchdog) {
    ++watchdog_resets_;
    rcc_->watchdog_reset_flags();
    observer_.reset(cause, now_);
  }
  for (auto& p : peripherals_) {
    p->reset();
  }
  clocks_changed();
  locked_up_ = false;
  sleeping_ = false;
  clock_stopped_ = false;
  stalled_until_ = Instant{};
  activity_ = true;
  idle_pass_.reset();
  fast_forward_ = false;
  anchor_.reset();
  // The core: registers cleared, MSP and PC from the vector table, thread mode, PRIMASK clear.
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
    uint32_t zero = 0;
    uc_reg_write(uc_, r, &zero);
  }
  uint32_t sp = read32(flash_, 0);
  const uint32_t reset_vector = read32(flash_, 4);
  uint32_t pc = reset_vector | 1U;
  // The chip takes the Thumb bit from the vector: without it, the first fetch faults.
  reset_in_invalid_state_.reset();
  if (!(reset_vector & 1U)) {
    reset_in_invalid_state_ = reset_vector;
  }
  uint32_t lr = 0xFFFFFFFFU, zero = 0;
  uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
  uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
  uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &zero);
  uc_reg_write(uc_, UC_ARM_REG_CONTROL, &zero);
  uc_reg_write(uc_, UC_ARM_REG_APSR, &zero);
  set_ipsr(0);
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
  previous_fallthrough_ = 0;
  previous_cond_ = false;
  for (int port = 0; port < sim::kPortCount; ++port) {
    for (uint8_t n = 0; n < 16; ++n) {
      refresh_pin(sim::PinId{static_cast<sim::Port>(port), n});
    }
  }
}

void Soc::clocks_changed() {
  const int64_t hclk = rcc_->hclk_hz();
  core_clock_scale_ =
      static_cast<int>(std::max<int64_t>(1, sim::kCoreHz / std::max<int64_t>(hclk, 1)));
  flash_latency_ = flash_interface_->latency();
  const bool range2 = pwr_->range2();
  const int needed = range2 ? (hclk > 8'000'000 ? 1 : 0)
                            : (hclk > 48'000'000   ? 2
                               : hclk > 24'000'000 ? 1
                                                   : 0);
  if (flash_latency_ < needed) {
    violation("FLASH", "ACR", "too few wait states for HCLK " + std::to_string(hclk) + " Hz");
  }
  if (range2 && hclk > 16'000'000) {
    violation("PWR", "CR1", "HCLK above 16 MHz in voltage range 2");
  }
  scs_->hclk_changed();
  tim3_->clock_changed();
  tim6_->clock_changed();
  tim7_->clock_changed();
}

void Soc::gates_changed() {
  tim3_->gate_changed();
  tim6_->gate_changed();
  tim7_->gate_changed();
}

bool Soc::pwr_range2() const {
  return pwr_->range2();
}

void Soc::fail_crystal(bool failed) {
  rcc_->set_crystal_failed(failed);
}

void Soc::system_clock_lost() {
  if (powered_) {
    clock_stopped_ = true;
    stop_requested_ = true;
    activity_ = true;
    idle_pass_.reset();
  }
}

// --- pins and the board side ----------------------------------------------------------------

bool Soc::routed(sim::PinId pin, unsigned af) const {
  const GpioPort& port = gpio(pin.port);
  return port.mode(pin.number) == 2 && port.alternate(pin.number) == af;
}

bool Soc::analog_pin(sim::PinId pin) const {
  return gpio(pin.port).mode(pin.number) == 3;
}

std::optional<bool> Soc::alternate_output(sim::PinId id) const {
  const GpioPort& port = gpio(id.port);
  if (id.port == sim::Port::A && port.alternate(id.number) == 1) {
    if (id.number == 6 || id.number == 7) {
      const unsigned ch = id.number - 6U;
      if (tim3_->clocked() && tim3_->channel_output_enabled(ch)) {
        return tim3_->channel_level(ch);
      }
      return std::nullopt;
    }
    if (id.number == 9 && usart1_->transmitter_enabled()) {
      return true;  // the idle level of the transmit line
    }
  }
  return std::nullopt;
}

sim::PinState Soc::pin(sim::PinId id) const {
  if (!powered_) {
    return sim::PinState::Floating;
  }
  const GpioPort& port = gpio(id.port);
  const unsigned n = id.number;
  if (const auto external = port.external(n)) {
    return *external ? sim::PinState::High : sim::PinState::Low;
  }
  std::optional<bool> driven;
  switch (port.mode(n)) {
    case 1:
      if (!port.open_drain(n) || !port.output_latch(n)) {
        driven = port.output_latch(n);
      }
      break;
    case 2:
      driven = alternate_output(id);
      break;
    default:
      break;
  }
  if (driven) {
    return *driven ? sim::PinState::High : sim::PinState::Low;
  }
  if (port.mode(n) != 3) {
    if (port.pull(n) == 1) {
      return sim::PinState::High;
    }
    if (port.pull(n) == 2) {
      return sim::PinState::Low;
    }
  }
  return sim::PinState::Floating;
}

void Soc::refresh_pin(sim::PinId id) {
  const size_t index = static_cast<size_t>(id.port) * 16 + id.number;
  const sim::PinState state = pin(id);
  if (state != pin_states_[index]) {
    pin_states_[index] = state;
    pin_changed_at_[index] = now_;
    observer_.pin_changed(id, state, now_);
    if (stop_condition_) {
      stop_requested_ = true;
    }
  }
}

Instant Soc::last_change(sim::PinId id) const {
  return pin_changed_at_[static_cast<size_t>(id.port) * 16 + id.number];
}

void Soc::set_input(sim::PinId id, bool high) {
  gpio(id.port).set_external(id.number, high);
}

uint16_t Soc::sample_analog(int channel, Instant at) const {
  return analog_input_ ? analog_input_(channel, at) : 0;
}

void Soc::serial_input(std::span<const uint8_t> bytes, Instant start) {
  for (const uint8_t b : bytes) {
    usart1_->receive(b, std::max(start, now_), settings_.peer_bit_time);
  }
}

void Soc::inject_serial_error(sim::SerialError error) {
  usart1_->inject_error(error);
}

void Soc::program_flash_with_probe(uint32_t address, std::span<const uint8_t> data) {
  if (address < kFlashBase || address + data.size() > kFlashBase + kFlashSize) {
    throw std::out_of_range("flash address outside the array");
  }
  std::copy(data.begin(), data.end(), flash_.begin() + (address - kFlashBase));
  code_changed(address, address + static_cast<uint32_t>(data.size()));
  idle_pass_.reset();  // its code may have changed
}

void Soc::fail_flash_program_at(int double_word) {
  flash_interface_->fail_program_at(double_word);
}

void* Soc::ram_at(uint32_t address) const {
  if (address < kRamBase || address >= kRamBase + kRamSize) {
    throw std::out_of_range("not a RAM address");
  }
  return const_cast<uint8_t*>(ram_.data() + (address - kRamBase));
}

uint32_t Soc::program_counter() const {
  uint32_t pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  return pc;
}

uint32_t Soc::link_register() const {
  uint32_t lr = 0;
  uc_reg_read(uc_, UC_ARM_REG_LR, &lr);
  return lr;
}

}  // namespace emu
