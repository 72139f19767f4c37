#include "simulated_chip.h"

#include <stdexcept>
#include <utility>

namespace sim {
namespace {

std::filesystem::path firmware_path(const std::filesystem::path& firmware) {
  if (!firmware.empty()) {
    return firmware;
  }
  return EVSE_FIRMWARE_PATH;
}

}  // namespace

SimulatedChip::SimulatedChip(McuSettings settings, const std::filesystem::path& firmware,
                             McuObserver& observer)
    : mcu_(std::move(settings), observer),
      image_(FirmwareImage::load(firmware_path(firmware))),
      runner_([this] { firmware_body(); }) {
  mcu_.attach(image_.entry(), &image_);
  // The image is shared by the boards of a process: a new board starts from the load image, not
  // from what an earlier one left.
  image_.restore_load_image();
  mcu_.set_yield([this] { firmware_yield(); });
}

SimulatedChip::~SimulatedChip() {
  pending_ = ResetUnwind::Reason::Shutdown;
  // The runner's destructor lets the firmware thread see the shutdown and end.
}

void SimulatedChip::firmware_yield() {
  runner_.yield();
  if (pending_) {
    const auto reason = *std::exchange(pending_, std::nullopt);
    throw ResetUnwind{reason};
  }
}

void SimulatedChip::firmware_body() {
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

void SimulatedChip::resume() {
  if (runner_.finished()) {
    throw std::logic_error("the board's firmware thread has ended");
  }
  runner_.resume();
}

void SimulatedChip::power_on() {
  if (mcu_.powered()) {
    return;
  }
  mcu_.set_powered(true);
  pending_ = ResetUnwind::Reason::PowerOn;
}

void SimulatedChip::power_off() {
  if (!mcu_.powered()) {
    return;
  }
  mcu_.set_powered(false);
  pending_ = ResetUnwind::Reason::PowerOff;
  // Let the firmware's stack unwind now, so the outputs drop at this instant.
  mcu_.set_deadline(now());
  resume();
}

void SimulatedChip::run_until(Instant t) {
  if (t < now()) {
    throw std::invalid_argument("time cannot go back");
  }
  mcu_.set_deadline(t);
  resume();
}

bool SimulatedChip::run_until(const std::function<bool()>& condition, Cycles timeout) {
  if (condition()) {
    return true;
  }
  mcu_.set_stop_condition(condition);
  run_until(now() + timeout);
  mcu_.clear_stop_condition();
  mcu_.set_deadline(kNever);
  return condition();
}

void SimulatedChip::set_watch(std::function<void()> watch) {
  if (!watch) {
    mcu_.set_watch(nullptr);
    return;
  }
  mcu_.set_watch([watch = std::move(watch)] {
    watch();
    return false;
  });
}

}  // namespace sim
