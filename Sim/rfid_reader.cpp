/*
 * Wraps a tag in its start and end bytes and hands the board one whole frame.
 */
#include "rfid_reader.h"

#include <vector>

namespace sim {

void RfidReader::present(std::string_view tag) {
  std::vector<uint8_t> frame;
  frame.reserve(tag.size() + 2);
  frame.push_back(kFrameStart);
  frame.insert(frame.end(), tag.begin(), tag.end());
  frame.push_back(kFrameEnd);
  board_.send(frame);
}

}  // namespace sim
