// Copies and compares of the firmware's whole writable memory, address-sanitizer guard zones
// included.
#pragma once

#include <cstddef>

namespace sim {

void raw_copy(std::byte* destination, const std::byte* source, size_t size);
bool raw_equal(const std::byte* a, const std::byte* b, size_t size);

}  // namespace sim
