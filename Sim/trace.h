// A plain-text record of everything observable on the chip's boundary, one line per event, with
// its time in cycles: two runs are the same exactly when their traces are.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sim/observer.h"

namespace sim {

class TraceRecorder final : public McuObserver {
 public:
  const std::vector<std::string>& lines() const { return lines_; }

  void pin_changed(PinId pin, PinState state, Instant at) override {
    static constexpr const char* kStates[] = {"low", "high", "floating"};
    add(at, to_string(pin) + " " + kStates[static_cast<int>(state)]);
  }
  void serial_sent(uint8_t byte, Instant at) override { add(at, "tx " + std::to_string(byte)); }
  void serial_arriving(uint8_t byte, Instant at) override { add(at, "rx " + std::to_string(byte)); }
  void reset(ResetCause cause, Instant at) override {
    add(at, cause == ResetCause::Watchdog ? "watchdog reset" : "power-on reset");
  }
  void powered(bool on, Instant at) override { add(at, on ? "power on" : "power off"); }
  void flash_erased(uint32_t page, Instant at) override {
    add(at, "erase page " + std::to_string(page));
  }
  void flash_programmed(uint32_t address, uint64_t value, Instant at) override {
    char text[64];
    std::snprintf(text, sizeof text, "program %08x %016llx", address,
                  static_cast<unsigned long long>(value));
    add(at, text);
  }

 private:
  void add(Instant at, const std::string& what) {
    lines_.push_back(std::to_string(at.time_since_epoch().count()) + " " + what);
  }
  std::vector<std::string> lines_;
};

}  // namespace sim
