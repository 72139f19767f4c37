// Flash parameter page: the configuration record in the last 2 KB page of the on-chip flash.
#pragma once

#include <cstdint>

inline constexpr uint32_t FLASH_USER_START_ADDR = 0x0801F800U;  // first byte of the page
inline constexpr uint32_t FLASH_USER_END_ADDR = 0x0801FFFFU;    // last byte of the page

// Flash address the running routine works on next.
extern uint32_t Address;

// Stores configparameters in the page (erase, then program).
void Write_Params(void);
// Loads the page into configparameters; checking its magic value is the caller's task.
void Read_Params(void);
// Erases the page and programs PacketSize bytes from its start, 8 at a time.
void Internal_Flash_Program(uint8_t* FirmwareBytePAcket, uint16_t PacketSize);
// Copies size bytes, rounded up to whole words, from the start of the page; at most the page.
void Internal_Flash_Read(uint32_t* addr_toread, uint32_t size);
