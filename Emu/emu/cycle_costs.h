// Cycles of the Cortex-M0+ per block of Thumb instructions, from the core's published timings:
// one cycle for most instructions, two for loads, stores and taken branches, three for BL and the
// barrier and special-register instructions, 1+N for multiple loads and stores (3+N when POP
// loads the PC). Each taken branch refills the pipeline from flash and each literal load reads
// flash, so both pay the flash wait states; the prefetch buffer and the cache are not modelled.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace emu {

struct BlockCost {
  uint16_t cycles = 0;       // with the final branch taken
  uint16_t flash_waits = 0;  // accesses that pay the wait states
  uint16_t instructions = 0;
  bool ends_in_conditional = false;  // not taken: one cycle and one refill less
  bool changes_primask = false;      // CPS or MSR: interrupts may become takeable
  bool ends_in_wfi = false;          // the core sleeps after it
};

class CycleCosts {
 public:
  explicit CycleCosts(std::span<const uint8_t> flash, uint32_t flash_base)
      : flash_(flash), base_(flash_base), cache_(flash.size() / 2) {}
  // The cost of the block of `size` bytes at `address` (code in flash, else decoded from `code`).
  const BlockCost& of(uint32_t address, uint32_t size);
  static BlockCost decode(std::span<const uint8_t> code);
  // One instruction of `size` bytes at `address`.
  BlockCost instruction(uint32_t address, uint32_t size) const;
  // The code in [begin, end) changed.
  void forget(uint32_t begin, uint32_t end);

 private:
  struct Entry {
    uint32_t size = 0;
    BlockCost cost;
  };
  std::span<const uint8_t> flash_;
  uint32_t base_;
  std::vector<Entry> cache_;
  BlockCost scratch_;
};

}  // namespace emu
