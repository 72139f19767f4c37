// Flash parameter page. One copy of the record, no checksum: its magic value is the only
// validity test, applied by start-up. Runs in the main program flow only, with interrupts on,
// since the driver's waits count tick milliseconds.
#include "user_flash.h"

#include <cstring>

#include "ext_var.h"
#include "main.h"

uint32_t Address = 0;

namespace {
constexpr uint32_t kPageSize = FLASH_PAGE_SIZE;
constexpr uint32_t kPage = (FLASH_USER_START_ADDR - FLASH_BASE) / kPageSize;
static_assert(kPage == 63 && FLASH_USER_END_ADDR - FLASH_USER_START_ADDR + 1U == kPageSize);
static_assert(alignof(configuration_para) >= alignof(uint32_t), "the record is loaded by words");
constexpr uint8_t kErased = 0xFF;
}  // namespace

void Write_Params(void) {
  Internal_Flash_Program(reinterpret_cast<uint8_t*>(&configparameters), sizeof(configparameters));
}

void Read_Params(void) {
  Internal_Flash_Read(reinterpret_cast<uint32_t*>(&configparameters), sizeof(configparameters));
}

void Internal_Flash_Program(uint8_t* FirmwareBytePAcket, uint16_t PacketSize) {
  // A block larger than the page cannot be stored; refuse it before the erase, so the stored
  // record survives.
  if (PacketSize > kPageSize) {
    Error_Handler();
  }
  Address = FLASH_USER_START_ADDR;
  HAL_FLASH_Unlock();
  // The erase runs on while PER is cleared; the first programming waits for its end and reports
  // its errors.
  FLASH_PageErase(0, kPage);
  FLASH->CR = FLASH->CR & ~static_cast<uint32_t>(FLASH_CR_PER);

  for (uint32_t offset = 0; offset < PacketSize; offset += 8U) {
    // Little-endian reading of the 8 bytes, so flash holds them in block order. Bytes past the
    // end of a block that is not a whole number of double words stay erased.
    uint64_t data = 0;
    for (uint32_t i = 8; i-- > 0U;) {
      const uint32_t at = offset + i;
      data = (data << 8U) | (at < PacketSize ? FirmwareBytePAcket[at] : kErased);
    }
    if (HAL_FLASH_Program(FLASH_TYPEPROGRAM_DOUBLEWORD, Address, data) != HAL_OK) {
      Error_Handler();
    }
    Address += 8U;
  }
  HAL_FLASH_Lock();
}

void Internal_Flash_Read(uint32_t* addr_toread, uint32_t size) {
  const uint32_t words = size / 4U + (size % 4U != 0U ? 1U : 0U);
  uint32_t copied = 0;
  Address = FLASH_USER_START_ADDR;
  while (Address < FLASH_USER_END_ADDR) {
    if (copied == words) {
      break;
    }
    // One 32-bit read of flash, stored through memcpy: the destination may be any object laid
    // out in words (such as the configuration record).
    const uint32_t word = *HAL_FLASH_WordPointer(Address);
    std::memcpy(addr_toread, &word, sizeof(word));
    ++addr_toread;
    ++copied;
    Address += 4U;
  }
}
