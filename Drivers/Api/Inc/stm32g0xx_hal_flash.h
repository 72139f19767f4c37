// Flash controller: unlock, page erase, double-word programming.
#pragma once

#include "stm32g070xx.h"

#define FLASH_TYPEPROGRAM_DOUBLEWORD 0x00000001U
#define FLASH_TIMEOUT_VALUE 1000U
#define FLASH_BANK_1 0x00000004U

#define FLASH_LATENCY_0 0x00000000U
#define FLASH_LATENCY_1 0x00000001U
#define FLASH_LATENCY_2 0x00000002U

#define FLASH_KEY1 0x45670123U
#define FLASH_KEY2 0xCDEF89ABU

extern "C" {
HAL_StatusTypeDef HAL_FLASH_Unlock(void);
HAL_StatusTypeDef HAL_FLASH_Lock(void);
HAL_StatusTypeDef HAL_FLASH_Program(uint32_t TypeProgram, uint32_t Address, uint64_t Data);
// Starts the erase and returns at once; the next operation waits for its end.
void FLASH_PageErase(uint32_t Banks, uint32_t Page);
// Memory-mapped view of the flash word at Address: on the chip the address itself, on the
// simulated board the word in the simulated flash.
const volatile uint32_t* HAL_FLASH_WordPointer(uint32_t Address);
}
