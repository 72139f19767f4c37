// The RFID reader on the station's serial line: each presented card goes out as one frame.
#pragma once

#include <cstdint>
#include <string_view>

#include "board.h"

namespace sim {

class RfidReader {
 public:
  static constexpr uint8_t kFrameStart = 0x02;
  static constexpr uint8_t kFrameEnd = 0x03;

  explicit RfidReader(Board& board) : board_(board) {}

  // Sends 0x02, the tag's characters (twelve for a real card) and 0x03, after whatever is already
  // on the line.
  void present(std::string_view tag);

 private:
  Board& board_;
};

}  // namespace sim
