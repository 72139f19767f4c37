// What a serial receiver set to one bit rate reads from a line driven at another: the line's
// levels bit by bit (start bit, eight data bits from the lowest, stop bit), sampled in the middle
// of each bit as the receiver times them from the falling edge of a start bit. At equal rates it
// reads the bytes sent; at others it reads garbled bytes and framing errors, as a real port does.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "sim/clock.h"

namespace evse {

struct DecodedByte {
  uint8_t value;
  bool framing_error;  // the stop bit read low (a break reads as 0 with this set)
  sim::Instant start;  // the start bit's falling edge
};

class SerialLineDecoder {
 public:
  explicit SerialLineDecoder(sim::Cycles receiver_bit_time) : bit_time_(receiver_bit_time) {}

  sim::Cycles receiver_bit_time() const { return bit_time_; }
  // A byte driven onto the line from `start`, `bit_time` per bit. Bytes come in time order and do
  // not overlap; the line is idle (high) between them.
  void add(uint8_t byte, sim::Instant start, sim::Cycles bit_time);
  // The characters whose last sample lies at or before `now`; the line's levels up to `now` must
  // be known, that is, no byte added later may start before `now`.
  std::vector<DecodedByte> take(sim::Instant now);

 private:
  struct Edge {
    sim::Instant at;
    bool high;
  };
  bool level_at(sim::Instant t) const;
  void drop_edges_before(sim::Instant t);

  sim::Cycles bit_time_;
  std::deque<Edge> edges_;  // level changes in time order; high before the first
  sim::Instant listening_from_ = sim::Instant::min();  // it waits for a start bit after this
};

}  // namespace evse
