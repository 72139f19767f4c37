#include "emu/soc.h"

#include <elf.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "emu/adc.h"
#include "emu/cycle_costs.h"
#include "emu/dma.h"
#include "emu/flash_interface.h"
#include "emu/gpio.h"
#include "emu/iwdg.h"
#include "emu/rcc.h"
#include "emu/system_control.h"
#include "emu/timer.h"
#include "emu/usart.h"

namespace emu {
namespace {

constexpr uint32_t kFlashBase = 0x08000000U;
constexpr uint32_t kFlashSize = 128 * 1024;
// The last 4 KB of flash (pages 62 and 63, the parameter pages) go through the flash interface,
// so that programming, erase and error correction are modelled there; code runs from the rest.
constexpr uint32_t kControlledFlash = kFlashBase + kFlashSize - 0x1000;
constexpr uint32_t kRamBase = 0x20000000U;
constexpr uint32_t kRamSize = 36 * 1024;
constexpr uint32_t kStackWindow = 0x400;
constexpr uint32_t kStackWindowStart = kRamSize - kStackWindow;
constexpr uint32_t kSystemMemory = 0x1FFF7000U;
constexpr uint32_t kPeripherals = 0x40000000U;
constexpr uint32_t kPeripheralWindow = 0x26000U;
constexpr uint32_t kIoPort = 0x50000000U;
constexpr uint32_t kIoPortWindow = 0x2000U;
constexpr int64_t kEntryCycles = 15;       // exception entry
constexpr int64_t kReturnCycles = 13;      // exception return
constexpr int64_t kTailChainCycles = 6;    // return straight into the next handler
constexpr uint32_t kUnicornSvc = 2;        // the engine's number for an SVC instruction
constexpr uint32_t kUnalignedAccess = 22;  // ours for an unaligned access, in the fault message
// What a traced pass keeps of the core at each block.
constexpr std::array<int, 17> kTracedRegisters = {
    UC_ARM_REG_R0,   UC_ARM_REG_R1,     UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
    UC_ARM_REG_R5,   UC_ARM_REG_R6,     UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
    UC_ARM_REG_R10,  UC_ARM_REG_R11,    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
    UC_ARM_REG_APSR, UC_ARM_REG_PRIMASK};

// A register access of `size` bytes at `offset` uses these byte lanes of its word.
unsigned lane_shift(uint32_t offset) {
  return 8 * (offset & 3U);
}
uint32_t lane_mask(uint32_t offset, unsigned size) {
  return size >= 4 ? 0xFFFFFFFFU : ((1U << (8 * size)) - 1U) << lane_shift(offset);
}
// What a read of those lanes returns from the whole word.
uint32_t lanes_of(uint32_t word, uint32_t offset, unsigned size) {
  return size >= 4 ? word : (word >> lane_shift(offset)) & ((1U << (8 * size)) - 1U);
}

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(err));
  }
}

std::string hex_offset(uint32_t offset) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%03X", offset);
  return text;
}

uint32_t read32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

}  // namespace

// --- image ---------------------------------------------------------------------------------

std::vector<uint8_t> Soc::flash_from_elf(const std::filesystem::path& elf) {
  std::ifstream in(elf, std::ios::binary);
  if (!in) {
    throw std::runtime_error(elf.string() + ": cannot open");
  }
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  Elf32_Ehdr header{};
  if (file.size() < sizeof header) {
    throw std::runtime_error(elf.string() + ": not an ELF file");
  }
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS32 ||
      header.e_machine != EM_ARM) {
    throw std::runtime_error(elf.string() + ": not a 32-bit ARM ELF file");
  }
  std::vector<uint8_t> flash(kFlashSize, 0xFF);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf32_Phdr ph{};
    const size_t at = header.e_phoff + size_t{i} * header.e_phentsize;
    if (at + sizeof ph > file.size()) {
      throw std::runtime_error(elf.string() + ": truncated program headers");
    }
    std::memcpy(&ph, file.data() + at, sizeof ph);
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) {
      continue;
    }
    // Loadable bytes live in flash at their load address (initialised data too).
    if (ph.p_paddr < kFlashBase || ph.p_paddr + ph.p_filesz > kFlashBase + kFlashSize ||
        ph.p_offset + ph.p_filesz > file.size()) {
      throw std::runtime_error(elf.string() + ": a segment lies outside the flash");
    }
    std::memcpy(flash.data() + (ph.p_paddr - kFlashBase), file.data() + ph.p_offset, ph.p_filesz);
  }
  return flash;
}

// --- construction --------------------------------------------------------------------------

Soc::Soc(std::span<const uint8_t> flash_contents, SocSettings settings, sim::McuObserver& observer)
    : settings_(settings),
      observer_(observer),
      flash_(kFlashSize, 0xFF),
      ram_(kRamSize, 0),
      system_memory_(0x1000, 0xFF),
      apb_ahb_slots_(kPeripheralWindow / 0x400, nullptr),
      ioport_slots_(kIoPortWindow / 0x400, nullptr),
      footprint_(kRamSize) {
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
  auto* mux = add(std::make_unique<DmaMux>(*this, *dma_));
  dma_->set_mux(mux);
  adc_ = add(std::make_unique<Adc>(*this));
  usart1_ = add(std::make_unique<Usart>(*this));
  iwdg_ = add(std::make_unique<Iwdg>(*this));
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

void Soc::map_memory() {
  check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "Cortex-M0+ model");
  constexpr uint32_t kDirect = kControlledFlash - kFlashBase;
  check(uc_mem_map_ptr(uc_, kFlashBase, kDirect, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
        "flash");
  // Boot from main flash: the array also appears at address 0.
  check(uc_mem_map_ptr(uc_, 0, kDirect, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "alias");
  // Unicorn 2.0.1 sends every store to host-backed RAM down a slow path (it looks for translated
  // code on the page, about 0.2 us), while loads are fast. The top kilobyte holds the stack, with
  // as many stores as loads: there a plain callback costs less.
  check(uc_mem_map_ptr(uc_, kRamBase, kRamSize - kStackWindow, UC_PROT_ALL, ram_.data()), "SRAM");
  auto stack_read = [](uc_engine*, uint64_t offset, unsigned size, void* user) -> uint64_t {
    auto* soc = static_cast<Soc*>(user);
    const auto at = kStackWindowStart + static_cast<uint32_t>(offset);
    soc->footprint_.ram_read(soc->ram_, at, size);
    uint32_t value = 0;
    std::memcpy(&value, soc->ram_.data() + at, size);
    return value;
  };
  auto stack_write = [](uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto* soc = static_cast<Soc*>(user);
    const auto at = kStackWindowStart + static_cast<uint32_t>(offset);
    const auto word = static_cast<uint32_t>(value);
    soc->footprint_.ram_write(soc->ram_, at, size, word);
    std::memcpy(soc->ram_.data() + at, &word, size);
  };
  check(uc_mmio_map(uc_, kRamBase + kStackWindowStart, kStackWindow, stack_read, this, stack_write,
                    this),
        "stack");
  check(uc_mem_map_ptr(uc_, kSystemMemory, 0x1000, UC_PROT_READ, system_memory_.data()),
        "system memory");

  auto flash_read = [](uc_engine*, uint64_t offset, unsigned size, void* user) -> uint64_t {
    auto* soc = static_cast<Soc*>(user);
    const uint32_t address = kControlledFlash + static_cast<uint32_t>(offset);
    const uint32_t value = soc->flash_interface().read_array(address, size);
    soc->footprint_.peripheral_read(address, size, value);
    return value;
  };
  auto flash_write = [](uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto* soc = static_cast<Soc*>(user);
    soc->note_activity();
    soc->flash_interface().write_array(kControlledFlash + static_cast<uint32_t>(offset),
                                       static_cast<uint32_t>(value), size);
  };
  check(uc_mmio_map(uc_, kControlledFlash, 0x1000, flash_read, this, flash_write, this),
        "parameter pages");

  auto read = [](uc_engine*, uint64_t offset, unsigned size, void* user) -> uint64_t {
    auto* w = static_cast<MmioWindow*>(user);
    const uint32_t address = w->base + static_cast<uint32_t>(offset);
    uint32_t value = 0;
    w->soc->bus_read(address, size, value);
    w->soc->footprint_.peripheral_read(address, size, value);
    return value;
  };
  auto write = [](uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto* w = static_cast<MmioWindow*>(user);
    w->soc->bus_write(w->base + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
  };
  windows_.push_back(std::make_unique<MmioWindow>(MmioWindow{this, kPeripherals}));
  check(uc_mmio_map(uc_, kPeripherals, kPeripheralWindow, read, windows_.back().get(), write,
                    windows_.back().get()),
        "peripherals");
  windows_.push_back(std::make_unique<MmioWindow>(MmioWindow{this, kIoPort}));
  check(uc_mmio_map(uc_, kIoPort, kIoPortWindow, read, windows_.back().get(), write,
                    windows_.back().get()),
        "GPIO ports");
  windows_.push_back(std::make_unique<MmioWindow>(MmioWindow{this, SystemControl::kBase}));
  check(uc_mmio_map(uc_, SystemControl::kBase, 0x1000, read, windows_.back().get(), write,
                    windows_.back().get()),
        "system control space");

  uc_hook hook{};
  // ARMv6-M faults on every unaligned data access, which the engine would carry out. Stopping
  // from the hook leaves the PC at the start of the access's block and a load undone; a store to
  // RAM is undone after it. The hook also notes what the running pass of the main loop touches.
  if (settings_.unaligned_faults) {
    auto access = [](uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                     void* user) {
      auto* soc = static_cast<Soc*>(user);
      if (address >= kRamBase && address < kRamBase + kRamSize) {
        const auto offset = static_cast<uint32_t>(address - kRamBase);
        if (type == UC_MEM_WRITE) {
          soc->footprint_.ram_write(soc->ram_, offset, static_cast<unsigned>(size),
                                    static_cast<uint32_t>(value));
        } else {
          soc->footprint_.ram_read(soc->ram_, offset, static_cast<unsigned>(size));
        }
      }
      if ((address & static_cast<uint64_t>(size - 1)) == 0) {
        return;
      }
      soc->pending_fault_ = kUnalignedAccess;
      if (type == UC_MEM_WRITE && address >= kRamBase && address + 4 <= kRamBase + kRamSize) {
        UndoStore undo{static_cast<uint32_t>(address), {}};
        std::memcpy(undo.bytes.data(), soc->ram_.data() + (address - kRamBase), 4);
        soc->undo_store_ = undo;
      }
      uc_emu_stop(uc);
    };
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(+access), this, 1, 0),
          "alignment hook");
  }
  auto block = [](uc_engine*, uint64_t address, uint32_t size, void* user) {
    static_cast<Soc*>(user)->on_block(static_cast<uint32_t>(address), size);
  };
  check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(+block), this, 1, 0),
        "block hook");
  // A branch to EXC_RETURN reaches the core as an exception-exit request; the return is ours,
  // done here so that the emulation runs on without a restart.
  auto interrupt = [](uc_engine*, uint32_t number, void* user) {
    static_cast<Soc*>(user)->on_core_exception(number);
  };
  check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(+interrupt), this, 1, 0),
        "exception hook");
}

// --- the bus ----------------------------------------------------------------------------------

Peripheral* Soc::decode(uint32_t address) const {
  if (address >= SystemControl::kBase && address < SystemControl::kBase + 0x1000) {
    return scs_;
  }
  if (address >= kIoPort && address < kIoPort + kIoPortWindow) {
    return ioport_slots_[(address - kIoPort) / 0x400];
  }
  if (address >= kPeripherals && address < kPeripherals + kPeripheralWindow) {
    return apb_ahb_slots_[(address - kPeripherals) / 0x400];
  }
  return nullptr;
}

bool Soc::bus_read(uint32_t address, unsigned size, uint32_t& value) {
  if (address >= kRamBase && address + size <= kRamBase + kRamSize) {
    value = 0;
    std::memcpy(&value, ram_.data() + (address - kRamBase), size);
    return true;
  }
  Peripheral* p = decode(address);
  if (p == nullptr) {
    if (address >= kPeripherals && address < kIoPort + kIoPortWindow) {
      violation("bus", hex_offset(address), "read where no peripheral is");
      value = 0;
      return true;
    }
    return false;
  }
  const uint32_t offset = address - p->base();
  if (!p->clocked()) {
    violation(p->name(), hex_offset(offset & ~3U), "read while its clock is off");
    value = 0;
    return true;
  }
  value = lanes_of(p->read(offset & ~3U), offset, size);
  return true;
}

bool Soc::bus_write(uint32_t address, unsigned size, uint32_t value) {
  if (address >= kRamBase && address + size <= kRamBase + kRamSize) {
    std::memcpy(ram_.data() + (address - kRamBase), &value, size);
    return true;
  }
  Peripheral* p = decode(address);
  if (p == nullptr) {
    if (address >= kPeripherals && address < kIoPort + kIoPortWindow) {
      violation("bus", hex_offset(address), "write where no peripheral is");
      if (in_emulation_) {
        footprint_.quiet_write(address, size, value);
      }
      return true;
    }
    return false;
  }
  const uint32_t offset = address - p->base();
  if (!p->clocked()) {
    violation(p->name(), hex_offset(offset & ~3U), "write while its clock is off");
    if (in_emulation_) {
      footprint_.quiet_write(address, size, value);
    }
    return true;
  }
  const unsigned shift = lane_shift(offset);
  const uint32_t mask = lane_mask(offset, size);
  // The watchdog's reload key is the main loop's heartbeat, not a change of state; it only moves
  // the watchdog's deadline later.
  const bool refresh = p == iwdg_ && (value & 0xFFFFU) == 0xAAAA;
  const bool unchanged = !refresh && p->changes_nothing(offset & ~3U, value << shift, mask);
  const bool quiet = refresh || unchanged;
  if (unchanged && in_emulation_) {
    footprint_.quiet_write(address, size, value);
  }
  if (!quiet) {
    activity_ = true;
  }
  p->write(offset & ~3U, value << shift, mask);
  if (!quiet) {
    // The write may have set an earlier deadline: the core stops there.
    run_limit_ = std::min(run_limit_, next_deadline());
  }
  if (watch_) {
    watch_();
  }
  return true;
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
    rcc_->power_on_flags();
    reset_chip(sim::ResetCause::PowerOn);
  } else {
    flash_interface_->power_cut();
    for (auto& p : peripherals_) {
      p->reset();
    }
    locked_up_ = false;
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
  stalled_until_ = Instant{};
  activity_ = true;
  idle_pass_.reset();
  fast_forward_ = false;
  // The core: registers cleared, MSP and PC from the vector table, thread mode, PRIMASK clear.
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
    uint32_t zero = 0;
    uc_reg_write(uc_, r, &zero);
  }
  uint32_t sp = read32(flash_, 0);
  uint32_t pc = read32(flash_, 4) | 1U;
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

// --- pins
// ------------------------------------------------------------------------------------------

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

// --- time and execution -------------------------------------------------------------------------

// Unicorn resumes a block stopped from inside a memory access at the block's start, repeating
// the accesses before it; so the core is stopped only between blocks, where the hook looks at
// these flags.
void Soc::interrupt_requested() {
  check_interrupts_ = true;
}

void Soc::stall_core_until(Instant until) {
  stalled_until_ = std::max(stalled_until_, until);
  stop_requested_ = true;
}

Instant Soc::next_deadline() const {
  Instant next = power_cut_at_;
  for (const Peripheral* p : timed_) {
    next = std::min(next, p->deadline());
  }
  return next;
}

void Soc::fire_due_events() {
  if (!fire_timed_events()) {
    return;
  }
  if (reset_pending_) {
    const auto cause = *std::exchange(reset_pending_, std::nullopt);
    reset_chip(cause);
  }
  if (scs_->reset_requested()) {
    reset_chip(sim::ResetCause::PowerOn);
  }
}

bool Soc::fire_timed_events() {
  for (;;) {
    if (power_cut_at_ <= now_) {
      power_cut_at_ = kNever;
      set_powered(false);
      return false;
    }
    Peripheral* due = nullptr;
    Instant at = kNever;
    for (Peripheral* p : timed_) {
      const Instant t = p->deadline();
      if (t < at) {
        at = t;
        due = p;
      }
    }
    if (due == nullptr || at > now_ || reset_pending_) {
      break;
    }
    // The model acts at its own instant; the core may have run a few cycles past it.
    const Instant core_time = now_;
    now_ = at;
    activity_ = true;
    const bool requested_before = std::exchange(check_interrupts_, false);
    due->on_deadline(at);
    const bool requested = check_interrupts_;
    check_interrupts_ = requested || requested_before;
    now_ = std::max(now_, core_time);
    if (watch_) {
      watch_();
    }
    if (requested && interrupt_taken_before(at)) {
      break;
    }
  }
  return true;
}

// An event raised an interrupt that the core takes at once: it has begun the entry before the
// events due after this instant (within the block it just ran) happen, so those come after the
// entry, and an interrupt one of them raises waits, as on the chip, even where its number is
// lower (the receive transfer that follows a flagged byte by a few cycles, after the serial
// error interrupt).
bool Soc::interrupt_taken_before(Instant at) const {
  if (!powered_ || locked_up_ || now_ < stalled_until_) {
    return false;
  }
  uint32_t primask = 0;
  uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
  return scs_->next_to_take(primask & 1U) != 0 && next_deadline() > at;
}

void Soc::run_until(Instant until, const std::function<bool()>& stop) {
  stop_condition_ = stop;
  until_ = until;
  while (now_ < until) {
    if (stop && stop()) {
      break;
    }
    stop_requested_ = false;
    fire_due_events();
    if (!powered_ || locked_up_) {
      now_ = std::max(now_, std::min(next_deadline(), until));
      continue;
    }
    if (now_ < stalled_until_) {
      now_ = std::min({stalled_until_, next_deadline(), until});
      continue;
    }
    take_pending_exception();
    run_instructions(std::min(next_deadline(), until));
  }
  stop_condition_ = nullptr;
}

void Soc::on_block(uint32_t address, uint32_t size) {
  // A stop requested here takes effect before this block runs, so it is charged only when it
  // runs (the hook comes again when the core resumes here).
  bool stop = now_ >= run_limit_ || stop_requested_;
  if (!stop && check_interrupts_) {
    check_interrupts_ = false;
    uint32_t primask = 0;
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
    stop = scs_->next_to_take(primask & 1U) != 0 || reset_pending_.has_value() ||
           scs_->reset_requested();
  }
  if (std::exchange(fast_forward_, false) && !stop && fast_forward(address)) {
    return;  // the core goes on where the idle pass would be; that block is charged there
  }
  if (stop) {
    bool continued = false;
    if (settings_.events_in_hook) {
      // An exception must not unwind through the emulator: it leaves the run from its end.
      try {
        continued = continue_in_place(address);
      } catch (...) {
        hook_failure_ = std::current_exception();
      }
    }
    if (!continued) {
      uc_emu_stop(uc_);
      return;
    }
    if (redirected_) {
      return;  // the core goes to a handler: this block runs, and is charged, after it
    }
  }
  if (footprint_.traced()) {
    PassFootprint::Block block{address,        now_ - previous_boundary_, {}, previous_fallthrough_,
                               previous_cond_, footprint_.writes_so_far()};
    for (size_t r = 0; r < kTracedRegisters.size(); ++r) {
      uc_reg_read(uc_, kTracedRegisters[r], &block.registers[r]);
    }
    footprint_.block(block);
  }
  const BlockCost& cost = costs_->of(address, size);
  int64_t cycles = cost.cycles + int64_t{cost.flash_waits} * flash_latency_;
  if (previous_cond_ && address == previous_fallthrough_) {
    cycles -= 1 + flash_latency_;  // the conditional branch before was not taken
  }
  previous_cond_ = cost.ends_in_conditional;
  previous_fallthrough_ = address + size;
  now_ += Cycles{cycles * core_clock_scale_};
  instructions_ += cost.instructions;
  if (cost.changes_primask) {
    check_interrupts_ = true;  // looked at before the next block
  }
}

// What run_until's loop does when the core stops before a block, done without leaving the
// emulator: restarting it costs far more than the events themselves. The rare cases (power,
// reset, a stalled core, a tool's stop condition, the end of the run) still leave it.
bool Soc::continue_in_place(uint32_t address) {
  if (stop_condition_ || stop_requested_ || now_ >= until_ || power_cut_at_ <= now_) {
    return false;
  }
  fire_timed_events();
  if (!powered_ || locked_up_ || now_ < stalled_until_ || stop_requested_ ||
      reset_pending_.has_value() || scs_->reset_requested()) {
    return false;
  }
  redirected_ = false;
  resume_address_ = address;
  take_pending_exception();
  resume_address_.reset();
  if (locked_up_) {
    return false;
  }
  run_limit_ = std::min(next_deadline(), until_);
  return true;
}

void Soc::on_core_exception(uint32_t number) {
  uint32_t pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  if (pc >= 0xFFFFFFF0U) {
    return_from_exception(pc | 1U);
    return;
  }
  uc_emu_stop(uc_);
  // SVC is taken before the next instruction if its priority pre-empts what runs, and escalates
  // to HardFault otherwise (under PRIMASK, or in a handler at its level or above it).
  if (number == kUnicornSvc) {
    uint32_t primask = 0;
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
    if (scs_->preempts(kSvCall, primask & 1U)) {
      scs_->set_pending(kSvCall);
      return;
    }
  }
  // Anything else the core raises (undefined instruction, BKPT, a bad access) is a fault here:
  // nothing else handles it.
  pending_fault_ = number;
}

void Soc::run_instructions(Instant limit) {
  run_limit_ = limit;
  uint32_t pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  in_emulation_ = true;
  const uc_err err = uc_emu_start(uc_, pc | 1U, 0, 0, 0);
  in_emulation_ = false;
  if (hook_failure_) {
    std::rethrow_exception(std::exchange(hook_failure_, nullptr));
  }
  if (pending_fault_) {
    if (undo_store_) {
      std::memcpy(ram_.data() + (undo_store_->address - kRamBase), undo_store_->bytes.data(), 4);
      undo_store_.reset();
    }
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    char what[64];
    std::snprintf(what, sizeof what, "core exception %u at 0x%08X", *pending_fault_, pc);
    pending_fault_.reset();
    hard_fault(what);
    return;
  }
  if (err == UC_ERR_OK) {
    return;
  }
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  // A branch to EXC_RETURN: the core stops at the magic address (as an exception or as a fetch
  // from unmapped memory) and the return is ours to do.
  if (pc >= 0xFFFFFFF0U) {
    return_from_exception(pc | 1U);
    return;
  }
  uint32_t lr = 0;
  uc_reg_read(uc_, UC_ARM_REG_LR, &lr);
  char where[48];
  std::snprintf(where, sizeof where, " at 0x%08X (LR 0x%08X)", pc, lr);
  hard_fault(std::string(uc_strerror(err)) + where);
}

void Soc::take_pending_exception() {
  uint32_t primask = 0;
  uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
  check_interrupts_ = false;
  if (const int e = scs_->next_to_take(primask & 1U)) {
    enter_exception(e, false);
  }
}

namespace {

constexpr int kFrameRegisters[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                   UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC};

}  // namespace

// The core's own view of the mode: MRS IPSR reads it, and in handler mode a branch to
// EXC_RETURN reaches us as an exception-exit request.
void Soc::set_ipsr(uint32_t exception) {
  uc_reg_write(uc_, UC_ARM_REG_IPSR, &exception);
}

void Soc::enter_exception(int exception, bool tail_chain) {
  ++exceptions_taken_;
  activity_ = true;
  if (!tail_chain) {
    uint32_t frame[8] = {};
    for (size_t i = 0; i < 7; ++i) {
      uc_reg_read(uc_, kFrameRegisters[i], &frame[i]);
    }
    if (resume_address_) {
      frame[6] = *resume_address_;  // inside the hook the PC register may lag the block
    }
    // The flags and the Thumb bit as they are: a branch to an even address clears it, and the
    // fault that follows stacks it clear.
    uint32_t xpsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    uint32_t sp = 0;
    uc_reg_read(uc_, UC_ARM_REG_SP, &sp);
    const uint32_t realign = (sp & 4U) ? 1U : 0U;
    const uint32_t new_sp = (sp - 0x20U) & ~7U;
    frame[7] = (xpsr & 0xF1000000U) | (realign << 9) | static_cast<uint32_t>(scs_->active());
    if (new_sp < kRamBase || new_sp + 0x20 > kRamBase + kRamSize) {
      violation("core", "SP", "exception frame outside RAM: lockup");
      locked_up_ = true;
      return;
    }
    std::memcpy(ram_.data() + (new_sp - kRamBase), frame, sizeof frame);
    uc_reg_write(uc_, UC_ARM_REG_SP, &new_sp);
    uint32_t exc_return = scs_->in_handler() ? 0xFFFFFFF1U : 0xFFFFFFF9U;
    uint32_t control = 0;
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
    if (!scs_->in_handler() && (control & 2U)) {
      // The frame went on the process stack; the handler runs on the main stack (the engine
      // switches SP with SPSEL, while it is still in thread mode).
      exc_return = 0xFFFFFFFDU;
      control &= ~2U;
      uc_reg_write(uc_, UC_ARM_REG_CONTROL, &control);
    }
    uc_reg_write(uc_, UC_ARM_REG_LR, &exc_return);
    now_ += Cycles{(kEntryCycles + flash_latency_) * core_clock_scale_};
  } else {
    // The next handler returns the way the finished one would have.
    uc_reg_write(uc_, UC_ARM_REG_LR, &tail_exc_return_);
    now_ += Cycles{(kTailChainCycles + flash_latency_) * core_clock_scale_};
  }
  scs_->activate(exception);
  set_ipsr(static_cast<uint32_t>(exception));
  const uint32_t vector = scs_->vector_table() + 4U * static_cast<uint32_t>(exception);
  // Fetched through the memory map: VTOR may name the flash at 0x08000000, its alias at 0, or RAM.
  uint32_t handler = 0;
  if (uc_mem_read(uc_, vector, &handler, sizeof handler) != UC_ERR_OK) {
    handler = 0;
  }
  if (!(handler & 1U)) {
    violation("core", "vector " + std::to_string(exception),
              "handler address without the Thumb bit");
  }
  // Bit 0 keeps the core in Thumb state (Unicorn takes the state from it).
  handler |= 1U;
  uc_reg_write(uc_, UC_ARM_REG_PC, &handler);
  redirected_ = true;
  previous_cond_ = false;
  if (interrupt_hook_) {
    interrupt_hook_(exception, now_);
  }
  if (watch_) {
    watch_();
  }
}

void Soc::return_from_exception(uint32_t exc_return) {
  const int exception = scs_->active();
  const bool to_thread = exc_return == 0xFFFFFFF9U || exc_return == 0xFFFFFFFDU;
  if (exception == 0 || (exc_return != 0xFFFFFFF1U && !to_thread)) {
    hard_fault("invalid EXC_RETURN");
    return;
  }
  // Checked before anything changes, so that the fault is taken from the returning handler.
  if (to_thread != (scs_->nesting() == 1)) {
    hard_fault("EXC_RETURN does not match the exception being returned to");
    return;
  }
  uint32_t primask = 0;
  uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
  if (const int next = scs_->next_after_return(primask & 1U)) {
    scs_->deactivate(exception);
    tail_exc_return_ = exc_return;
    enter_exception(next, true);  // tail-chaining: the frame stays on the stack
    return;
  }
  scs_->deactivate(exception);
  set_ipsr(static_cast<uint32_t>(scs_->active()));
  if (to_thread) {
    // Back in thread mode on the stack EXC_RETURN names, where the frame is.
    uint32_t control = 0;
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
    control = (control & ~2U) | (exc_return == 0xFFFFFFFDU ? 2U : 0U);
    uc_reg_write(uc_, UC_ARM_REG_CONTROL, &control);
  }
  uint32_t sp = 0;
  uc_reg_read(uc_, UC_ARM_REG_SP, &sp);
  if (sp < kRamBase || sp + 0x20 > kRamBase + kRamSize) {
    violation("core", "SP", "exception frame outside RAM: lockup");
    locked_up_ = true;
    return;
  }
  uint32_t frame[8] = {};
  std::memcpy(frame, ram_.data() + (sp - kRamBase), sizeof frame);
  frame[6] |= 1U;  // Thumb state, as above
  for (size_t i = 0; i < 7; ++i) {
    uc_reg_write(uc_, kFrameRegisters[i], &frame[i]);
  }
  const uint32_t apsr = frame[7] & 0xF0000000U;
  uc_reg_write(uc_, UC_ARM_REG_APSR, &apsr);
  sp += 0x20U + ((frame[7] >> 9) & 1U) * 4U;
  uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
  now_ += Cycles{(kReturnCycles + flash_latency_) * core_clock_scale_};
  previous_cond_ = false;
  activity_ = true;
  if (watch_) {
    watch_();
  }
}

void Soc::hard_fault(const std::string& why) {
  const int current = scs_->active();
  violation("core", "HardFault", why);
  if (current == kHardFault || current == kNmi) {
    locked_up_ = true;  // a fault in the fault handler: the core stops until a reset
    return;
  }
  // Synchronous: taken at once, whatever the priority of the code that faulted.
  scs_->set_pending(kHardFault);
  enter_exception(kHardFault, false);
}

// --- idle skip
// ------------------------------------------------------------------------------------

void Soc::main_loop_pass_boundary() {
  if (scs_->in_handler()) {
    return;
  }
  ++passes_;
  std::array<uint32_t, 16> regs{};
  for (int r = 0; r <= 12; ++r) {
    uc_reg_read(uc_, UC_ARM_REG_R0 + r, &regs[static_cast<size_t>(r)]);
  }
  uc_reg_read(uc_, UC_ARM_REG_SP, &regs[13]);
  uc_reg_read(uc_, UC_ARM_REG_LR, &regs[14]);
  Cycles pass = now_ - previous_boundary_;
  // What a pass can read: the static data and the stack in use (below SP lies only what
  // handlers left, which nothing reads).
  const size_t static_size = settings_.static_end > kRamBase
                                 ? std::min(settings_.static_end - kRamBase, kRamSize)
                                 : kRamSize;
  const size_t stack_from = std::clamp<size_t>(regs[13] - kRamBase, static_size, kRamSize);
  const std::span<const uint8_t> statics(ram_.data(), static_size);
  const std::span<const uint8_t> stack(ram_.data() + stack_from, kRamSize - stack_from);
  const bool same = !activity_ && regs == idle_registers_ &&
                    std::ranges::equal(statics, idle_static_) &&
                    std::ranges::equal(stack, idle_stack_);
  idle_registers_ = regs;
  if (!same) {
    idle_static_.assign(statics.begin(), statics.end());
    idle_stack_.assign(stack.begin(), stack.end());
  }
  bool repeats = same;
  // The idle pass that the passes from here repeat, when it is known.
  const IdlePass* repeated = nullptr;
  if (same && settings_.unaligned_faults && footprint_.complete()) {
    // The pass just ended changed nothing: remember what it depended on (the access hook saw
    // every access), so that the same pass is known idle when a later one starts like it.
    if (!idle_pass_) {
      idle_pass_.emplace(kRamSize);
    }
    std::swap(idle_pass_->footprint, footprint_);
    idle_pass_->registers = regs;
    idle_pass_->mode = mode_registers();
    idle_pass_->length = pass;
    idle_pass_->flash_latency = flash_latency_;
    idle_pass_->core_clock_scale = core_clock_scale_;
    repeated = &*idle_pass_;
  } else if (!same && settings_.idle_skip && idle_pass_repeats(regs)) {
    // An interrupt changed what the loop does not look at: the next pass is that idle pass
    // again, so it need not run to prove it.
    repeats = true;
    pass = idle_pass_->length;
    repeated = &*idle_pass_;
  }
  // A pass that may turn out idle is traced, so that a later one known to repeat it can start
  // from where it is at any block.
  const bool memo = settings_.idle_skip && settings_.unaligned_faults;
  footprint_.start(static_cast<uint32_t>(static_size), static_cast<uint32_t>(stack_from),
                   memo && !repeats);
  fast_forward_ = memo && repeats && idle_pass_ && idle_pass_->footprint.traced();
  activity_ = false;
  previous_boundary_ = now_;
  if (!repeats || !settings_.idle_skip || pass <= Cycles{0}) {
    return;
  }
  // The core's stop may be older than a deadline that has since moved later (a reloaded
  // counter); there it would only find nothing due.
  if (in_emulation_) {
    run_limit_ = std::min(next_deadline(), until_);
  }
  // Every pass that ends no later than the next event repeats this one exactly: each of its
  // blocks starts before the event, so none of them would have noticed it. Land on the last
  // such boundary; the event then meets the core where it would have without the skip.
  Instant next = std::min(next_deadline(), run_limit_);
  if (refresh_stall_from_ > now_) {
    next = std::min(next, refresh_stall_from_);  // from there on the refreshes are lost
  }
  const int64_t passes = (next - now_) / pass;
  if (passes > 0) {
    // Below the stack pointer the skipped passes leave what their callees wrote there; put it
    // there as the last of them would, so that RAM ends as without the skip. (Every other write
    // of the idle pass puts back what is there: the bytes it met still hold what it found.)
    if (repeated != nullptr && repeated->footprint.traced()) {
      for (const PassFootprint::Write& w : repeated->footprint.writes()) {
        std::memcpy(ram_.data() + w.offset, &w.value, w.size);
      }
    }
    now_ += pass * passes;
    previous_boundary_ = now_;
    skipped_passes_ += static_cast<uint64_t>(passes);
  }
}

// The program counter as the engine last synchronised it (the start of the block the boundary
// lies in) tells one refresh in the code from another.
std::array<uint32_t, 4> Soc::mode_registers() const {
  uint32_t apsr = 0, primask = 0, control = 0, pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_APSR, &apsr);
  uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
  uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  return {apsr & 0xF0000000U, primask, control, pc};
}

// The pass runs the same instructions as the idle one if it starts from the same registers and
// every read meets the value that one met: the bytes of RAM it touched, the peripheral registers
// it read (which must read without effect), and its writes still change nothing. Nothing may be
// pending, or it would be taken during the pass.
bool Soc::idle_pass_repeats(const std::array<uint32_t, 16>& registers) const {
  if (!idle_pass_ || scs_->any_pending()) {
    return false;
  }
  const IdlePass& idle = *idle_pass_;
  if (idle.registers != registers || idle.flash_latency != flash_latency_ ||
      idle.core_clock_scale != core_clock_scale_ || idle.mode != mode_registers() ||
      !idle.footprint.ram_matches(ram_)) {
    return false;
  }
  for (const PassFootprint::Access& read : idle.footprint.reads()) {
    if (peek(read.address, read.size) != read.value) {
      return false;
    }
  }
  for (const PassFootprint::Access& write : idle.footprint.quiet_writes()) {
    const Peripheral* p = decode(write.address);
    if (p == nullptr || !p->clocked()) {
      return false;
    }
    const uint32_t offset = write.address - p->base();
    if (!p->changes_nothing(offset & ~3U, write.value << lane_shift(offset),
                            lane_mask(offset, write.size))) {
      return false;
    }
  }
  return true;
}

// The pass from here repeats the idle one block by block: where the core would stop (the next
// event or the end of the run, at the first block starting at or after it), the idle pass had
// these registers and RAM held what it is now plus the pass's stores so far. Nothing else moves.
bool Soc::fast_forward(uint32_t address) {
  if (!idle_pass_) {
    return false;  // forgotten since the boundary (new code in flash)
  }
  const auto blocks = idle_pass_->footprint.blocks();
  if (blocks.empty() || blocks[0].address != address ||
      blocks[0].offset != now_ - previous_boundary_ ||
      blocks[0].previous_conditional != previous_cond_ ||
      blocks[0].previous_fallthrough != previous_fallthrough_) {
    return false;
  }
  const Cycles stop = run_limit_ - previous_boundary_;
  size_t k = 0;
  while (k + 1 < blocks.size() && blocks[k].offset < stop) {
    ++k;
  }
  if (k == 0) {
    return false;
  }
  const PassFootprint::Block& block = blocks[k];
  for (const PassFootprint::Write& w : idle_pass_->footprint.writes().first(block.writes)) {
    std::memcpy(ram_.data() + w.offset, &w.value, w.size);
  }
  for (size_t r = 0; r < kTracedRegisters.size(); ++r) {
    uc_reg_write(uc_, kTracedRegisters[r], &block.registers[r]);
  }
  const uint32_t pc = block.address | 1U;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
  now_ = previous_boundary_ + block.offset;
  footprint_.skipped_blocks();  // this pass is the idle one: it must not replace it
  previous_cond_ = block.previous_conditional;
  previous_fallthrough_ = block.previous_fallthrough;
  return true;
}

std::optional<uint32_t> Soc::peek(uint32_t address, unsigned size) const {
  if (address >= kControlledFlash && address < kControlledFlash + 0x1000) {
    return flash_interface_->peek_array(address, size);
  }
  const Peripheral* p = decode(address);
  if (p == nullptr || !p->clocked()) {
    return std::nullopt;
  }
  const uint32_t offset = address - p->base();
  const auto word = p->peek(offset & ~3U);
  if (!word) {
    return std::nullopt;
  }
  return lanes_of(*word, offset, size);
}

}  // namespace emu
