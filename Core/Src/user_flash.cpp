// Parameter area: pages 62 and 63, each a row of 42 slots of 48 bytes. A slot holds the 40-byte
// record and a trailer: a sequence number and a CRC-32 over record and sequence. A write takes
// the slot after the last used one in the page of the newest record; when that page is full or
// the slot fails, the other page is erased and takes the record in its first slot. The page
// holding the newest valid record is never erased, so a write cut short or failed at any point
// leaves that record in place. The double word with the magic value is programmed last: a marked
// slot is whole. The record that earlier firmware kept at the start of page 63 (its mark at
// offsets 38 and 39, the rest erased) is the oldest valid record. Runs in the main program flow
// only, with interrupts on, since the driver's waits count tick milliseconds.
#include "user_flash.h"

#include <cstddef>
#include <cstring>

#include "ext_var.h"
#include "main.h"

uint32_t Address = 0;
volatile uint8_t flash_ecc_fault = 0;
volatile uint8_t flash_writing = 0;

namespace {

struct Slot {
  configuration_para record;
  uint32_t sequence;
  uint32_t crc;
};
static_assert(sizeof(Slot) == 48 && offsetof(Slot, sequence) == 40);

constexpr uint32_t kPageSize = FLASH_PAGE_SIZE;
constexpr uint32_t kSlotsEnd = kPageSize / sizeof(Slot) * sizeof(Slot);  // 42 slots
constexpr uint32_t kUnwritten = 0xFFFFFFFFU;
static_assert(FLASH_USER_START_ADDR == FLASH_PARAMS_START_ADDR + kPageSize);
static_assert(FLASH_USER_END_ADDR == FLASH_BASE + FLASH_SIZE - 1U);

enum class SlotState : uint8_t { Erased, Invalid, Valid };

uint32_t SlotCrc(const Slot& slot) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&slot);
  uint32_t crc = kUnwritten;
  for (uint32_t i = 0; i < offsetof(Slot, crc); ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1U) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
  }
  return ~crc;
}

// Reads the slot at Address. A double-bit error in any of its words (noted by the non-maskable
// interrupt) makes it invalid.
SlotState ReadSlot(Slot& slot) {
  flash_ecc_fault = 0;
  uint32_t all = kUnwritten;
  for (uint32_t i = 0; i < sizeof(Slot) / 4U; ++i) {
    const uint32_t word = *HAL_FLASH_WordPointer(Address + 4U * i);
    std::memcpy(reinterpret_cast<uint8_t*>(&slot) + 4U * i, &word, sizeof(word));
    all &= word;
  }
  if (flash_ecc_fault != 0U) {
    return SlotState::Invalid;
  }
  if (all == kUnwritten) {
    return SlotState::Erased;
  }
  if (slot.record.magic_value != CONFIG_MAGIC_VALUE) {
    return SlotState::Invalid;
  }
  if (slot.sequence == kUnwritten && slot.crc == kUnwritten) {
    slot.sequence = 0;  // earlier firmware's record: older than any slot written since
    return Address == FLASH_USER_START_ADDR ? SlotState::Valid : SlotState::Invalid;
  }
  return slot.sequence != kUnwritten && slot.crc == SlotCrc(slot) ? SlotState::Valid
                                                                  : SlotState::Invalid;
}

struct Scan {
  uint32_t newest;        // address of the newest valid slot, 0 without one
  uint32_t sequence;      // its sequence number
  uint32_t next_free[2];  // per page, the slot after the last used one; 0 when the page is full
};

// Finds the newest valid record (into `newest`) and the free space of both pages.
Scan ScanArea(Slot& newest) {
  Scan scan{0, 0, {0, 0}};
  Slot slot;
  for (uint32_t page = 0; page < 2U; ++page) {
    const uint32_t start = FLASH_PARAMS_START_ADDR + page * kPageSize;
    scan.next_free[page] = start;
    for (Address = start; Address < start + kSlotsEnd; Address += sizeof(Slot)) {
      const SlotState state = ReadSlot(slot);
      if (state == SlotState::Erased) {
        continue;
      }
      const uint32_t next = Address + sizeof(Slot);
      scan.next_free[page] = next < start + kSlotsEnd ? next : 0U;
      if (state == SlotState::Valid && (scan.newest == 0U || slot.sequence > scan.sequence)) {
        scan.newest = Address;
        scan.sequence = slot.sequence;
        newest = slot;
      }
    }
  }
  return scan;
}

// Programs `slot` at `address` (erasing its page first if asked), then reads it back.
bool ProgramSlot(uint32_t address, const Slot& slot, bool erase) {
  // The double word with the magic value (offset 32) goes last.
  static constexpr uint8_t kOrder[] = {0, 8, 16, 24, 40, 32};
  flash_writing = 1;
  HAL_FLASH_Unlock();
  if (erase) {
    // The erase runs on while PER is cleared; the first programming waits for its end and
    // reports its errors.
    FLASH_PageErase(0, static_cast<uint32_t>((address - FLASH_BASE) / kPageSize));
    FLASH->CR = FLASH->CR & ~static_cast<uint32_t>(FLASH_CR_PER);
  }
  bool programmed = true;
  for (const uint8_t offset : kOrder) {
    uint64_t value;  // the little-endian reading of the 8 bytes: flash holds them in order
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&slot) + offset, sizeof(value));
    Address = address + offset;
    if (HAL_FLASH_Program(FLASH_TYPEPROGRAM_DOUBLEWORD, Address, value) != HAL_OK) {
      programmed = false;
      break;
    }
  }
  HAL_FLASH_Lock();
  // Cleared only now: what arrived during the last stall is handled as soon as the stall ends,
  // before this flow goes on.
  flash_writing = 0;
  Slot check;
  Address = address;
  return programmed && ReadSlot(check) == SlotState::Valid &&
         std::memcmp(&check, &slot, sizeof(slot)) == 0;
}

}  // namespace

uint8_t Write_Params(void) {
  Slot slot;
  const Scan scan = ScanArea(slot);
  if (scan.newest != 0U &&
      std::memcmp(&slot.record, &configparameters, sizeof(configparameters)) == 0) {
    return 1;
  }
  std::memcpy(&slot.record, &configparameters, sizeof(configparameters));
  slot.sequence = scan.sequence + 1U;
  slot.crc = SlotCrc(slot);
  if (scan.newest == 0U) {
    // Nothing valid to keep: either page may be erased.
    return ProgramSlot(FLASH_USER_START_ADDR, slot, true) ||
                   ProgramSlot(FLASH_PARAMS_START_ADDR, slot, true)
               ? 1U
               : 0U;
  }
  const uint32_t page = scan.newest >= FLASH_USER_START_ADDR ? 1U : 0U;
  if (scan.next_free[page] != 0U && ProgramSlot(scan.next_free[page], slot, false)) {
    return 1;
  }
  return ProgramSlot(FLASH_PARAMS_START_ADDR + (1U - page) * kPageSize, slot, true) ? 1U : 0U;
}

void Read_Params(void) {
  Slot slot;
  if (ScanArea(slot).newest != 0U) {
    configparameters = slot.record;
  }
}

uint8_t Flash_ECC_Fault_Taken(void) {
  const uint32_t eccr = FLASH->ECCR;
  constexpr uint32_t kFirstDoubleWord = (FLASH_PARAMS_START_ADDR - FLASH_BASE) / 8U;
  if ((eccr & FLASH_ECCR_ECCD) == 0U || (eccr & FLASH_ECCR_ADDR_ECC) < kFirstDoubleWord) {
    return 0;
  }
  FLASH->ECCR = eccr;  // writing the flag back clears it
  flash_ecc_fault = 1;
  return 1;
}
