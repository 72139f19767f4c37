// The host-test backend: the chip's register blocks and flash in memory, and the intrinsics.
#include "chip_test.h"
#include "stm32g0xx_hal.h"
#include "stm32g0xx_it.h"

// Backs the driver's registers and flash with host memory and makes its wait intrinsic the point
// where a test run moves on. Masking interrupts only sets a flag in the shared core state; the
// next __NOP acts on it.
ChipTestRegisters chip_test_registers;
uint32_t chip_test_flash[FLASH_SIZE / 4U];
bool chip_test_flash_ecc_fault[FLASH_SIZE / 8U];

namespace {

// Constant-initialized and trivially copyable, like the firmware's own state.
struct CoreState {
  bool interrupts_masked = false;
  chip_test::WaitStep wait_step = nullptr;
  void* wait_context = nullptr;
  unsigned long wait_steps = 0;
};

constinit CoreState core;

}  // namespace

namespace chip_test {

void SetWaitStep(WaitStep step, void* context) {
  core.wait_step = step;
  core.wait_context = context;
}

void ResetInterruptMask() {
  core.interrupts_masked = false;
}

unsigned long WaitSteps() {
  return core.wait_steps;
}

void RenewWaitBudget() {
  core.wait_steps = 0;
}

}  // namespace chip_test

extern "C" {

void __disable_irq(void) {
  core.interrupts_masked = true;
}

void __enable_irq(void) {
  core.interrupts_masked = false;
}

void __NOP(void) {
  // Tested before the step is counted, so a masked spin ends at its first wait without running the
  // wait step.
  if (core.interrupts_masked) {
    throw chip_test::Halted{};
  }
  // Step 600000 still runs; step 600001 throws before its callback.
  if (++core.wait_steps > chip_test::kWaitStepBudget) {
    throw chip_test::WaitedTooLong{};
  }
  if (core.wait_step != nullptr) {
    core.wait_step(core.wait_context);
  }
}

void FLASH_MEMORY_READ_CHECK(uint32_t address) {
  // Check bits cover eight bytes: flash offset 0x14 gives 20 / 8 = double word 2.
  const auto double_word = static_cast<uint32_t>((address - FLASH_BASE) / 8U);
  if (double_word < FLASH_SIZE / 8U && chip_test_flash_ecc_fault[double_word]) {
    // Recorded before the handler is entered, replacing any earlier fault address.
    FLASH->ECCR = (FLASH->ECCR & ~FLASH_ECCR_ADDR_ECC) | FLASH_ECCR_ECCD | double_word;
    NMI_Handler();
  }
}

void __DSB(void) {}

void __ISB(void) {}

}  // extern "C"
