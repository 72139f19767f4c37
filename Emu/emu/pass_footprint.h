// What one pass of the main loop depended on: the bytes of RAM it read or wrote (as they were
// before its first access), the peripheral registers it read and the writes that changed nothing.
// A pass that changed nothing, started again later from the same registers, runs the same
// instructions and again changes nothing as long as all of these still hold.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace emu {

class PassFootprint {
 public:
  struct Byte {
    uint32_t offset;  // into RAM
    uint8_t value;
  };
  struct Access {
    uint32_t address;
    unsigned size;
    uint32_t value;
  };

  explicit PassFootprint(size_t ram_size) : stamps_(ram_size, 0) {}

  // A new pass starts. Bytes of RAM in [kept_from, kept_to) hold what passes keep (the static
  // data and the stack in use): every access there counts. Elsewhere (below the stack pointer)
  // only what the pass reads before it writes it.
  void start(uint32_t static_end, uint32_t stack_from);
  // The core is about to read or write `size` bytes at `offset` of `ram`.
  void ram_access(std::span<const uint8_t> ram, uint32_t offset, unsigned size, bool write);
  void peripheral_read(uint32_t address, unsigned size, uint32_t value) {
    reads_.push_back({address, size, value});
  }
  void quiet_write(uint32_t address, unsigned size, uint32_t value) {
    quiet_writes_.push_back({address, size, value});
  }

  std::span<const Byte> bytes() const { return bytes_; }
  std::span<const Access> reads() const { return reads_; }
  std::span<const Access> quiet_writes() const { return quiet_writes_; }
  // Whether every byte still holds the value the pass found.
  bool ram_matches(std::span<const uint8_t> ram) const;

 private:
  std::vector<uint32_t> stamps_;  // the pass in which each byte was first met
  uint32_t pass_ = 0;
  uint32_t static_end_ = 0;
  uint32_t stack_from_ = 0;
  std::vector<Byte> bytes_;
  std::vector<Access> reads_;
  std::vector<Access> quiet_writes_;
};

}  // namespace emu
