// The converter: a software-started sequence of regular conversions, each sampled at the end of
// its sampling window and handed to DMA when it completes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/clock.h"
#include "sim/state_writer.h"

namespace sim {

class Adc {
 public:
  // The analog level on a converter channel at an instant, in counts of 12 bits.
  using AnalogInput = std::function<uint16_t(int channel, Instant at)>;

  void reset();
  void set_clock(bool on) { clocked_ = on; }
  void configure(Cycles adc_clock_period, uint32_t common_sampling_1, uint32_t common_sampling_2,
                 int conversions);
  void set_rank(int rank, int channel, int common_selection);
  // Its bus clock moves from `old_hz` to `new_hz`: a running conversion goes on at the new rate.
  void rescale_clock(Instant now, int64_t old_hz, int64_t new_hz);
  void enable() { enabled_ = clocked_; }
  bool enabled() const { return enabled_; }

  bool converting() const { return step_ < steps_; }
  // Starts the sequence; false if a conversion is still running.
  bool start(Instant now);
  Instant next_event() const { return next_event_; }
  // For the steady-state skip: the converter's state, instants relative to now; a jump in time.
  void save_state(StateWriter& out) const;
  void shift_time(Cycles by) {
    if (converting()) {
      conversion_start_ += by;
      next_event_ += by;
    }
  }
  // `input(channel, at)` gives the level sampled, `sink(value)` takes each result. A template, so
  // that the converter's every step calls them directly.
  template <class Input, class Sink>
  void advance(Instant now, Input&& input, Sink&& sink) {
    while (converting() && next_event_ <= now) {
      const int rank = step_ / 2;
      if (step_ % 2 == 0) {
        sample_ = input(rank_channel_[static_cast<size_t>(rank)], next_event_);
      } else {
        sink(sample_ & 0x0FFFU);
        conversion_start_ = next_event_;
      }
      ++step_;
      schedule();
    }
  }

 private:
  Cycles sampling(int rank) const;
  Cycles conversion(int rank) const;
  // Each step's instant after its conversion's start, worked out whenever the settings change:
  // the converter schedules a step at every event.
  void update_step_offsets();
  void schedule();

  bool clocked_ = false;
  bool enabled_ = false;
  Cycles clock_period_{2};
  std::array<uint32_t, 2> sampling_code_{};
  int conversions_ = 0;
  std::array<int, 8> rank_channel_{};
  std::array<int, 8> rank_selection_{};
  std::array<Cycles, 16> step_offset_{};

  // Progress of the running sequence: two steps per conversion, sample then result.
  Instant conversion_start_{};
  int steps_ = 0;
  int step_ = 0;
  uint16_t sample_ = 0;
  Instant next_event_ = kNever;
};

}  // namespace sim
