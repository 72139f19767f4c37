// What a host run of the register-level driver controls: the register reset values, a model of
// what the hardware does on its own while the driver waits, the step taken at every wait of the
// driver (it stands for time passing and the hardware answering), and the trap that ends a run
// stuck in the fatal-error loop.
#pragma once

namespace chip_test {

// Thrown by a wait step taken with interrupts masked: nothing but a reset could end that spin
// on the chip (the firmware's fatal-error trap).
struct Halted {};

// Thrown by the wait step that goes past kWaitStepBudget steps since the last power-on reset: a
// wait that never ends (a spin that should have masked interrupts, a flag that never comes) fails
// its run at once instead of holding it up for ever.
struct WaitedTooLong {};

// Each wait step stands for a millisecond: ten minutes of the chip's time, far beyond the longest
// wait the driver may make (a transmission's 65.5 s time-out).
inline constexpr unsigned long kWaitStepBudget = 600000;

// What the chip's hardware does on its own between two polls of a driver wait: oscillators
// lock, the clock switch completes, converter and serial port acknowledge their enables. Each
// poll also stands for one millisecond.
struct Hardware {
  bool crystal_works = true;
  bool watchdog_takes_settings = true;

  void Step() const;
};

// Registers to the reset values the driver relies on, flash erased, the firmware's driver handles
// zeroed (as the chip's reset entry leaves them), interrupts unmasked, the wait budget renewed.
void PowerOnReset();

// Runs `step(context)` at every wait step of the driver; a null step does nothing. A plain
// function and pointer, so that the state stays trivially copyable: a harness may restore the
// whole writable memory of an image that holds it.
using WaitStep = void (*)(void* context);
void SetWaitStep(WaitStep step, void* context);

// Interrupts unmasked again, as after a reset.
void ResetInterruptMask();

// Wait steps taken since the budget was last renewed (by the power-on reset).
unsigned long WaitSteps();
void RenewWaitBudget();

}  // namespace chip_test
