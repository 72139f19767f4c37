#include "sim/nvic.h"

#include <bit>

namespace sim {

void Nvic::reset() {
  *this = Nvic{};
}

void Nvic::set_priority(int exception, int priority) {
  // Two implemented priority bits: levels 0 to 3.
  priority_[static_cast<size_t>(exception)] = static_cast<uint8_t>(priority & 0x3);
}

std::optional<int> Nvic::highest_pending(int current_priority) const {
  uint32_t pending = (lines_ | soft_pending_) & enabled_;
  std::optional<int> best;
  int best_priority = current_priority;
  // Lower exception number wins a tie, so scan upwards and take only strictly better ones.
  if (systick_pending_ && priority_[kSysTickException] < best_priority) {
    best = kSysTickException;
    best_priority = priority_[kSysTickException];
  }
  while (pending != 0) {
    const int irq = std::countr_zero(pending);
    pending &= pending - 1;
    const int exception = kFirstDeviceException + irq;
    if (priority_[static_cast<size_t>(exception)] < best_priority) {
      best = exception;
      best_priority = priority_[static_cast<size_t>(exception)];
    }
  }
  return best;
}

void Nvic::acknowledge(int exception) {
  if (exception == kSysTickException) {
    systick_pending_ = false;
  } else if (exception >= kFirstDeviceException) {
    soft_pending_ &= ~(1U << static_cast<unsigned>(exception - kFirstDeviceException));
  }
}

}  // namespace sim
