/*
 * Builds the board around one of two chips, chosen by whether a chip image is given. chip_ owns
 * the chip; simulated_ is a second, non-owning pointer to the same object, left null for the
 * emulated chip, and the accessors for the simulated model test it before use.
 */
#include "board.h"

#include "emulated_chip.h"
#include "simulated_chip.h"

namespace sim {

Board::Board(BoardSettings settings) {
  // Both are registered before the chip exists, so events raised during its construction already
  // reach them; stall_end_ tests chip_ for null first.
  observers_.add(serial_log_);
  observers_.add(stall_end_);
  if (settings.chip_image.empty()) {
    auto chip = std::make_unique<SimulatedChip>(settings.mcu, settings.firmware, observers_);
    simulated_ = chip.get();
    chip_ = std::move(chip);
  } else {
    chip_ = std::make_unique<EmulatedChip>(settings.chip_image, settings.mcu, observers_);
  }
}

Board::~Board() = default;

Mcu& Board::mcu() {
  if (simulated_ == nullptr) {
    throw std::logic_error("the emulated chip has no simulated microcontroller model");
  }
  return simulated_->mcu();
}

const Mcu& Board::mcu() const {
  if (simulated_ == nullptr) {
    throw std::logic_error("the emulated chip has no simulated microcontroller model");
  }
  return simulated_->mcu();
}

FirmwareImage& Board::firmware() {
  if (simulated_ == nullptr) {
    throw std::logic_error("the emulated chip runs an image, not the firmware library");
  }
  return simulated_->firmware();
}

void Board::power_cycle(Cycles off_time) {
  power_off();
  run_until(now() + off_time);
  power_on();
}

void Board::send(std::string_view text) {
  send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string Board::sent_text() const {
  std::string text;
  text.reserve(sent_.size());
  for (const SentByte& b : sent_) {
    text.push_back(static_cast<char>(b.byte));
  }
  return text;
}

}  // namespace sim
