// What the Soc's files share about the engine under them (Unicorn): error checks, the registers a
// traced pass keeps, and the numbers the engine and our messages give exceptions.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu {

inline constexpr uint32_t kUnicornSvc = 2;  // the engine's number for an SVC instruction
inline constexpr uint32_t kUnalignedAccess =
    22;  // ours for an unaligned access, in the fault message
// Ours for a byte or half-word access to the system control space (word-only on ARMv6-M).
inline constexpr uint32_t kNarrowSystemAccess = 23;
// What a traced pass keeps of the core at each block.
inline constexpr std::array<int, 17> kTracedRegisters = {
    UC_ARM_REG_R0,   UC_ARM_REG_R1,     UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
    UC_ARM_REG_R5,   UC_ARM_REG_R6,     UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
    UC_ARM_REG_R10,  UC_ARM_REG_R11,    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
    UC_ARM_REG_APSR, UC_ARM_REG_PRIMASK};

inline void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(err));
  }
}

inline std::string hex_offset(uint32_t offset) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%03X", offset);
  return text;
}

inline uint32_t read32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

}  // namespace emu
