// The host-test backend: the chip's register blocks and flash in memory, and the intrinsics.
#include <utility>

#include "chip_test.h"
#include "stm32g0xx_hal.h"

ChipTestRegisters chip_test_registers;
uint32_t chip_test_flash[FLASH_SIZE / 4U];

namespace {

struct CoreState {
  bool interrupts_masked = false;
  std::function<void()> wait_step;
};

CoreState& Core() {
  static CoreState state;
  return state;
}

}  // namespace

namespace chip_test {

void SetWaitStep(std::function<void()> step) {
  Core().wait_step = std::move(step);
}

void ResetInterruptMask() {
  Core().interrupts_masked = false;
}

}  // namespace chip_test

extern "C" {

void __disable_irq(void) {
  Core().interrupts_masked = true;
}

void __enable_irq(void) {
  Core().interrupts_masked = false;
}

void __NOP(void) {
  if (Core().interrupts_masked) {
    throw chip_test::Halted{};
  }
  if (Core().wait_step) {
    Core().wait_step();
  }
}

void __DSB(void) {}

void __ISB(void) {}

}  // extern "C"
