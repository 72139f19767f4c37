#include "board.h"

#include <utility>

namespace sim {
namespace {

std::filesystem::path firmware_path(const BoardSettings& settings) {
  if (!settings.firmware.empty()) {
    return settings.firmware;
  }
  return EVSE_FIRMWARE_PATH;
}

}  // namespace

Board::Board(BoardSettings settings)
    : mcu_(settings.mcu, observers_),
      image_(FirmwareImage::load(firmware_path(settings))),
      runner_([this] { firmware_body(); }) {
  observers_.add(serial_log_);
  observers_.add(stall_end_);
  mcu_.attach(image_.entry(), &image_);
  // The image is shared by the boards of a process: a new board starts from the load image, not
  // from what an earlier one left.
  image_.restore_load_image();
  mcu_.set_yield([this] { firmware_yield(); });
}

Board::~Board() {
  pending_ = ResetUnwind::Reason::Shutdown;
  // The runner's destructor lets the firmware thread see the shutdown and end.
}

void Board::firmware_yield() {
  runner_.yield();
  if (pending_) {
    const auto reason = *std::exchange(pending_, std::nullopt);
    throw ResetUnwind{reason};
  }
}

void Board::firmware_body() {
  for (;;) {
    if (pending_ == ResetUnwind::Reason::Shutdown) {
      return;
    }
    pending_.reset();
    try {
      if (!mcu_.powered()) {
        mcu_.halt();  // time passes until the harness powers the board
      }
      // As the chip's reset entry does: peripherals to reset state, .data and .bss restored.
      mcu_.reset_chip();
      image_.restore_load_image();
      image_.take_snapshot();
      mcu_.firmware().main();
      mcu_.halt();  // the reset entry loops for ever should main return
    } catch (const ResetUnwind& unwind) {
      if (unwind.reason == ResetUnwind::Reason::Shutdown) {
        return;
      }
      if (!mcu_.powered()) {
        mcu_.reset_chip();  // without power every output lets go
      }
    }
  }
}

void Board::resume() {
  if (runner_.finished()) {
    throw std::logic_error("the board's firmware thread has ended");
  }
  runner_.resume();
}

void Board::power_on() {
  if (mcu_.powered()) {
    return;
  }
  mcu_.set_powered(true);
  pending_ = ResetUnwind::Reason::PowerOn;
}

void Board::power_off() {
  if (!mcu_.powered()) {
    return;
  }
  mcu_.set_powered(false);
  pending_ = ResetUnwind::Reason::PowerOff;
  // Let the firmware's stack unwind now, so the outputs drop at this instant.
  mcu_.set_deadline(now());
  resume();
}

void Board::power_cycle(Cycles off_time) {
  power_off();
  run_until(now() + off_time);
  power_on();
}

void Board::run_until(Instant t) {
  if (t < now()) {
    throw std::invalid_argument("time cannot go back");
  }
  mcu_.set_deadline(t);
  resume();
}

bool Board::run_until(const std::function<bool()>& condition, Cycles timeout) {
  if (condition()) {
    return true;
  }
  mcu_.set_stop_condition(condition);
  run_until(now() + timeout);
  mcu_.clear_stop_condition();
  mcu_.set_deadline(kNever);
  return condition();
}

void Board::send(std::span<const uint8_t> bytes) {
  mcu_.serial_input(bytes, now());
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
