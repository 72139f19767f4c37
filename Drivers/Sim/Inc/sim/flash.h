// The 128 KB flash array with its controller: lock, page erase and double-word programming with
// their durations and error flags, optionally kept in a file that is rewritten atomically after
// every change. As on the chip, an operation cut short by a reset leaves its words undefined: a
// cut erase a seeded mix of erased words, old words and half-erased ones, a cut programming its
// double word half programmed. Such words mostly fail their error-correction check, which a read
// then reports. Each page counts its erases.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/observer.h"
#include "stm32g070xx.h"

namespace sim {

inline constexpr uint32_t kFlashSr_Bsy = 1U << 16;
inline constexpr uint32_t kFlashSr_Progerr = 1U << 3;
inline constexpr uint32_t kFlashSr_Pgaerr = 1U << 5;
inline constexpr uint32_t kFlashSr_Pgserr = 1U << 7;
inline constexpr uint32_t kFlashSr_Errors = 0xC3FAU;

struct FlashTiming {
  Cycles page_erase = cycles(std::chrono::microseconds{22'000});
  Cycles double_word_program = cycles(std::chrono::microseconds{85});
  // Seeds what an operation cut short leaves behind.
  uint64_t cut_seed = 1;
};

class Flash {
 public:
  static constexpr uint32_t kBase = 0x08000000U;
  static constexpr size_t kSize = 128 * 1024;
  static constexpr size_t kPageSize = 2048;

  // An erased array, or the contents of `file` (which must hold exactly kSize bytes; it is
  // created erased when missing). Throws std::runtime_error with a clear message otherwise.
  Flash(FLASH_TypeDef& regs, McuObserver& observer, FlashTiming timing,
        std::optional<std::filesystem::path> file);

  // Controller only: the array keeps its contents. An operation still running at `now` is cut
  // short.
  void reset(Instant now);

  std::span<const uint8_t> bytes() const { return bytes_; }
  std::span<const uint8_t> page(uint32_t number) const {
    return std::span<const uint8_t>(bytes_).subspan(number * kPageSize, kPageSize);
  }
  const volatile uint32_t* word(uint32_t address) const;
  // The double word holding `address` fails its error-correction check when read.
  bool ecc_fault(uint32_t address) const;
  // Page erases started (also those cut short) since this object was made.
  uint32_t erase_count(uint32_t page) const { return erase_counts_.at(page); }

  bool busy(Instant now) const { return now < busy_until_; }
  Instant busy_until() const { return busy_until_; }
  // Completes an operation whose time has come.
  void advance(Instant now);

  void unlock(uint32_t key);
  void lock() { regs_.CR = regs_.CR | FLASH_CR_LOCK; }
  bool locked() const { return (regs_.CR & FLASH_CR_LOCK) != 0; }
  void start_page_erase(uint32_t page, Instant now);
  // Programs after the caller has waited for the controller; returns the error flags raised.
  uint32_t program_double_word(uint32_t address, uint64_t value, Instant now);

  // Writes bytes straight into the array, as a debug probe would; persisted like any change.
  void program_with_probe(uint32_t address, std::span<const uint8_t> data);
  // Makes the double word holding `address` fail its error-correction check.
  void spoil_ecc(uint32_t address);

  // Fault injection: the k-th double word (from 1) programmed from now on fails.
  void fail_program_at(int k) {
    fail_at_ = k;
    programmed_since_armed_ = 0;
  }
  // A worn page: every double word programmed in it fails.
  void wear_out(uint32_t page) { worn_.at(page) = true; }

 private:
  void save() const;
  void cut_short(Instant now);

  FLASH_TypeDef& regs_;
  McuObserver& observer_;
  FlashTiming timing_;
  std::optional<std::filesystem::path> file_;
  std::vector<uint8_t> bytes_;
  int key_step_ = 0;
  Instant busy_since_{};
  Instant busy_until_{};
  std::optional<uint32_t> erasing_page_;
  std::optional<std::pair<uint32_t, uint64_t>> programming_;
  int programmed_since_armed_ = 0;
  std::optional<int> fail_at_;
  std::array<bool, FLASH_PAGE_NB> worn_{};
  std::array<uint32_t, FLASH_PAGE_NB> erase_counts_{};
  std::vector<bool> ecc_faults_ = std::vector<bool>(kSize / 8);  // one per double word
  std::mt19937_64 cut_random_;
};

}  // namespace sim
