/*
 * Simulates a flash array and its controller: a byte vector holds the contents, a flag for each
 * double word marks a failing ECC check, and the register block shows lock, errors and busy.
 * Starting an erase or a program only records the request and its deadline in busy_until_. The
 * array changes when advance() is called at or after that deadline, or in part when reset() comes
 * earlier. Both operations need the controller unlocked first. With a file path set, finished and
 * cut operations as well as probe writes save the whole image.
 */
#include "sim/flash.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "stm32g0xx_hal_flash.h"

namespace sim {

// A missing image file is created with every byte 0xFF, the erased state. The file holds data
// bytes but no ECC flags, so a fault marked in one run is not loaded in the next.
Flash::Flash(FLASH_TypeDef& regs, McuObserver& observer, FlashTiming timing,
             std::optional<std::filesystem::path> file)
    : regs_(regs),
      observer_(observer),
      timing_(timing),
      file_(std::move(file)),
      bytes_(kSize, 0xFF),
      cut_random_(timing.cut_seed) {
  if (file_) {
    std::error_code error;
    if (!std::filesystem::exists(*file_, error)) {
      save();
    } else {
      std::ifstream in(*file_, std::ios::binary);
      if (!in) {
        throw std::runtime_error("cannot read flash file " + file_->string());
      }
      const auto size = std::filesystem::file_size(*file_, error);
      if (error || size != kSize) {
        throw std::runtime_error(
            "flash file " + file_->string() + " holds " +
            (error ? std::string("an unknown number of") : std::to_string(size)) +
            " bytes; a flash image has exactly " + std::to_string(kSize));
      }
      in.read(reinterpret_cast<char*>(bytes_.data()), static_cast<std::streamsize>(kSize));
      if (!in) {
        throw std::runtime_error("cannot read flash file " + file_->string());
      }
    }
  }
  reset(Instant{});
}

// Array contents, ECC flags and erase counts outlive a reset. The pending operation must be
// settled before the lines below clear it, because both branches read its page or address and its
// deadline.
void Flash::reset(Instant now) {
  if (now >= busy_until_) {
    advance(now);  // an operation that ended at this instant is done
  } else {
    cut_short(now);
  }
  regs_ = FLASH_TypeDef{};
  regs_.ACR = 0x600;
  regs_.CR = FLASH_CR_LOCK | (1U << 30);
  key_step_ = 0;
  busy_until_ = Instant{};
  erasing_page_.reset();
  programming_.reset();
}

// Expects now to lie before busy_until_, which also keeps the divisor of the progress ratio above
// zero. All randomness comes from cut_random_, so the same seed and the same sequence of
// operations give the same damage.
void Flash::cut_short(Instant now) {
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  // ORs bits in, so it can turn zeros into ones but never the reverse. Bits 0 to 7 of ones go to
  // the lowest address.
  const auto damage = [&](size_t double_word, uint64_t ones) {
    for (size_t i = 0; i < 8; ++i) {
      bytes_[double_word * 8 + i] |= static_cast<uint8_t>(ones >> (8 * i));
    }
    // Most half-written words fail their check; some pass it with wrong data.
    ecc_faults_[double_word] = chance(cut_random_) < 0.75;
  };
  if (erasing_page_) {
    // The further the erase got, the more of the page reads erased.
    const double progress = static_cast<double>((now - busy_since_).count()) /
                            static_cast<double>((busy_until_ - busy_since_).count());
    const size_t first = *erasing_page_ * kPageSize / 8;
    for (size_t dw = first; dw < first + kPageSize / 8; ++dw) {
      // One draw sorts each double word. At 40% progress, a draw below 0.4 leaves it erased, one
      // from 0.4 up to 0.7 damages it, and the rest keep their old data.
      const double draw = chance(cut_random_);
      if (draw < progress) {
        std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(dw * 8), 8, uint8_t{0xFF});
        ecc_faults_[dw] = false;
      } else if (draw < progress + (1.0 - progress) / 2.0) {
        damage(dw, cut_random_() & cut_random_());  // some bits already erased
      }
    }
  }
  if (programming_) {
    // Some of the bits to clear are cleared.
    const auto [address, value] = *programming_;
    const size_t dw = (address - kBase) / 8;
    for (size_t i = 0; i < 8; ++i) {
      bytes_[dw * 8 + i] &= static_cast<uint8_t>(value >> (8 * i));
    }
    // The AND above cleared every zero bit of value; this sets a random part of them again. For a
    // low byte of 0x0F in an erased word, the AND gives 0x0F, and random bits 0x3C put back 0x30,
    // leaving 0x3F.
    damage(dw, ~value & cut_random_());
    // Must follow damage(), which may have left the flag false: a cut program always fails its
    // check.
    ecc_faults_[dw] = true;
  }
  if (erasing_page_ || programming_) {
    save();
  }
}

bool Flash::ecc_fault(uint32_t address) const {
  if (address < kBase || address - kBase >= kSize) {
    return false;
  }
  return ecc_faults_[(address - kBase) / 8];
}

// An address inside a word is rounded down, so offset 6 yields the word at offset 4. The pointer
// aims into the live array, so later erases and programs show through it.
const volatile uint32_t* Flash::word(uint32_t address) const {
  if (address < kBase || address - kBase > kSize - 4) {
    return nullptr;
  }
  return reinterpret_cast<const volatile uint32_t*>(bytes_.data() + ((address - kBase) & ~3U));
}

void Flash::save() const {
  if (!file_) {
    return;
  }
  // Write a sibling file and rename it over the old one: a reader never sees half an image.
  const std::filesystem::path temporary = file_->string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(kSize));
    // Flushing here brings a failed write to light before the rename, so the old image stays in
    // place when this throws. The enclosing block closes the stream before the file is renamed.
    out.flush();
    if (!out) {
      throw std::runtime_error("cannot write flash file " + temporary.string());
    }
  }
  std::filesystem::rename(temporary, *file_);
}

void Flash::advance(Instant now) {
  if (now < busy_until_) {
    return;
  }
  if (erasing_page_) {
    std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(*erasing_page_ * kPageSize), kPageSize,
                uint8_t{0xFF});
    std::fill_n(ecc_faults_.begin() + static_cast<std::ptrdiff_t>(*erasing_page_ * kPageSize / 8),
                kPageSize / 8, false);
    // Observers get the time the operation ended, which may be earlier than now.
    observer_.flash_erased(*erasing_page_, busy_until_);
    erasing_page_.reset();
    save();
  }
  if (programming_) {
    const auto [address, value] = *programming_;
    for (size_t i = 0; i < 8; ++i) {
      bytes_[address - kBase + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    observer_.flash_programmed(address, value, busy_until_);
    programming_.reset();
    save();
  }
  regs_.SR = regs_.SR & (~kFlashSr_Bsy);
}

// Works like a debug probe: it ignores the lock, takes no simulated time and does not need erased
// cells. Comparing the size with the space left avoids an overflow in address plus size.
void Flash::program_with_probe(uint32_t address, std::span<const uint8_t> data) {
  if (address < kBase || address - kBase > kSize || data.size() > kSize - (address - kBase)) {
    throw std::out_of_range("probe write outside the flash array");
  }
  std::copy(data.begin(), data.end(),
            bytes_.begin() + static_cast<std::ptrdiff_t>(address - kBase));
  for (size_t at = address - kBase; at < address - kBase + data.size(); at += 8) {
    ecc_faults_[at / 8] = false;
  }
  save();
}

// Leaves the data bytes alone. The marked double word also counts as not erased, so programming it
// fails until an erase clears the flag.
void Flash::spoil_ecc(uint32_t address) {
  if (address < kBase || address - kBase >= kSize) {
    throw std::out_of_range("check bits outside the flash array");
  }
  ecc_faults_[(address - kBase) / 8] = true;
}

// Needs FLASH_KEY1 and then FLASH_KEY2 in separate calls; key_step_ remembers the first. Keys sent
// while already unlocked change nothing.
void Flash::unlock(uint32_t key) {
  if (!locked()) {
    return;
  }
  if (key_step_ == 0 && key == FLASH_KEY1) {
    key_step_ = 1;
  } else if (key_step_ == 1 && key == FLASH_KEY2) {
    regs_.CR = regs_.CR & (~FLASH_CR_LOCK);
    key_step_ = 0;
  } else {
    key_step_ = 0;  // a wrong key keeps it locked until the next reset
  }
}

void Flash::start_page_erase(uint32_t page, Instant now) {
  if (locked()) {
    return;  // control register writes are ignored while locked
  }
  regs_.CR = (regs_.CR & ~(0x3FFU << 3)) | ((page & 0x3FFU) << 3) | FLASH_CR_PER | FLASH_CR_STRT;
  if (busy(now) || page >= FLASH_PAGE_NB) {
    regs_.SR = regs_.SR | (kFlashSr_Pgserr);
    return;
  }
  erasing_page_ = page;
  // Counted at the start, so an erase cut short by a reset still adds to the page's count.
  ++erase_counts_.at(page);
  busy_since_ = now;
  busy_until_ = now + timing_.page_erase;
  regs_.SR = regs_.SR | (kFlashSr_Bsy);
  // FLASH_CR_PER stays set, and program_double_word() refuses to work until it has been cleared.
  regs_.CR = regs_.CR & (~FLASH_CR_STRT);
}

uint32_t Flash::program_double_word(uint32_t address, uint64_t value, Instant now) {
  uint32_t errors = 0;
  if (locked() || (regs_.CR & FLASH_CR_PER) != 0 || busy(now)) {
    errors = kFlashSr_Pgserr;
  } else if (address % 8 != 0 || address < kBase || address - kBase > kSize - 8) {
    errors = kFlashSr_Pgaerr;
  } else {
    // Counts attempts that pass the lock, busy and address checks, including those that then fail.
    // With *fail_at_ at 3, the third such attempt fails, and clearing fail_at_ below makes the
    // fault happen once.
    ++programmed_since_armed_;
    const bool injected = fail_at_ && programmed_since_armed_ == *fail_at_;
    bool erased = !ecc_faults_[(address - kBase) / 8];
    for (size_t i = 0; i < 8; ++i) {
      erased &= bytes_[address - kBase + i] == 0xFF;
    }
    if (injected || !erased || worn_.at((address - kBase) / kPageSize)) {
      errors = kFlashSr_Progerr;
      if (injected) {
        fail_at_.reset();
      }
    }
  }
  if (errors != 0) {
    regs_.SR = regs_.SR | (errors);
    return errors;
  }
  programming_ = std::make_pair(address, value);
  busy_since_ = now;
  busy_until_ = now + timing_.double_word_program;
  regs_.SR = regs_.SR | (kFlashSr_Bsy);
  return 0;
}

}  // namespace sim
