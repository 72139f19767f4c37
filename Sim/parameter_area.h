// The configuration record's place in flash as the firmware keeps it, read from outside: pages 62
// and 63, each a row of 42 slots of 48 bytes (the 40-byte record, a sequence number, a CRC-32 of
// both). The newest valid slot is the record a start-up loads; a record marked 0xAA66 at the start
// of page 63 with the rest of its slot erased, as earlier firmware left it, is the oldest. Header
// only and free of the simulator, so that the register-level fuzz stories can use it too.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>

namespace sim {

using RecordBytes = std::array<uint8_t, 40>;
using SlotBytes = std::array<uint8_t, 48>;

struct ParameterArea {
  static constexpr uint32_t kPageSize = 2048;
  static constexpr uint32_t kFirstPage = 62;
  static constexpr uint32_t kStart = 0x08000000U + kFirstPage * kPageSize;
  static constexpr uint32_t kLegacyStart = kStart + kPageSize;
  static constexpr uint32_t kSize = 2 * kPageSize;
  static constexpr size_t kSlotSize = 48;
  static constexpr size_t kSlotsPerPage = kPageSize / kSlotSize;

  struct Found {
    RecordBytes record;
    uint32_t address;
    uint32_t sequence;
  };
  // A double word (by address) that fails its error-correction check.
  using Faulty = std::function<bool(uint32_t address)>;

  // The newest valid record in `area` (both pages, page 62 first), if any.
  static std::optional<Found> newest(std::span<const uint8_t> area, const Faulty& faulty = {}) {
    std::optional<Found> best;
    for (uint32_t page = 0; page < 2; ++page) {
      for (uint32_t slot = 0; slot < kSlotsPerPage; ++slot) {
        const uint32_t offset = page * kPageSize + slot * static_cast<uint32_t>(kSlotSize);
        const uint32_t address = kStart + offset;
        const uint8_t* bytes = area.data() + offset;
        bool spoilt = false;
        for (uint32_t dw = 0; dw < kSlotSize && faulty; dw += 8) {
          spoilt = spoilt || faulty(address + dw);
        }
        if (spoilt || bytes[38] != 0x66 || bytes[39] != 0xAA) {
          continue;
        }
        uint32_t sequence = word_at(bytes + 40);
        const uint32_t crc = word_at(bytes + 44);
        if (sequence == kUnwritten && crc == kUnwritten) {
          if (address != kLegacyStart) {
            continue;
          }
          sequence = 0;
        } else if (sequence == kUnwritten || crc != crc32(bytes, 44)) {
          continue;
        }
        if (!best || sequence > best->sequence) {
          Found found{{}, address, sequence};
          std::copy_n(bytes, found.record.size(), found.record.begin());
          best = found;
        }
      }
    }
    return best;
  }

  // A slot as the firmware writes it.
  static SlotBytes slot(const RecordBytes& record, uint32_t sequence) {
    SlotBytes out{};
    std::copy(record.begin(), record.end(), out.begin());
    std::memcpy(out.data() + 40, &sequence, sizeof(sequence));
    const uint32_t crc = crc32(out.data(), 44);
    std::memcpy(out.data() + 44, &crc, sizeof(crc));
    return out;
  }

 private:
  static constexpr uint32_t kUnwritten = 0xFFFFFFFFU;

  static uint32_t crc32(const uint8_t* bytes, size_t size) {
    uint32_t crc = kUnwritten;
    for (size_t i = 0; i < size; ++i) {
      crc ^= bytes[i];
      for (int bit = 0; bit < 8; ++bit) {
        crc = (crc >> 1U) ^ (0xEDB88320U & (0U - (crc & 1U)));
      }
    }
    return ~crc;
  }
  static uint32_t word_at(const uint8_t* bytes) {
    uint32_t word = 0;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
  }
};

}  // namespace sim
