// The chip image: the loadable segments of an ELF file, placed in the flash at their load address,
// and its symbols, each read only after its place in the file is checked.
#include "emu/elf_image.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "emu/memory_map.h"
#include "emu/soc.h"

namespace emu {

// Reads the whole file into memory before anything is judged, so parse() works on bytes alone.
// Failures in either step reach the caller as std::runtime_error with the path in front.
ElfImage ElfImage::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error(path.string() + ": cannot open");
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) {
    throw std::runtime_error(path.string() + ": cannot read");
  }
  return parse(std::move(bytes), path.string());
}

// check() runs before the image is handed out, which is why flash() and symbols() can read the ELF
// and program headers without testing their range again.
ElfImage ElfImage::parse(std::vector<uint8_t> bytes, std::string name) {
  ElfImage image(std::move(bytes), std::move(name));
  image.check();
  return image;
}

void ElfImage::refuse(const std::string& why) const {
  throw std::runtime_error(name_ + ": " + why);
}

// Copies rather than casts, because an offset in the file need not be aligned for T. It does no
// range check: the caller must have passed the same bytes through inside() first.
template <typename T>
T ElfImage::at(uint64_t offset) const {
  T value{};
  std::memcpy(&value, bytes_.data() + offset, sizeof value);
  return value;
}

// The order matters: each test clears the bytes that the next one reads, and the empty and gzip
// cases come before the magic number so that they get their own message.
void ElfImage::check() const {
  if (bytes_.empty()) {
    refuse("empty file, not a chip image (ELF)");
  }
  if (bytes_.size() >= 2 && bytes_[0] == 0x1F && bytes_[1] == 0x8B) {
    refuse("gzip-compressed; decompress it first (gunzip)");
  }
  if (bytes_.size() < SELFMAG || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0) {
    refuse("not an ELF file (a chip image is the ELF file the chip build makes)");
  }
  if (!inside(0, sizeof(Elf32_Ehdr))) {
    refuse("truncated ELF file: its header is incomplete");
  }
  const auto header = at<Elf32_Ehdr>(0);
  if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_machine != EM_ARM) {
    refuse("not a 32-bit little-endian ARM ELF file");
  }
  if (header.e_phnum == 0) {
    refuse("no program headers: nothing to load");
  }
  // The entry size must match exactly, since the loops step by sizeof(Elf32_Phdr). Three headers
  // of 32 bytes at offset 52 need a file of at least 148 bytes.
  if (header.e_phentsize != sizeof(Elf32_Phdr) ||
      !inside(header.e_phoff, uint64_t{header.e_phnum} * sizeof(Elf32_Phdr))) {
    refuse("truncated or damaged ELF file: its program headers lie outside it");
  }
  bool loadable = false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const auto ph = at<Elf32_Phdr>(header.e_phoff + uint64_t{i} * sizeof(Elf32_Phdr));
    // A segment with no bytes in the file, such as one of zeroed data, has nothing to place in
    // flash.
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) {
      continue;
    }
    if (!inside(ph.p_offset, ph.p_filesz)) {
      refuse("truncated ELF file: segment " + std::to_string(i) + " ends past the end of the file");
    }
    // The sum is made in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass as
    // below the end.
    if (ph.p_paddr < kFlashBase || uint64_t{ph.p_paddr} + ph.p_filesz > kFlashBase + kFlashSize) {
      refuse("segment " + std::to_string(i) + " lies outside the chip's flash");
    }
    loadable = true;
  }
  if (!loadable) {
    refuse("no loadable bytes");
  }
  // Section headers are optional: a file without them still loads, and symbols() then returns an
  // empty map.
  if (header.e_shnum != 0 &&
      (header.e_shentsize != sizeof(Elf32_Shdr) ||
       !inside(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf32_Shdr)))) {
    refuse("truncated or damaged ELF file: its section headers lie outside it");
  }
}

// Starts from 0xFF, the erased state, so gaps between segments read as unprogrammed. The range is
// tested again because base and size are the caller's, not those check() used. With base
// 0x08000000, a segment at 0x08000100 starts at index 0x100.
std::vector<uint8_t> ElfImage::flash(uint32_t base, uint32_t size) const {
  const auto header = at<Elf32_Ehdr>(0);
  std::vector<uint8_t> flash(size, 0xFF);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const auto ph = at<Elf32_Phdr>(header.e_phoff + uint64_t{i} * sizeof(Elf32_Phdr));
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) {
      continue;
    }
    if (ph.p_paddr < base || uint64_t{ph.p_paddr} + ph.p_filesz > uint64_t{base} + size) {
      refuse("segment " + std::to_string(i) + " lies outside the chip's flash");
    }
    // Loadable bytes live in flash at their load address (initialised data too).
    std::memcpy(flash.data() + (ph.p_paddr - base), bytes_.data() + ph.p_offset, ph.p_filesz);
  }
  return flash;
}

// Collects data objects, and symbols without a type if asked; functions are left out.
std::map<std::string, uint32_t> ElfImage::symbols(bool with_untyped) const {
  const auto header = at<Elf32_Ehdr>(0);
  std::map<std::string, uint32_t> symbols;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const auto section = at<Elf32_Shdr>(header.e_shoff + uint64_t{i} * sizeof(Elf32_Shdr));
    if (section.sh_type != SHT_SYMTAB) {
      continue;
    }
    // check() covered the section headers but not what they point to, so the link and the table's
    // range are tested here before use.
    if (section.sh_link >= header.e_shnum || !inside(section.sh_offset, section.sh_size)) {
      refuse("damaged ELF file: a symbol table lies outside it");
    }
    const auto strings =
        at<Elf32_Shdr>(header.e_shoff + uint64_t{section.sh_link} * sizeof(Elf32_Shdr));
    if (!inside(strings.sh_offset, strings.sh_size)) {
      refuse("damaged ELF file: the symbols' names lie outside it");
    }
    const uint64_t end = uint64_t{section.sh_offset} + section.sh_size;
    // A trailing part of an entry is ignored: with 16-byte entries, a 40-byte table yields two.
    for (uint64_t s = section.sh_offset; s + sizeof(Elf32_Sym) <= end; s += sizeof(Elf32_Sym)) {
      const auto symbol = at<Elf32_Sym>(s);
      const unsigned type = ELF32_ST_TYPE(symbol.st_info);
      if (!(type == STT_OBJECT || (with_untyped && type == STT_NOTYPE)) || symbol.st_name == 0) {
        continue;
      }
      if (symbol.st_name >= strings.sh_size) {
        refuse("damaged ELF file: a symbol's name lies outside its table");
      }
      const auto* first = reinterpret_cast<const char*>(bytes_.data() + strings.sh_offset);
      // The search stops at the table's end. In a 10-byte table, a name at 6 with no terminator
      // gives length 4, and 6 + 4 == 10 marks it as unterminated.
      const size_t length = strnlen(first + symbol.st_name, strings.sh_size - symbol.st_name);
      if (symbol.st_name + length == strings.sh_size) {
        refuse("damaged ELF file: a symbol's name runs past its table");
      }
      // emplace keeps the first value when a name occurs twice.
      symbols.emplace(std::string(first + symbol.st_name, length), symbol.st_value);
    }
  }
  return symbols;
}

std::vector<uint8_t> Soc::flash_from_elf(const std::filesystem::path& elf) {
  return ElfImage::load(elf).flash(kFlashBase, kFlashSize);
}

}  // namespace emu
