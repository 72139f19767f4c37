#include "sim/raw_memory.h"

#include <cstdint>
#include <cstring>

namespace sim {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EVSE_CLANG_ASAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(EVSE_CLANG_ASAN)
// Under the address sanitizer the firmware's globals sit between poisoned guard zones, which an
// instrumented or intercepted copy would report. These loops are not instrumented, and the
// optimizer is kept from turning them back into (intercepted) library calls.
#if defined(__clang__)
#define EVSE_RAW [[clang::no_sanitize("address"), clang::no_builtin("memcpy", "memcmp", "bcmp")]]
#else
#define EVSE_RAW [[gnu::no_sanitize_address, gnu::optimize("no-tree-loop-distribute-patterns")]]
#endif

namespace {

EVSE_RAW uint64_t load_word(const std::byte* at) {
  uint64_t word;
  __builtin_memcpy(&word, at, sizeof word);  // fixed size: inlined, never a call
  return word;
}

EVSE_RAW void store_word(std::byte* at, uint64_t word) {
  __builtin_memcpy(at, &word, sizeof word);
}

}  // namespace

EVSE_RAW void raw_copy(std::byte* destination, const std::byte* source, size_t size) {
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    store_word(destination + i, load_word(source + i));
  }
  for (; i < size; ++i) {
    destination[i] = source[i];
  }
}

EVSE_RAW bool raw_equal(const std::byte* a, const std::byte* b, size_t size) {
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    if (load_word(a + i) != load_word(b + i)) {
      return false;
    }
  }
  for (; i < size; ++i) {
    if (a[i] != b[i]) {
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
