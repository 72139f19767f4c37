// Copies and compares of the firmware's whole writable memory, poisoned guard zones of the
// address sanitizer included: these must bypass its checks and its intercepted memcpy.
#pragma once

#include <cstddef>

namespace sim {

void raw_copy(std::byte* destination, const std::byte* source, size_t size);
bool raw_equal(const std::byte* a, const std::byte* b, size_t size);

}  // namespace sim
