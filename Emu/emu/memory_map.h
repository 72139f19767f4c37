// The emulated STM32G070's memory map: where the flash, its alias, the RAM, the system memory and
// the peripheral windows lie, and how a narrow register access picks its byte lanes of a word.
#pragma once

#include <cstdint>

namespace emu {

inline constexpr uint32_t kFlashBase = 0x08000000U;
inline constexpr uint32_t kFlashSize = 128 * 1024;
// The last 4 KB of flash (pages 62 and 63, the parameter pages) go through the flash interface,
// so that programming, erase and error correction are modelled there; code runs from the rest.
inline constexpr uint32_t kControlledFlash = kFlashBase + kFlashSize - 0x1000;
inline constexpr uint32_t kRamBase = 0x20000000U;
inline constexpr uint32_t kRamSize = 36 * 1024;
inline constexpr uint32_t kStackWindow = 0x400;
inline constexpr uint32_t kStackWindowStart = kRamSize - kStackWindow;
inline constexpr uint32_t kSystemMemory = 0x1FFF7000U;
inline constexpr uint32_t kPeripherals = 0x40000000U;
inline constexpr uint32_t kPeripheralWindow = 0x26000U;
// Below this the peripherals sit behind the APB bridge; from here on, on the AHB.
inline constexpr uint32_t kAhbPeripherals = 0x40020000U;
inline constexpr uint32_t kIoPort = 0x50000000U;
inline constexpr uint32_t kIoPortWindow = 0x2000U;

// A register access of `size` bytes at `offset` uses these byte lanes of its word.
inline unsigned lane_shift(uint32_t offset) {
  return 8 * (offset & 3U);
}
inline uint32_t lane_mask(uint32_t offset, unsigned size) {
  return size >= 4 ? 0xFFFFFFFFU : ((1U << (8 * size)) - 1U) << lane_shift(offset);
}
// The APB bridge turns a byte or half-word write into a word write with the value copied into
// every lane: a register sees all four bytes change, not one.
inline uint32_t apb_replicated(uint32_t value, unsigned size) {
  return size == 1   ? (value & 0xFFU) * 0x01010101U
         : size == 2 ? (value & 0xFFFFU) * 0x00010001U
                     : value;
}
// What a read of those lanes returns from the whole word.
inline uint32_t lanes_of(uint32_t word, uint32_t offset, unsigned size) {
  return size >= 4 ? word : (word >> lane_shift(offset)) & ((1U << (8 * size)) - 1U);
}

}  // namespace emu
