/*
 * Times a sequence of conversions as alternating steps, end of sampling and end of conversion, two
 * per conversion. The settings are turned into a table of step offsets, and schedule() adds the
 * current step's offset to conversion_start_ to give next_event_. Whatever changes the clock
 * period, a sampling code or a rank's selection has to rebuild that table before anything is
 * scheduled from it.
 */
#include "sim/adc.h"

namespace sim {
namespace {

// Sampling times of the SMPx codes, in half ADC clocks.
constexpr int64_t kSamplingHalfClocks[8] = {3, 7, 15, 25, 39, 79, 159, 321};
// Successive approximation of a 12-bit result, in half ADC clocks.
constexpr int64_t kConversionHalfClocks = 25;

}  // namespace

void Adc::reset() {
  *this = Adc{};
  update_step_offsets();
}

void Adc::configure(Cycles adc_clock_period, uint32_t common_sampling_1, uint32_t common_sampling_2,
                    int conversions) {
  if (!clocked_) {
    return;
  }
  clock_period_ = adc_clock_period;
  sampling_code_ = {common_sampling_1 & 0x7U, common_sampling_2 & 0x7U};
  conversions_ = conversions;
  update_step_offsets();
}

void Adc::rescale_clock(Instant now, int64_t old_hz, int64_t new_hz) {
  clock_period_ = clock_period_ * old_hz / new_hz;
  update_step_offsets();
  if (converting()) {
    // Time already spent is restated at the new speed, so the sequence keeps its progress: 64
    // elapsed cycles at 16 MHz become 16 at 64 MHz.
    conversion_start_ = now - (now - conversion_start_) * old_hz / new_hz;
    schedule();
  }
}

void Adc::set_rank(int rank, int channel, int common_selection) {
  if (!clocked_ || rank < 1 || rank > 8) {
    return;
  }
  rank_channel_[static_cast<size_t>(rank - 1)] = channel;
  rank_selection_[static_cast<size_t>(rank - 1)] = common_selection & 1;
  update_step_offsets();
}

void Adc::update_step_offsets() {
  for (size_t rank = 0; rank < rank_channel_.size(); ++rank) {
    step_offset_[2 * rank] = sampling(static_cast<int>(rank));
    step_offset_[2 * rank + 1] = conversion(static_cast<int>(rank));
  }
}

Cycles Adc::sampling(int rank) const {
  const auto code = sampling_code_[static_cast<size_t>(rank_selection_[static_cast<size_t>(rank)])];
  // Halved last, so that half clocks survive: a period of 4 cycles and code 0 give 4 * 3 / 2 = 6.
  return clock_period_ * kSamplingHalfClocks[code] / 2;
}

Cycles Adc::conversion(int rank) const {
  const auto code = sampling_code_[static_cast<size_t>(rank_selection_[static_cast<size_t>(rank)])];
  // Includes the sampling time, because both offsets of a rank count from conversion_start_:
  // period 4 and code 0 give 4 * (3 + 25) / 2 = 56.
  return clock_period_ * (kSamplingHalfClocks[code] + kConversionHalfClocks) / 2;
}

void Adc::save_state(StateWriter& out) const {
  out.put(clocked_);
  out.put(enabled_);
  out.put(clock_period_);
  out.put(sampling_code_);
  out.put(conversions_);
  out.put(rank_channel_);
  out.put(rank_selection_);
  // The step offsets are not written, as they follow from the period, codes and selections that
  // are.
  out.put(converting() ? conversion_start_ : kNever);  // only a running sequence keeps time
  out.put(steps_);
  out.put(step_);
  out.put(sample_);
  out.put(next_event_);
}

bool Adc::start(Instant now) {
  if (converting()) {
    return false;
  }
  if (!enabled_ || conversions_ <= 0) {
    return true;  // started, but a disabled converter produces nothing
  }
  conversion_start_ = now;
  steps_ = 2 * conversions_;
  step_ = 0;
  schedule();
  return true;
}

void Adc::schedule() {
  if (!converting()) {
    next_event_ = kNever;
    return;
  }
  next_event_ = conversion_start_ + step_offset_[static_cast<size_t>(step_)];
}

}  // namespace sim
