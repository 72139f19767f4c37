#include "sim/raw_memory.h"

#include <cstdint>
#include <cstring>

namespace sim {
namespace {

// Word accesses through volatile pointers keep the compiler from turning the loops back into
// library calls.
[[gnu::no_sanitize_address]] uint64_t load(const std::byte* at) {
  uint64_t word;
  const volatile unsigned char* source = reinterpret_cast<const volatile unsigned char*>(at);
  unsigned char bytes[sizeof word];
  for (size_t i = 0; i < sizeof word; ++i) {
    bytes[i] = source[i];
  }
  __builtin_memcpy(&word, bytes, sizeof word);
  return word;
}

}  // namespace

[[gnu::no_sanitize_address]] void raw_copy(std::byte* destination, const std::byte* source,
                                           size_t size) {
  auto* to = reinterpret_cast<volatile unsigned char*>(destination);
  const auto* from = reinterpret_cast<const volatile unsigned char*>(source);
  for (size_t i = 0; i < size; ++i) {
    to[i] = from[i];
  }
}

[[gnu::no_sanitize_address]] bool raw_equal(const std::byte* a, const std::byte* b, size_t size) {
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    if (load(a + i) != load(b + i)) {
      return false;
    }
  }
  const auto* x = reinterpret_cast<const volatile unsigned char*>(a);
  const auto* y = reinterpret_cast<const volatile unsigned char*>(b);
  for (; i < size; ++i) {
    if (x[i] != y[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace sim
