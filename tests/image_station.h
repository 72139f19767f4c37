// A station whose chip is the emulated one running the shipped image (EVSE_CHIP_IMAGE, from the
// chip build), and that chip.
#pragma once

#include "emulated_chip.h"
#include "station.h"

namespace test {

inline sim::StationSettings image_station_settings() {
  sim::StationSettings s;
  s.board.chip_image = EVSE_CHIP_IMAGE;
  return s;
}

inline sim::EmulatedChip& emulated_chip(sim::Board& board) {
  return dynamic_cast<sim::EmulatedChip&>(board.chip());
}

}  // namespace test
