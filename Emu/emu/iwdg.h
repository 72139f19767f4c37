// The independent watchdog: key register (start, unlock, reload), prescaler, reload and window
// with their update-in-progress flags, a down-counter on the LSI that resets the chip at zero.
#pragma once

#include "emu/peripheral.h"

namespace emu {

struct IwdgState {
  bool running_ = false;
  bool unlocked_ = false;
  uint32_t pr_ = 0, rlr_ = 0xFFF, winr_ = 0xFFF;  // registers as written
  uint32_t pr_active_ = 0, rlr_active_ = 0xFFF, winr_active_ = 0xFFF;
  Instant pr_update_at_ = kNever, rlr_update_at_ = kNever, winr_update_at_ = kNever;
  Instant reloaded_at_{};
  Instant expires_at_ = kNever;
  bool operator==(const IwdgState&) const = default;
};

class Iwdg final : public Peripheral, public ModelState<IwdgState> {
 public:
  static constexpr uint32_t kBase = 0x40003000U;
  explicit Iwdg(Soc& soc) : Peripheral(soc, "IWDG", kBase, 0x400) { reset(); }

  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value, uint32_t mask) override;
  void reset() override;
  Instant deadline() const override;
  void on_deadline(Instant now) override;
  bool running() const { return running_; }
  Cycles timeout() const;

 private:
  Cycles lsi_cycles(double lsi_clocks) const;
  void reload();
};

}  // namespace emu
