/*
 * Keeps the exception priorities and pending bits of the simulated interrupt controller.
 */
#include "sim/nvic.h"

namespace sim {

void Nvic::reset() {
  *this = Nvic{};
}

void Nvic::set_priority(int exception, int priority) {
  // Two implemented priority bits: levels 0 to 3.
  priority_[static_cast<size_t>(exception)] = static_cast<uint8_t>(priority & 0x3);
}

void Nvic::acknowledge(int exception) {
  if (exception == kSysTickException) {
    systick_pending_ = false;
  } else if (exception >= kFirstDeviceException) {
    // Only the software-pended bit goes; the line a device drives is not touched here.
    soft_pending_ &= ~(1U << static_cast<unsigned>(exception - kFirstDeviceException));
  }
}

}  // namespace sim
