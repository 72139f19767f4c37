#include "sim/raw_memory.h"

#include <cstdint>
#include <cstring>

namespace sim {

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer the firmware's globals sit between poisoned guard zones that a
// plain copy would report: go byte by byte through volatile pointers, uninstrumented, so the
// compiler cannot turn the loops back into (intercepted) library calls.
[[gnu::no_sanitize_address]] void raw_copy(std::byte* destination, const std::byte* source,
                                           size_t size) {
  auto* to = reinterpret_cast<volatile unsigned char*>(destination);
  const auto* from = reinterpret_cast<const volatile unsigned char*>(source);
  for (size_t i = 0; i < size; ++i) {
    to[i] = from[i];
  }
}

[[gnu::no_sanitize_address]] bool raw_equal(const std::byte* a, const std::byte* b, size_t size) {
  const auto* x = reinterpret_cast<const volatile unsigned char*>(a);
  const auto* y = reinterpret_cast<const volatile unsigned char*>(b);
  for (size_t i = 0; i < size; ++i) {
    if (x[i] != y[i]) {
      return false;
    }
  }
  return true;
}
#else
void raw_copy(std::byte* destination, const std::byte* source, size_t size) {
  std::memcpy(destination, source, size);
}

bool raw_equal(const std::byte* a, const std::byte* b, size_t size) {
  return std::memcmp(a, b, size) == 0;
}
#endif

}  // namespace sim
