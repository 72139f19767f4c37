/*
 * Records the RAM bytes a pass touches and the value each held at its first access, which
 * ram_matches() later compares with memory. start() opens a pass, then ram_access() and block()
 * fill it. A stamp equal to pass_ marks a byte already seen.
 */
#include "emu/pass_footprint.h"

#include <algorithm>

namespace emu {

void PassFootprint::start(uint32_t static_end, uint32_t stack_from, bool traced) {
  ++pass_;
  if (pass_ == 0) {  // the stamps wrapped: none may look recent
    std::ranges::fill(stamps_, 0U);
    pass_ = 1;
  }
  static_end_ = static_end;
  stack_from_ = stack_from;
  bytes_.clear();
  reads_.clear();
  quiet_writes_.clear();
  traced_ = traced;
  complete_ = true;
  blocks_.clear();
  writes_.clear();
}

// Reduces each stamp to touched in this pass or not, dropping the pass number and older history.
PassFootprint PassFootprint::without_pass_count() const {
  PassFootprint view = *this;
  for (uint32_t& stamp : view.stamps_) {
    stamp = stamp == pass_ ? 1U : 0U;
  }
  view.pass_ = 1;
  return view;
}

// With pass_ 5 and passes 3, stamp 5 becomes 8 while stamp 4 stays, so older stamps age by 3.
void PassFootprint::count_passes(uint32_t passes) {
  const uint32_t running = pass_;
  uint32_t next = running + passes;
  const bool wrapped = next < running || next == 0;
  if (wrapped) {
    next = 1;  // as at a wrap in start(): no earlier pass may look recent
  }
  for (uint32_t& stamp : stamps_) {
    stamp = stamp == running ? next : (wrapped ? 0U : stamp);
  }
  pass_ = next;
}

void PassFootprint::ram_access(std::span<const uint8_t> ram, uint32_t offset, unsigned size,
                               bool write) {
  const auto end = std::min<size_t>(size_t{offset} + size, stamps_.size());
  for (size_t at = offset; at < end; ++at) {
    if (stamps_[at] == pass_) {
      continue;
    }
    stamps_[at] = pass_;
    // Between the bounds, a byte first written is stamped but not recorded, so later reads of it
    // in this pass add nothing.
    const bool kept = at < static_end_ || at >= stack_from_;
    if (kept || !write) {
      bytes_.push_back({static_cast<uint32_t>(at), ram[at]});
    }
  }
}

void PassFootprint::block(const Block& b) {
  constexpr size_t kLongestTrace = 4096;
  if (blocks_.size() < kLongestTrace) {
    blocks_.push_back(b);
    return;
  }
  traced_ = false;  // an incomplete trace would land in the wrong place
  blocks_.clear();
  writes_.clear();
}

bool PassFootprint::ram_matches(std::span<const uint8_t> ram) const {
  return std::ranges::all_of(bytes_, [ram](const Byte& b) { return ram[b.offset] == b.value; });
}

}  // namespace emu
