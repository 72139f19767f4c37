// Writes the station's signals as a Value Change Dump that GTKWave and sigrok (PulseView) open:
// both square waves, both pilot voltages, relays, the six light colours, buzzer, the serial lines
// bit by bit and the adopted pilot states. Changes are held and written in time order up to a
// watermark; a signal's value is written only when it differs from the one written before.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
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
  // The file's stream (for a gate between the writer and the file).
  std::ostream& stream() { return out_; }

  void pin_changed(sim::PinId pin, sim::PinState state, sim::Instant at) override;
  // An unpowered generator gives no pilot.
  void powered(bool /*on*/, sim::Instant at) override { pilot_changed(at); }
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
    std::string id;
    std::string value;  // as the VCD writes it before (a bit) or after (a real) the id
  };
  void add(sim::Instant at, std::string id, std::string value) {
    held_.push_back(Change{at, std::move(id), std::move(value)});
    ++added_;
    last_change_ = std::max(last_change_, at);
  }
  void add_frame(const char* id, uint8_t byte, sim::Instant start, sim::Cycles bit);
  void write_changes(std::vector<Change>::const_iterator begin,
                     std::vector<Change>::const_iterator end);

  sim::Board& board_;
  std::ofstream out_;
  std::function<double(int)> pilot_voltage_;
  std::vector<Change> held_;
  int64_t written_ns_ = -1;
  std::map<std::string, std::string, std::less<>> written_;  // each signal's value in the file
  uint64_t added_ = 0;
  uint64_t added_at_search_ = 0;
  sim::Instant last_change_{};
  bool recently_changed_ = false;
};

}  // namespace evse
