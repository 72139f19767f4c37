// The memory map on the engine (flash and its alias, RAM with the stack's window, system memory,
// the parameter pages through the flash interface, the peripheral windows) and the bus that
// decodes an address to its register model.
#include <unicorn/unicorn.h>

#include <cstring>

#include "emu/flash_interface.h"
#include "emu/iwdg.h"
#include "emu/memory_map.h"
#include "emu/soc.h"
#include "emu/system_control.h"
#include "engine.h"

namespace emu {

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
        soc->note_counter_access(offset, type == UC_MEM_WRITE);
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
  if (settings_.events_between_instructions) {
    auto instruction = [](uc_engine*, uint64_t address, uint32_t, void* user) {
      static_cast<Soc*>(user)->on_instruction(static_cast<uint32_t>(address));
    };
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(+instruction), this, 1, 0),
          "instruction hook");
  }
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

// ARMv6-M leaves byte and half-word accesses to the system control space UNPREDICTABLE (its
// registers are word-only, the priority registers too). We take the strict reading the core's bus
// allows: the access does not happen and the core takes a HardFault, so that a firmware relying
// on a narrow access fails here rather than on some chip.
bool Soc::narrow_system_access(uint32_t address, unsigned size, const char* what) {
  if (size == 4 || address < SystemControl::kBase || address >= SystemControl::kBase + 0x1000) {
    return false;
  }
  if (in_emulation_) {
    pending_fault_ = kNarrowSystemAccess;
    uc_emu_stop(uc_);
  } else {
    violation("SCS", hex_offset(address - SystemControl::kBase),
              std::string(what) + " narrower than a word: ignored");
  }
  return true;
}

bool Soc::bus_read(uint32_t address, unsigned size, uint32_t& value) {
  if (address >= kRamBase && address + size <= kRamBase + kRamSize) {
    value = 0;
    std::memcpy(&value, ram_.data() + (address - kRamBase), size);
    return true;
  }
  if (narrow_system_access(address, size, "read")) {
    value = 0;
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
  if (narrow_system_access(address, size, "write")) {
    return true;
  }
  if (size < 4 && address >= kPeripherals && address < kAhbPeripherals) {
    value = apb_replicated(value, size);
    address &= ~3U;
    size = 4;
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
