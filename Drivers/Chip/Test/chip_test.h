// What a host test of the register-level driver controls: the step taken at every wait of the
// driver (it stands for time passing and the hardware answering), and the trap that ends a run
// stuck in the fatal-error loop.
#pragma once

#include <functional>

namespace chip_test {

// Thrown by a wait step taken with interrupts masked: nothing but a reset could end that spin
// on the chip (the firmware's fatal-error trap).
struct Halted {};

// Runs `step` at every wait step of the driver; an empty one does nothing.
void SetWaitStep(std::function<void()> step);

// Interrupts unmasked again, as after a reset.
void ResetInterruptMask();

}  // namespace chip_test
