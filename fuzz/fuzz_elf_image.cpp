// Any bytes as a chip image: the loader either refuses them with a message naming the file, or
// gives a flash of the chip's size and the symbols; it never reads outside the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "emu/elf_image.h"
#include "emu/memory_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  try {
    const auto image = emu::ElfImage::parse(std::move(bytes), "input");
    if (image.flash(emu::kFlashBase, emu::kFlashSize).size() != emu::kFlashSize) {
      std::fputs("the flash is not the chip's size\n", stderr);
      std::abort();
    }
    (void)image.symbols(true);
  } catch (const std::runtime_error& refused) {
    if (std::string_view(refused.what()).rfind("input: ", 0) != 0) {
      std::fputs("a refusal that does not name the file\n", stderr);
      std::abort();
    }
  }
  return 0;
}
