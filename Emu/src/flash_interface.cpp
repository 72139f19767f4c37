/*
 * Models the flash controller's registers together with the array behind them. Two keys unlock the
 * control register; then a page erase, or two word writes forming a double word, is checked and
 * started. Starting only notes the target, sets the busy flags and stalls the core until
 * busy_until_; the array changes when finish_operation() runs, or partly if power_cut() comes
 * first. Broken check bits are kept per double word and turn a later read into an NMI. Misuse is
 * reported as a violation, sets an error flag, or both.
 */
#include "emu/flash_interface.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "emu/rcc.h"
#include "emu/soc.h"
#include "emu/system_control.h"

namespace emu {
namespace {

// Use each constant only with its own register: bit 16 is BSY1 in the status register, STRT in the
// control register and EMPTY in the access control register.
constexpr uint32_t kEop = bit(0), kOperr = bit(1), kProgerr = bit(3), kWrperr = bit(4),
                   kPgaerr = bit(5), kSizerr = bit(6), kPgserr = bit(7), kMiserr = bit(8),
                   kFasterr = bit(9), kRderr = bit(14), kOptverr = bit(15), kBsy1 = bit(16),
                   kCfgbsy = bit(18);
// Any of these still set refuses the next erase or double word, until software writes 1 to it in
// the status register.
constexpr uint32_t kErrors = kOperr | kProgerr | kWrperr | kPgaerr | kSizerr | kPgserr | kMiserr |
                             kFasterr | kRderr | kOptverr;
constexpr uint32_t kPg = bit(0), kPer = bit(1), kMer1 = bit(2), kStrt = bit(16), kFstpg = bit(18),
                   kEopie = bit(24), kErrie = bit(25), kOptlock = bit(30), kLock = bit(31);
constexpr uint32_t kEmpty = bit(16), kIcrst = bit(11);
constexpr uint32_t kEccc = bit(30), kEccd = bit(31), kEccie = bit(24);
constexpr int kFlashIrq = 3;

}  // namespace

// The array is a view, not a copy, so its owner must outlive this object. reset() reads its first
// word and drives the interrupt line, so both the array and the system control block must exist by
// now.
FlashInterface::FlashInterface(Soc& soc, std::span<uint8_t> array)
    : Peripheral(soc, "FLASH", kBase, 0x400), array_(array) {
  reset();
}

bool FlashInterface::clocked() const {
  return soc().rcc().enabled(Gate::Ahb, 8);
}

void FlashInterface::reset() {
  // EMPTY: the boot found the first word of the main flash erased. (Bit 10 reads 1 after reset.)
  acr_ = 0x600;
  // Judged from the array as it stands at this reset, so programming the first word clears EMPTY
  // only at the next reset or by a write to the register.
  if (std::all_of(array_.begin(), array_.begin() + 4, [](uint8_t b) { return b == 0xFF; })) {
    acr_ |= kEmpty;
  }
  sr_ = 0;
  cr_ = kLock | kOptlock;
  eccr_ = 0;
  key_step_ = 0;
  locked_until_reset_ = false;
  busy_until_ = kNever;
  // Forgets an operation in flight without applying it. A power loss must therefore call
  // power_cut() before reset(), while the page or address is still known. The array and its broken
  // check bits survive.
  erasing_page_.reset();
  programming_.reset();
  first_word_address_.reset();
  refresh_irq();
}

// The line is a level worked out from flags and enables, so call this after changing any of them.
// Of the programming errors only OPERR counts here; PROGERR alone does not raise it.
void FlashInterface::refresh_irq() {
  const bool line = ((cr_ & kEopie) && (sr_ & kEop)) || ((cr_ & kErrie) && (sr_ & kOperr)) ||
                    ((eccr_ & kEccie) && (eccr_ & kEccc));
  soc().scs().set_irq_line(kFlashIrq, line);
}

void FlashInterface::on_deadline(Instant) {
  finish_operation();
}

// Applies the noted operation to the array, then drops the busy flags. Exchanging the target for
// nullopt makes sure that it is applied once.
void FlashInterface::finish_operation() {
  busy_until_ = kNever;
  if (erasing_page_) {
    const uint32_t page = *std::exchange(erasing_page_, std::nullopt);
    std::fill_n(array_.begin() + page * kPageSize, kPageSize, uint8_t{0xFF});
    // An erase writes fresh check bits, so double words broken by a power cut become readable
    // again.
    std::fill_n(ecc_broken_.begin() + page * kPageSize / 8, kPageSize / 8, false);
    // Reported after the bytes have changed, with an exclusive end address, so that code already
    // taken from this page is not run stale.
    soc().code_changed(kArrayBase + page * kPageSize, kArrayBase + (page + 1) * kPageSize);
    programmed_since_erase_ = 0;
    soc().observer().flash_erased(page, now());
  }
  if (programming_) {
    const uint32_t address = *std::exchange(programming_, std::nullopt);
    const uint32_t offset = address - kArrayBase;
    ++programmed_since_erase_;
    // The count is raised first, so it starts at 1: a value of 3 fails the third double word after
    // the latest erase of any page. It fires once, and the array keeps its old content.
    if (fail_at_ && *fail_at_ == programmed_since_erase_) {
      fail_at_.reset();
      sr_ |= kProgerr;  // the cell did not take the value
    } else {
      std::memcpy(array_.data() + offset, &programming_value_, 8);
      soc().code_changed(address, address + 8);
      soc().observer().flash_programmed(address, programming_value_, now());
    }
  }
  sr_ &= ~(kBsy1 | kCfgbsy);
  cr_ &= ~kStrt;
  // EOP is set only while its interrupt is enabled; otherwise software sees the end by BSY1
  // clearing.
  if (cr_ & kEopie) {
    sr_ |= kEop;
  }
  refresh_irq();
  soc().note_activity();
}

void FlashInterface::power_cut() {
  // The operation stops half way: the page or the double word holds neither the old nor the new
  // value, and its check bits do not match what is there.
  if (erasing_page_) {
    const uint32_t page = *erasing_page_;
    for (uint32_t dw = 0; dw < kPageSize / 8; ++dw) {
      const uint32_t offset = page * kPageSize + dw * 8;
      // Every third double word is spoiled, the rest keep their old value: a first byte of 0x50
      // becomes 0x5F.
      if ((dw % 3) == 0) {
        array_[offset] = static_cast<uint8_t>(array_[offset] | 0x0F);
        ecc_broken_[offset / 8] = true;
      }
    }
  }
  if (programming_) {
    const uint32_t offset = *programming_ - kArrayBase;
    // The low half is the word written first. For 0x11111111 then 0x22222222, the first four bytes
    // take 0x11 and the last four stay erased.
    std::memcpy(array_.data() + offset, &programming_value_, 4);  // half of it
    ecc_broken_[offset / 8] = true;
  }
  erasing_page_.reset();
  programming_.reset();
  busy_until_ = kNever;
}

// A read by the running program, with its side effects. The address must lie in the array and size
// be at most 4, as neither is checked.
uint32_t FlashInterface::read_array(uint32_t address, unsigned size) {
  const uint32_t offset = address - kArrayBase;
  // The register records the double word's index, not a byte address: offset 0x1238 gives 0x247.
  // The data is still returned.
  if (ecc_broken_[offset / 8]) {
    // Two or more bad bits: not correctable. The address is recorded and the NMI raised.
    eccr_ = (eccr_ & ~0x3FFFU) | kEccd | ((offset / 8) & 0x3FFFU);
    soc().scs().set_pending(kNmi);
    soc().interrupt_requested();
    soc().note_activity();
  }
  uint32_t value = 0;
  std::memcpy(&value, array_.data() + offset, size);
  soc().observer().flash_read(address, now());
  return value;
}

// Looks without raising the NMI, touching ECCR or telling the observer; a broken double word gives
// nullopt.
std::optional<uint32_t> FlashInterface::peek_array(uint32_t address, unsigned size) const {
  const uint32_t offset = address - kArrayBase;
  if (ecc_broken_[offset / 8]) {
    return std::nullopt;
  }
  uint32_t value = 0;
  std::memcpy(&value, array_.data() + offset, size);
  return value;
}

// Called once per word; the first call only latches, the second starts programming.
void FlashInterface::write_array(uint32_t address, uint32_t value, unsigned size) {
  if (!(cr_ & kPg) || (cr_ & kLock)) {
    violation("array", "write to flash without PG");
    sr_ |= kPgserr;
    return;
  }
  if (size != 4) {
    violation("array", "programming write narrower than a word");
    sr_ |= kSizerr;
    return;
  }
  if (busy_until_ != kNever) {
    violation("array", "programming write while busy");
    sr_ |= kPgserr;
    return;
  }
  // The first word must open a double word. CFGBSY stays set while its partner is awaited.
  if (!first_word_address_) {
    if (address % 8 != 0) {
      sr_ |= kPgaerr;
      return;
    }
    first_word_address_ = address;
    first_word_ = value;
    sr_ |= kCfgbsy;
    return;
  }
  const uint32_t first = *std::exchange(first_word_address_, std::nullopt);
  // The latched word is already dropped here, so after a mismatch software must start again with
  // the first word. One at offset 0x10 needs its partner at 0x14.
  if (address != first + 4) {
    sr_ |= kPgaerr;
    sr_ &= ~kCfgbsy;
    return;
  }
  if (sr_ & kErrors) {
    violation("array", "programming started with error flags still set");
    sr_ |= kPgserr;
    sr_ &= ~kCfgbsy;
    return;
  }
  const uint32_t offset = first - kArrayBase;
  uint64_t current = 0;
  std::memcpy(&current, array_.data() + offset, 8);
  if (current != ~uint64_t{0}) {
    sr_ |= kProgerr;  // a programmed double word cannot be rewritten before an erase
    sr_ &= ~kCfgbsy;
    return;
  }
  programming_ = first;
  // The first word is the low half: 0x11111111 then 0x22222222 gives 0x2222222211111111.
  programming_value_ = first_word_ | (uint64_t{value} << 32);
  sr_ |= kBsy1;
  busy_until_ = now() + soc().settings().double_word_program;
  soc().stall_core_until(busy_until_);
}

uint32_t FlashInterface::read(uint32_t offset) {
  switch (offset) {
    case 0x00:
      return acr_;
    case 0x08:
    case 0x0C:
      return 0;  // key registers are write-only
    case 0x10:
      return sr_;
    case 0x14:
      return cr_;
    case 0x18:
      return eccr_;
    case 0x20:
      return 0xDFFFE1AAU;  // option bytes: no read protection, software watchdog
    case 0x2C:
    case 0x30:
      return 0;  // WRP1AR, WRP1BR
    default:
      reserved(offset);
      return 0;
  }
}

void FlashInterface::write(uint32_t offset, uint32_t value, uint32_t mask) {
  const uint32_t v = value & mask;
  switch (offset) {
    case 0x00: {
      // LATENCY, PRFTEN, ICEN; ICRST holds the (unmodelled) cache in reset while set; EMPTY.
      acr_ = merge(acr_, value, mask, 0x7U | bit(8) | bit(9) | kIcrst | kEmpty);
      soc().clocks_changed();  // re-checks the latency against the clock
      return;
    }
    case 0x08: {
      if (locked_until_reset_) {
        violation("KEYR", "key written after a wrong sequence: locked until reset");
        return;
      }
      const uint32_t expected = key_step_ == 0 ? 0x45670123U : 0xCDEF89ABU;
      // A key written while the register is already unlocked also counts as wrong, and locks it
      // until reset.
      if (v != expected || !(cr_ & kLock)) {
        violation("KEYR", "wrong key sequence: the control register stays locked until reset");
        locked_until_reset_ = true;
        cr_ |= kLock;
        key_step_ = 0;
        return;
      }
      // The step returns to 0 after success, so software that sets LOCK again can repeat the
      // sequence.
      if (++key_step_ == 2) {
        key_step_ = 0;
        cr_ &= ~kLock;
      }
      return;
    }
    case 0x0C:
      // OPTLOCK stays set: nothing of the option bytes can be changed here.
      violation("OPTKEYR", "option bytes are not modelled");
      return;
    case 0x10:
      // Writing 1 clears a flag; the busy bits are outside the mask and cannot be cleared by
      // software.
      sr_ &= ~(v & (kErrors | kEop));
      refresh_irq();
      return;
    case 0x14: {
      if (busy_until_ != kNever) {
        // The bus waits until the operation ends before it takes the write.
        violation("CR", "written while the flash is busy");
        soc().stall_core_until(busy_until_);
      }
      // While locked nothing is taken, so LOCK can be set here but cleared only through the keys.
      if (cr_ & kLock) {
        violation("CR", "written while locked");
        return;
      }
      // OPTLOCK is set by software and cleared only by the option keys; OPTSTRT and OBL_LAUNCH
      // need it clear. Bits 13-15 and 19 are reserved on this single-bank part.
      const uint32_t next =
          merge(cr_, value, mask, kLock | kErrie | kEopie | kFstpg | 0x1FFFU) | (v & kOptlock);
      cr_ = next;
      if ((v & kStrt) && (next & kPer)) {
        if (next & (kPg | kMer1 | kFstpg)) {
          violation("CR", "erase started with another operation selected");
          sr_ |= kPgserr;
          return;
        }
        if (sr_ & kErrors) {
          violation("CR", "erase started with error flags still set");
          sr_ |= kPgserr;
          return;
        }
        // The page number starts at bit 3: 0x1002A holds STRT, PER and page 5.
        const uint32_t page = field(next, 3, 10);
        if (page >= kArraySize / kPageSize) {
          sr_ |= kWrperr;
          return;
        }
        erasing_page_ = page;
        cr_ |= kStrt;  // reads 1 until the erase ends
        // Counted at the start, so an erase that loses power halfway also adds to the page's
        // count.
        ++erase_counts_.at(page);
        sr_ |= kBsy1 | kCfgbsy;
        busy_until_ = now() + soc().settings().page_erase;
        soc().stall_core_until(busy_until_);
      } else if (v & kStrt) {
        violation("CR", "STRT without an erase selected");
      }
      refresh_irq();
      return;
    }
    case 0x18:
      eccr_ = (eccr_ & ~(v & (kEccc | kEccd))) | (v & mask & kEccie);
      eccr_ = merge(eccr_, value, mask, kEccie);
      refresh_irq();
      return;
    case 0x20:
    case 0x2C:
    case 0x30:
      violation("OPTR", "option bytes are not modelled");
      return;
    default:
      reserved(offset);
  }
}

}  // namespace emu
