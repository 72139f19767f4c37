// What one pass of the main loop depended on: the bytes of RAM it read or wrote (as they were
// before its first access), the peripheral registers it read and the writes that changed nothing.
// A pass that changed nothing, started again later from the same registers, runs the same
// instructions and again changes nothing as long as all of these still hold.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/clock.h"

namespace emu {

class PassFootprint {
 public:
  struct Byte {
    uint32_t offset;  // into RAM
    uint8_t value;
    bool operator==(const Byte&) const = default;
  };
  struct Access {
    uint32_t address;
    unsigned size;
    uint32_t value;
    bool operator==(const Access&) const = default;
  };

  // Where a traced pass was at the start of one of its blocks of instructions.
  struct Block {
    uint32_t address;
    sim::Cycles offset;                  // from the pass boundary
    std::array<uint32_t, 17> registers;  // R0-R12, SP, LR, APSR, PRIMASK
    uint32_t previous_fallthrough;
    bool previous_conditional;
    size_t writes;  // the pass's stores to RAM before it
    bool operator==(const Block&) const = default;
  };
  struct Write {
    uint32_t offset;
    uint32_t value;
    unsigned size;
    bool operator==(const Write&) const = default;
  };

  explicit PassFootprint(size_t ram_size) : stamps_(ram_size, 0) {}

  // A new pass starts. Bytes of RAM below `static_end` and from `stack_from` on hold what passes
  // keep (the static data and the stack in use): every access there counts. Elsewhere (below the
  // stack pointer) only what the pass reads before it writes it.
  // With `traced`, the pass's blocks and stores are kept too.
  void start(uint32_t static_end, uint32_t stack_from, bool traced);
  // The core is about to read `size` bytes at `offset` of `ram`.
  void ram_read(std::span<const uint8_t> ram, uint32_t offset, unsigned size) {
    ram_access(ram, offset, size, false);
  }
  // The core is about to write `value` there.
  void ram_write(std::span<const uint8_t> ram, uint32_t offset, unsigned size, uint32_t value) {
    ram_access(ram, offset, size, true);
    if (traced_) {
      writes_.push_back({offset, value, size});
    }
  }
  bool traced() const { return traced_; }
  // The pass did not run all its blocks (it was moved forward), so this holds only part of it.
  void skipped_blocks() { complete_ = false; }
  bool complete() const { return complete_; }
  void block(const Block& b);
  size_t writes_so_far() const { return writes_.size(); }
  void peripheral_read(uint32_t address, unsigned size, uint32_t value) {
    reads_.push_back({address, size, value});
  }
  void quiet_write(uint32_t address, unsigned size, uint32_t value) {
    quiet_writes_.push_back({address, size, value});
  }

  std::span<const Byte> bytes() const { return bytes_; }
  std::span<const Access> reads() const { return reads_; }
  std::span<const Access> quiet_writes() const { return quiet_writes_; }
  std::span<const Block> blocks() const { return blocks_; }
  std::span<const Write> writes() const { return writes_; }
  // Whether every byte still holds the value the pass found.
  bool ram_matches(std::span<const uint8_t> ram) const;
  bool operator==(const PassFootprint&) const = default;
  // The same footprint with its pass count left out: only whether a byte was met in the running
  // pass decides anything, not in which earlier pass it was.
  PassFootprint without_pass_count() const;
  // Counts `passes` more passes, the running one among them (as after a jump over repeats).
  void count_passes(uint32_t passes);

 private:
  void ram_access(std::span<const uint8_t> ram, uint32_t offset, unsigned size, bool write);

  std::vector<uint32_t> stamps_;  // the pass in which each byte was first met
  uint32_t pass_ = 0;
  uint32_t static_end_ = 0;
  uint32_t stack_from_ = 0;
  std::vector<Byte> bytes_;
  std::vector<Access> reads_;
  std::vector<Access> quiet_writes_;
  bool traced_ = false;
  bool complete_ = true;
  std::vector<Block> blocks_;
  std::vector<Write> writes_;
};

}  // namespace emu
