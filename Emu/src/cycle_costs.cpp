/*
 * Estimates what a block of Thumb code costs by decoding its bytes: cycles, instructions, extra
 * flash accesses, and a few facts such as how it ends. of() caches the result of decode() by start
 * address for blocks in flash and uses a flat estimate elsewhere. The cache does not notice
 * changed flash bytes; forget() empties the entries concerned.
 */
#include "emu/cycle_costs.h"

#include <bit>

namespace emu {

BlockCost CycleCosts::decode(std::span<const uint8_t> code) {
  BlockCost cost;
  size_t i = 0;
  while (i + 1 < code.size()) {
    const uint16_t hw = static_cast<uint16_t>(code[i] | (code[i + 1] << 8));
    ++cost.instructions;
    // Set anew for each instruction, so that both flags describe the last one in the block.
    cost.ends_in_conditional = false;
    cost.ends_in_wfi = hw == 0xBF30U;
    const unsigned top5 = hw >> 11;
    if (top5 == 0x1D || top5 == 0x1E || top5 == 0x1F) {
      // 32-bit: BL, or MSR/MRS/DSB/DMB/ISB: three cycles.
      cost.cycles = static_cast<uint16_t>(cost.cycles + 3);
      if ((hw & 0xFFF0U) == 0xF380U) {
        cost.changes_primask = true;  // MSR
      }
      if ((hw & 0xF800U) == 0xF000U && i + 3 < code.size() && (code[i + 3] & 0xD0U) == 0xD0U) {
        ++cost.flash_waits;  // BL refills the pipeline
      }
      i += 4;
      continue;
    }
    i += 2;
    unsigned c = 1;
    if ((hw & 0xFF00U) == 0x4700U) {  // BX, BLX
      c = 2;
      // The destination register is split over bit 7 and bits 0 to 2, so 0x87 means PC. The 0x4500
      // form is CMP, which writes no register and stays at one cycle.
      ++cost.flash_waits;
    } else if ((hw & 0xFC00U) == 0x4400U && (hw & 0x87U) == 0x87U && (hw & 0x0300U) != 0x0100U) {
      c = 2;  // ADD or MOV into PC
      ++cost.flash_waits;
    } else if ((hw & 0xF800U) == 0x4800U) {  // LDR literal: reads flash
      c = 2;
      ++cost.flash_waits;
    } else if ((hw >= 0x5000U && hw < 0xA000U)) {  // loads and stores
      c = 2;
    } else if ((hw & 0xFE00U) == 0xB400U) {  // PUSH
      c = 1 + static_cast<unsigned>(std::popcount(hw & 0x1FFU));
    } else if ((hw & 0xFE00U) == 0xBC00U) {  // POP
      c = 1 + static_cast<unsigned>(std::popcount(hw & 0x1FFU));
      // PC in the list makes it a branch: POP {r4, pc} takes 1 + 2 cycles for its registers and 5
      // in all.
      if (hw & 0x100U) {
        c += 2;
        ++cost.flash_waits;
      }
    } else if ((hw & 0xF000U) == 0xC000U) {  // LDM, STM
      c = 1 + static_cast<unsigned>(std::popcount(hw & 0xFFU));
    } else if ((hw & 0xF000U) == 0xD000U && (hw & 0x0E00U) != 0x0E00U) {  // B<cond>
      c = 2;
      ++cost.flash_waits;
      cost.ends_in_conditional = true;
    } else if ((hw & 0xFFEFU) == 0xB662U) {  // CPSIE, CPSID
      cost.changes_primask = true;
    } else if ((hw & 0xF800U) == 0xE000U) {  // B
      c = 2;
      ++cost.flash_waits;
    }
    cost.cycles = static_cast<uint16_t>(cost.cycles + c);
  }
  return cost;
}

const BlockCost& CycleCosts::of(uint32_t address, uint32_t size) {
  const uint32_t offset = address - base_;
  if (offset + size <= flash_.size()) {
    Entry& e = cache_[offset / 2];
    // Blocks of different lengths may start at one address, so the size must match too; forget()
    // sets it to 0 to force a new decode.
    if (e.size != size) {
      e.size = size;
      e.cost = decode(flash_.subspan(offset, size));
    }
    return e.cost;
  }
  // Each halfword counts as one instruction of one cycle, so 8 bytes cost 4. The reference
  // returned holds this result only until the next such call.
  scratch_ = BlockCost{};
  scratch_.cycles = static_cast<uint16_t>(size / 2);
  scratch_.instructions = static_cast<uint16_t>(size / 2);
  return scratch_;
}

BlockCost CycleCosts::instruction(uint32_t address, uint32_t size) const {
  const uint32_t offset = address - base_;
  if (offset + size <= flash_.size()) {
    return decode(flash_.subspan(offset, size));
  }
  BlockCost one;
  one.cycles = 1;
  one.instructions = 1;
  return one;
}

void CycleCosts::forget(uint32_t begin, uint32_t end) {
  // A block that starts before `begin` may reach into the range: forget from a bit earlier.
  for (uint32_t a = begin < base_ + 0x400 ? base_ : begin - 0x400; a < end; a += 2) {
    const uint32_t offset = a - base_;
    if (offset / 2 < cache_.size()) {
      cache_[offset / 2].size = 0;
    }
  }
}

}  // namespace emu
