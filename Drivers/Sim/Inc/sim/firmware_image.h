// The firmware, built as its own shared object and loaded once per process: its entry points,
// its vector table, and its writable memory, which a reset returns to the load image (as the
// chip's reset entry copies .data and clears .bss) and the idle skip compares between passes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/firmware.h"
#include "sim/mcu.h"

namespace sim {

class FirmwareImage final : public FirmwareMemory {
 public:
  // Loads the image at `path` (once per process; later calls return the same image). Throws
  // std::runtime_error with the loader's message if it cannot be loaded or lacks `main`.
  static FirmwareImage& load(const std::filesystem::path& path);

  const FirmwareEntry& entry() const { return entry_; }
  void restore_load_image();
  // Whether every writable byte holds its value from the load image.
  bool matches_load_image() const;
  bool unchanged_since_snapshot() const override;
  void take_snapshot() override;
  bool save_state(StateWriter& out, bool with_idle_copy) const override;
  void restore_state(std::span<const std::byte> saved) override;
  size_t writable_bytes() const;

  // A global of the firmware, for tests and tools that look inside.
  template <class T>
  T& variable(const std::string& name) const {
    return *static_cast<T*>(symbol(name));
  }
  void* symbol(const std::string& name) const;

 private:
  struct Region {
    std::byte* begin;
    size_t size;
  };
  explicit FirmwareImage(const std::filesystem::path& path);

  void* handle_ = nullptr;
  FirmwareEntry entry_;
  std::vector<Region> writable_;
  std::vector<std::byte> load_image_;
  std::vector<std::byte> snapshot_;
};

}  // namespace sim
