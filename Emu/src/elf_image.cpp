// The chip image: the loadable segments of an ELF file, placed in the flash at their load address.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "emu/memory_map.h"
#include "emu/soc.h"

namespace emu {

std::vector<uint8_t> Soc::flash_from_elf(const std::filesystem::path& elf) {
  std::ifstream in(elf, std::ios::binary);
  if (!in) {
    throw std::runtime_error(elf.string() + ": cannot open");
  }
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  Elf32_Ehdr header{};
  if (file.size() < sizeof header) {
    throw std::runtime_error(elf.string() + ": not an ELF file");
  }
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS32 ||
      header.e_machine != EM_ARM) {
    throw std::runtime_error(elf.string() + ": not a 32-bit ARM ELF file");
  }
  std::vector<uint8_t> flash(kFlashSize, 0xFF);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf32_Phdr ph{};
    const size_t at = header.e_phoff + size_t{i} * header.e_phentsize;
    if (at + sizeof ph > file.size()) {
      throw std::runtime_error(elf.string() + ": truncated program headers");
    }
    std::memcpy(&ph, file.data() + at, sizeof ph);
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) {
      continue;
    }
    // Loadable bytes live in flash at their load address (initialised data too).
    if (ph.p_paddr < kFlashBase || ph.p_paddr + ph.p_filesz > kFlashBase + kFlashSize ||
        ph.p_offset + ph.p_filesz > file.size()) {
      throw std::runtime_error(elf.string() + ": a segment lies outside the flash");
    }
    std::memcpy(flash.data() + (ph.p_paddr - kFlashBase), file.data() + ph.p_offset, ph.p_filesz);
  }
  return flash;
}

}  // namespace emu
