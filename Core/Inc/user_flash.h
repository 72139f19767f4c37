// Parameter area: the configuration record in the last two 2 KB pages of the on-chip flash.
#pragma once

#include <cstdint>

inline constexpr uint32_t FLASH_PARAMS_START_ADDR = 0x0801F000U;  // first byte of page 62
inline constexpr uint32_t FLASH_USER_START_ADDR = 0x0801F800U;    // first byte of page 63
inline constexpr uint32_t FLASH_USER_END_ADDR = 0x0801FFFFU;      // last byte of the area

// Flash address the running routine works on next.
extern uint32_t Address;
// Set by the non-maskable interrupt when a read of the parameter area met a double-bit error.
extern volatile uint8_t flash_ecc_fault;
// 1 while the parameter area is erased or programmed. The core stalls meanwhile (an erase for
// about 22 ms), so the serial receiver treats what it is handed then as following lost bytes.
extern volatile uint8_t flash_writing;

// Stores configparameters unless the newest stored record already equals it. Never erases the
// page holding the newest valid record. Returns 1 when the record is stored, 0 when it could not
// be (configparameters is kept as it is).
uint8_t Write_Params(void);
// Loads the newest valid stored record into configparameters; without one, configparameters is
// left unchanged (checking its magic value is the caller's task).
void Read_Params(void);
// The non-maskable interrupt's flash part: a double-bit error read from the parameter area is
// acknowledged and noted for the reader. Returns 0 for any other cause.
uint8_t Flash_ECC_Fault_Taken(void);
