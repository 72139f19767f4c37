// Writes the station's signals as a Value Change Dump that GTKWave opens: both square waves, both
// pilot voltages, relays, the six light colours, buzzer, the serial lines bit by bit and the
// adopted pilot states. Changes are held and written in time order up to a watermark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "sim/observer.h"

namespace evse {

class VcdWriter final : public sim::McuObserver {
 public:
  // `pilot_voltage(gun)` gives the pilot voltage now.
  VcdWriter(sim::Board& board, const std::string& path, std::function<double(int)> pilot_voltage);
  ~VcdWriter() override;
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // The pilot may change without a pin changing (a vehicle plugged in, a state code adopted).
  void pilot_changed(sim::Instant at);
  void state_adopted(int gun, std::optional<int> state, sim::Instant at);
  void flush(sim::Instant up_to);

  void pin_changed(sim::PinId pin, sim::PinState state, sim::Instant at) override;
  void serial_sent(uint8_t byte, sim::Instant start) override;
  void serial_arriving(uint8_t byte, sim::Instant start) override;
  // A stretch without a change repeats without one; the writer refuses any other.
  // A writer that saw a change within the last seconds (a square wave) refuses at once, which
  // spares the search.
  void repeat_search_started(sim::Instant at) override {
    added_at_search_ = added_;
    recently_changed_ = !held_.empty() || at - last_change_ < sim::cycles(std::chrono::seconds{10});
  }
  bool accepts_time_jump() const override {
    return !recently_changed_ && added_ == added_at_search_;
  }
  void time_jumped(sim::Cycles) override {}

 private:
  struct Change {
    sim::Instant at;
    std::string text;  // the VCD value-change line
  };
  void add(sim::Instant at, std::string text) {
    held_.push_back(Change{at, std::move(text)});
    ++added_;
    last_change_ = std::max(last_change_, at);
  }
  void add_frame(const char* id, uint8_t byte, sim::Instant start, sim::Cycles bit);

  sim::Board& board_;
  std::ofstream out_;
  std::function<double(int)> pilot_voltage_;
  std::vector<Change> held_;
  int64_t written_ns_ = -1;
  uint64_t added_ = 0;
  uint64_t added_at_search_ = 0;
  sim::Instant last_change_{};
  bool recently_changed_ = false;
};

}  // namespace evse
