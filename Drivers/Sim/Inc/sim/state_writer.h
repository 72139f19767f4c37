// The state of the simulated chip written out as bytes, every instant relative to the present, so
// that two instants whose futures are the same (but for the shift in time) give the same bytes.
// The steady-state skip compares such records; it never relies on a hash alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "sim/clock.h"

namespace sim {

class StateWriter {
 public:
  explicit StateWriter(Instant now = {}) : now_(now) {}

  template <class T>
  void put(const T& value) {
    static_assert(std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>,
                  "only values whose bytes are their value");
    put_bytes(&value, sizeof value);
  }
  void put(bool value) { put(static_cast<unsigned char>(value)); }
  void put(Cycles value) { put(value.count()); }
  // An instant as its distance from the present; "never" stays never.
  void put(Instant at) { put(at == kNever ? kNeverMark : (at - now_).count()); }
  void put_bytes(const void* data, size_t size) { std::memcpy(extend(size), data, size); }
  // Room for `size` more bytes, for a caller that copies them in its own way.
  std::byte* extend(size_t size) {
    if (size_ + size > bytes_.size()) {
      bytes_.resize(2 * (size_ + size));  // kept between records: no allocation once warm
    }
    size_ += size;
    return bytes_.data() + size_ - size;
  }
  // Starts a new record, relative to `now`.
  void restart(Instant now) {
    now_ = now;
    size_ = 0;
  }

  std::span<const std::byte> bytes() const { return {bytes_.data(), size_}; }
  std::span<std::byte> bytes() { return {bytes_.data(), size_}; }
  Instant now() const { return now_; }

 private:
  static constexpr int64_t kNeverMark = INT64_MIN;
  Instant now_;
  std::vector<std::byte> bytes_;
  size_t size_ = 0;
};

// Whether two records hold the same bytes.
inline bool same_bytes(std::span<const std::byte> a, std::span<const std::byte> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace sim
