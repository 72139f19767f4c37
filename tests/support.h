// Helpers shared by the tests: records of the configuration page, observers that log what the
// tests look at, and time conversions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "board.h"
#include "board_pins.h"
#include "sim/observer.h"

namespace test {

using namespace std::chrono_literals;
using sim::Cycles;
using sim::Instant;

inline constexpr uint32_t kParameterPage = 0x0801F800;

// The 40-byte configuration record as it lies in flash.
struct Record {
  uint8_t rfid_bypass = 1;
  uint8_t gfd_enable = 0;
  std::array<uint16_t, 4> levels{3650, 3150, 2710, 2100};
  std::array<char, 14> gun1_tag{'0', '0', '0', '0', '0', '0', '0',
                                '0', '0', '0', '0', '0', '0', '0'};
  std::array<char, 14> gun2_tag{'0', '0', '0', '0', '0', '0', '0',
                                '0', '0', '0', '0', '0', '0', '0'};
  uint16_t magic = 0xAA66;

  std::array<uint8_t, 40> bytes() const {
    std::array<uint8_t, 40> out{};
    out[0] = rfid_bypass;
    out[1] = gfd_enable;
    for (size_t i = 0; i < 4; ++i) {
      out[2 + 2 * i] = static_cast<uint8_t>(levels[i] & 0xFF);
      out[3 + 2 * i] = static_cast<uint8_t>(levels[i] >> 8);
    }
    std::memcpy(&out[10], gun1_tag.data(), 14);
    std::memcpy(&out[24], gun2_tag.data(), 14);
    out[38] = static_cast<uint8_t>(magic & 0xFF);
    out[39] = static_cast<uint8_t>(magic >> 8);
    return out;
  }
};

// The record the next start-up loads from the parameter area; empty without a valid one.
inline std::vector<uint8_t> page_record(const sim::Board& board) {
  const auto record = board.stored_record();
  return record ? std::vector<uint8_t>(record->begin(), record->end()) : std::vector<uint8_t>{};
}

// Flash activity with its times; consecutive word reads at one instant form one record read.
class FlashLog final : public sim::McuObserver {
 public:
  struct Read {
    Instant at;
    int words;
  };
  std::vector<Read> reads;
  std::vector<Instant> erases;
  std::vector<Instant> programs;
  std::vector<uint32_t> program_addresses;
  // Record writes completed: a slot's magic value is its last double word.
  int records_written = 0;

  void flash_read(uint32_t /*address*/, Instant at) override {
    if (!reads.empty() && reads.back().at == at) {
      ++reads.back().words;
    } else {
      reads.push_back({at, 1});
    }
  }
  void flash_erased(uint32_t /*page*/, Instant at) override { erases.push_back(at); }
  void flash_programmed(uint32_t address, uint64_t /*value*/, Instant at) override {
    programs.push_back(at);
    program_addresses.push_back(address);
    if ((address - sim::ParameterArea::kStart) % sim::ParameterArea::kSlotSize == 32) {
      ++records_written;
    }
  }
};

// Exception entries with their times, by exception number.
class InterruptLog {
 public:
  explicit InterruptLog(sim::Board& board) {
    board.mcu().set_interrupt_hook([this](int exception, Instant at) {
      entries_[static_cast<size_t>(exception)].push_back(at);
    });
  }
  const std::vector<Instant>& of(int exception) const {
    return entries_[static_cast<size_t>(exception)];
  }
  static int irq(IRQn_Type n) { return sim::exception_number(n); }

 private:
  std::array<std::vector<Instant>, sim::kExceptionCount> entries_;
};

inline double ms(Cycles d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
inline double us(Cycles d) {
  return std::chrono::duration<double, std::micro>(d).count();
}
inline double ms(Instant t) {
  return ms(t.time_since_epoch());
}

// A variable of the firmware, on either chip.
template <class T>
T& fw(sim::Board& board, const char* name) {
  return board.variable<T>(name);
}

}  // namespace test
