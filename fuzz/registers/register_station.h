// The firmware on the chip's register-level driver, registers and flash in host memory, without
// timing: start-up to its banner, bytes through the receive callback, main-loop passes. Fast
// ground for fuzzing; the simulated board checks the timing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "stories.h"

namespace fuzz {

class RegisterStation {
 public:
  static constexpr size_t kPageSize = 2048;
  static constexpr size_t kAreaSize = 2 * kPageSize;

  explicit RegisterStation(const FirmwareHooks& firmware) : firmware_(firmware) {}
  RegisterStation(const RegisterStation&) = delete;
  RegisterStation& operator=(const RegisterStation&) = delete;
  ~RegisterStation();

  // Power-on (memory back to the load image, registers to their reset values) with `pages` in the
  // parameter area, erased bytes behind them: its first 2 KB in page 63 (where earlier firmware
  // kept the record), the next 2 KB in page 62; start-up runs until it hands its banner to the
  // transmitter. False if it never got there.
  bool start_up(std::span<const uint8_t> pages);
  // One byte from the line, as the receive DMA and its interrupt hand it over.
  void receive(uint8_t byte);
  // One pass of the main loop.
  void pass();

  // The fatal-error trap was entered (only a watchdog reset would end it on the chip).
  bool halted() const { return halted_; }
  // Everything handed to the transmitter since power-on, and the longest single transmission.
  const std::string& sent() const { return sent_; }
  size_t longest_transmission() const { return longest_transmission_; }
  // Pages 62 and 63, in address order.
  std::array<uint8_t, kAreaSize> parameter_area() const;

 private:
  struct StartUpDone {};

  static void wait_step(void* self);
  void step();
  template <class Segment>
  void run(Segment&& segment);

  FirmwareHooks firmware_;
  bool starting_up_ = false;
  bool halted_ = false;
  std::string sent_;
  size_t longest_transmission_ = 0;
};

}  // namespace fuzz
