// Snapshots of the whole chip in the same process: taken and restored between runs, never while
// the core executes.
#include "emu/snapshot.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine.h"
#include "steady_anchor.h"

namespace emu {
namespace {

constexpr std::array<int, CoreRegisters::kCount> kCoreRegisters = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,   UC_ARM_REG_R2,      UC_ARM_REG_R3,      UC_ARM_REG_R4,
    UC_ARM_REG_R5,  UC_ARM_REG_R6,   UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,
    UC_ARM_REG_R10, UC_ARM_REG_R11,  UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,
    UC_ARM_REG_PC,  UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_MSP,
    UC_ARM_REG_PSP};

// RAM and flash are compared and put back in pieces: only the pieces that differ are copied, and
// only their translated code is dropped.
constexpr size_t kRamPiece = 1024;
constexpr size_t kFlashPiece = FlashInterface::kPageSize;

}  // namespace

Snapshot Soc::snapshot() const {
  if (in_emulation_) {
    throw std::logic_error("a snapshot is taken between runs of the core");
  }
  return capture(true);
}

Snapshot Soc::capture(bool with_context) const {
  std::shared_ptr<const uc_context> context;
  if (with_context) {
    uc_context* raw = nullptr;
    check(uc_context_alloc(uc_, &raw), "context allocation");
    context.reset(raw, [](const uc_context* c) { uc_context_free(const_cast<uc_context*>(c)); });
    check(uc_context_save(uc_, raw), "context save");
  }
  std::array<uint32_t, CoreRegisters::kCount> values{};
  for (size_t i = 0; i < values.size(); ++i) {
    uc_reg_read(uc_, kCoreRegisters[i], &values[i]);
  }
  if (!last_flash_ || *last_flash_ != flash_) {
    last_flash_ = std::make_shared<const std::vector<uint8_t>>(flash_);
  }
  ModelStates models{rcc_->state(),
                     pwr_->state(),
                     scs_->state(),
                     flash_interface_->state(),
                     {},
                     tim3_->state(),
                     tim6_->state(),
                     tim7_->state(),
                     dma_->state(),
                     dmamux_->state(),
                     adc_->state(),
                     usart1_->state(),
                     iwdg_->state()};
  for (size_t p = 0; p < ports_.size(); ++p) {
    models.ports[p] = ports_[p]->state();
  }
  return Snapshot{CoreRegisters(std::move(context), values), ram_, FlashContents(last_flash_),
                  std::move(models), static_cast<const SocState&>(*this)};
}

void Soc::restore_models(const ModelStates& m) {
  rcc_->restore(m.rcc);
  pwr_->restore(m.pwr);
  scs_->restore(m.scs);
  flash_interface_->restore(m.flash);
  for (size_t p = 0; p < ports_.size(); ++p) {
    ports_[p]->restore(m.ports[p]);
  }
  tim3_->restore(m.tim3);
  tim6_->restore(m.tim6);
  tim7_->restore(m.tim7);
  dma_->restore(m.dma);
  dmamux_->restore(m.dmamux);
  adc_->restore(m.adc);
  usart1_->restore(m.usart1);
  iwdg_->restore(m.iwdg);
}

void Soc::restore(const Snapshot& snapshot) {
  if (in_emulation_) {
    throw std::logic_error("a snapshot is restored between runs of the core");
  }
  if (snapshot.core.context() == nullptr || snapshot.ram.size() != ram_.size() ||
      snapshot.flash.bytes().size() != flash_.size()) {
    throw std::invalid_argument("not a snapshot of this chip");
  }
  static_cast<SocState&>(*this) = snapshot.chip;
  check(uc_context_restore(uc_, const_cast<uc_context*>(snapshot.core.context())),
        "context restore");
  restore_models(snapshot.models);
  // Memory last: code that differs from what the engine translated is dropped before it runs.
  const auto put_back = [this](std::vector<uint8_t>& memory, const std::vector<uint8_t>& saved,
                               size_t piece, uint32_t base) {
    for (size_t at = 0; at < memory.size(); at += piece) {
      const size_t n = std::min(piece, memory.size() - at);
      if (std::memcmp(memory.data() + at, saved.data() + at, n) != 0) {
        std::memcpy(memory.data() + at, saved.data() + at, n);
        code_changed(base + static_cast<uint32_t>(at), base + static_cast<uint32_t>(at + n));
      }
    }
  };
  put_back(ram_, snapshot.ram, kRamPiece, kRamBase);
  put_back(flash_, snapshot.flash.bytes(), kFlashPiece, kFlashBase);
  last_flash_ = snapshot.flash.shared();
  run_limit_ = kNever;
  anchor_.reset();  // a search begun in another history
  limit_after_jump_ = kNever;
  no_anchor_before_ = Instant{};
  resume_in_block_.reset();
  stopped_before_.reset();
}

}  // namespace emu
