// The flash interface: access latency, the key sequence that unlocks the control register, page
// erase and double-word programming with their busy flags and durations (the core stalls while the
// single bank is busy), the error flags, and error correction: every double word carries check
// bits, and one left broken by a cut operation raises ECCD and the NMI when it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "emu/peripheral.h"

namespace emu {

struct FlashInterfaceState {
  std::vector<bool> ecc_broken_ = std::vector<bool>(128 * 1024 / 8);  // one per double word
  std::vector<uint32_t> erase_counts_ = std::vector<uint32_t>(128 * 1024 / 2048);
  uint32_t acr_ = 0x600, sr_ = 0, cr_ = 0xC0000000U, eccr_ = 0;
  int key_step_ = 0;
  bool locked_until_reset_ = false;
  Instant busy_until_ = kNever;
  std::optional<uint32_t> erasing_page_;
  std::optional<uint32_t> programming_;  // address of the double word
  std::optional<uint32_t> first_word_address_;
  uint32_t first_word_ = 0;
  uint64_t programming_value_ = 0;
  int programmed_since_erase_ = 0;
  std::optional<int> fail_at_;
  bool operator==(const FlashInterfaceState&) const = default;
};

class FlashInterface final : public Peripheral, public ModelState<FlashInterfaceState> {
 public:
  static constexpr uint32_t kBase = 0x40022000U;
  static constexpr uint32_t kArrayBase = 0x08000000U;
  static constexpr uint32_t kArraySize = 128 * 1024;
  static constexpr uint32_t kPageSize = 2048;
  FlashInterface(Soc& soc, std::span<uint8_t> array);

  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value, uint32_t mask) override;
  void reset() override;
  bool clocked() const override;
  Instant deadline() const override { return busy_until_; }
  void on_deadline(Instant now) override;

  int latency() const { return static_cast<int>(field(acr_, 0, 3)); }
  // The core reads or writes the array (the pages mapped through the controller).
  uint32_t read_array(uint32_t address, unsigned size);
  // The same read without its effects; nothing where the check bits are broken.
  std::optional<uint32_t> peek_array(uint32_t address, unsigned size) const;
  void write_array(uint32_t address, uint32_t value, unsigned size);
  // A power cut now: an operation in progress leaves broken check bits behind.
  void power_cut();
  void fail_program_at(int k) { fail_at_ = k; }
  uint32_t erase_count(uint32_t page) const { return erase_counts_.at(page); }
  bool ecc_broken(uint32_t address) const {
    return address >= kArrayBase && address - kArrayBase < kArraySize &&
           ecc_broken_[(address - kArrayBase) / 8];
  }
  void break_check_bits(uint32_t address) { ecc_broken_[(address - kArrayBase) / 8] = true; }

 private:
  void finish_operation();
  void refresh_irq();

  std::span<uint8_t> array_;
};

}  // namespace emu
