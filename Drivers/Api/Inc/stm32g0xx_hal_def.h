// Common definitions of our driver API: status codes, lock type, qualifiers.
#pragma once

#include <cstddef>
#include <cstdint>

#define __IO volatile
#define __I volatile const
#define __O volatile

#define UNUSED(X) (void)(X)

#define HAL_MAX_DELAY 0xFFFFFFFFU

enum HAL_StatusTypeDef : uint8_t {
  HAL_OK = 0x00U,
  HAL_ERROR = 0x01U,
  HAL_BUSY = 0x02U,
  HAL_TIMEOUT = 0x03U,
};

enum HAL_LockTypeDef : uint8_t {
  HAL_UNLOCKED = 0x00U,
  HAL_LOCKED = 0x01U,
};

enum FunctionalState : uint8_t {
  DISABLE = 0U,
  ENABLE = 1U,
};

// Plain read-then-write: compound assignment to volatile registers is deprecated in C++20.
#define SET_BIT(REG, BIT) ((REG) = (REG) | static_cast<uint32_t>(BIT))
#define CLEAR_BIT(REG, BIT) ((REG) = (REG) & ~static_cast<uint32_t>(BIT))
#define READ_BIT(REG, BIT) ((REG) & (BIT))
#define WRITE_REG(REG, VAL) ((REG) = (VAL))
#define READ_REG(REG) ((REG))

// Links a peripheral handle and its DMA handle both ways.
#define __HAL_LINKDMA(__HANDLE__, __PPP_DMA_FIELD__, __DMA_HANDLE__) \
  do {                                                               \
    (__HANDLE__)->__PPP_DMA_FIELD__ = &(__DMA_HANDLE__);             \
    (__DMA_HANDLE__).Parent = (__HANDLE__);                          \
  } while (0)
