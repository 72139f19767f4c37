#include "serial_line_decoder.h"

#include <algorithm>

namespace evse {

void SerialLineDecoder::add(uint8_t byte, sim::Instant start, sim::Cycles bit_time) {
  bool level = edges_.empty() || edges_.back().high;
  // Start bit, data bits from the lowest, stop bit.
  for (int bit = 0; bit < 10; ++bit) {
    const bool high = bit == 9 || (bit > 0 && ((byte >> (bit - 1)) & 1) != 0);
    if (high != level) {
      edges_.push_back({start + bit_time * bit, high});
      level = high;
    }
  }
}

bool SerialLineDecoder::level_at(sim::Instant t) const {
  const auto after = std::upper_bound(edges_.begin(), edges_.end(), t,
                                      [](sim::Instant at, const Edge& e) { return at < e.at; });
  return after == edges_.begin() || std::prev(after)->high;
}

void SerialLineDecoder::drop_edges_before(sim::Instant t) {
  // The last edge before t still gives the level at t.
  while (edges_.size() > 1 && edges_[1].at <= t) {
    edges_.pop_front();
  }
}

std::vector<DecodedByte> SerialLineDecoder::take(sim::Instant now) {
  std::vector<DecodedByte> decoded;
  for (;;) {
    const auto falling = std::find_if(edges_.begin(), edges_.end(), [&](const Edge& e) {
      return !e.high && e.at > listening_from_;
    });
    if (falling == edges_.end()) {
      break;
    }
    const sim::Instant start = falling->at;
    const auto sample = [&](int half_bits) { return start + bit_time_ * half_bits / 2; };
    if (sample(19) > now) {
      break;  // its stop bit is not on the line yet
    }
    if (level_at(sample(1))) {
      listening_from_ = sample(1);  // a glitch, not a start bit
      continue;
    }
    uint8_t value = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (level_at(sample(3 + 2 * bit))) {
        value = static_cast<uint8_t>(value | (1U << bit));
      }
    }
    decoded.push_back({value, !level_at(sample(19)), start});
    listening_from_ = sample(19);
    drop_edges_before(listening_from_);
  }
  return decoded;
}

}  // namespace evse
