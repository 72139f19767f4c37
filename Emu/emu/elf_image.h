// A chip image as an ELF file for 32-bit ARM, checked whole before any of it is used: every
// header, segment, section and symbol name must lie inside the file, so that a text file, an
// empty, compressed or truncated file is refused with a message that says what it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace emu {

class ElfImage {
 public:
  // Throws std::runtime_error: "<name>: <what is wrong>".
  static ElfImage parse(std::vector<uint8_t> bytes, std::string name);
  static ElfImage load(const std::filesystem::path& path);

  // The loadable bytes at their load addresses in an erased flash of `size` bytes at `base`.
  std::vector<uint8_t> flash(uint32_t base, uint32_t size) const;
  // The symbols by name: data objects, and with `with_untyped` also symbols without a type
  // (those the linker script defines).
  std::map<std::string, uint32_t> symbols(bool with_untyped) const;

 private:
  ElfImage(std::vector<uint8_t> bytes, std::string name)
      : bytes_(std::move(bytes)), name_(std::move(name)) {}
  [[noreturn]] void refuse(const std::string& why) const;
  // Whether [offset, offset + size) lies inside the file.
  bool inside(uint64_t offset, uint64_t size) const { return offset + size <= bytes_.size(); }
  template <typename T>
  T at(uint64_t offset) const;
  void check() const;

  std::vector<uint8_t> bytes_;
  std::string name_;
};

}  // namespace emu
