// Core services of the driver API on the chip: start-up, millisecond tick, delay and the
// interrupt controller.
#include "chip_driver.h"

namespace {

constexpr uint32_t kFlashAcrPrefetch = 1U << 8;

constexpr uint32_t kSysTickEnable = 1U << 0;
constexpr uint32_t kSysTickInterrupt = 1U << 1;
constexpr uint32_t kSysTickCoreClock = 1U << 2;
constexpr uint32_t kSysTickMaxReload = 0x00FFFFFFU;

// The chip implements the top two bits of each priority byte.
constexpr uint32_t kPriorityBits = 2;
constexpr uint32_t kLowestPriority = (1U << kPriorityBits) - 1U;

// Milliseconds since HAL_Init, counted by the tick interrupt.
volatile uint32_t tick_count = 0;

// Puts `priority` into byte `slot` (0-3) of a priority word. The words take word access only.
void SetPriorityByte(volatile uint32_t& word, uint32_t slot, uint32_t priority) {
  const uint32_t shift = 8U * slot;
  const uint32_t value = (priority << (8U - kPriorityBits)) & 0xFFU;
  word = (word & ~(0xFFU << shift)) | (value << shift);
}

}  // namespace

namespace chip {

bool WaitForBits(const volatile uint32_t& reg, uint32_t mask, uint32_t value, uint32_t timeout_ms) {
  return WaitForBitsSince(reg, mask, value, HAL_GetTick(), timeout_ms);
}

bool WaitForBitsSince(const volatile uint32_t& reg, uint32_t mask, uint32_t value, uint32_t start,
                      uint32_t timeout_ms) {
  while ((reg & mask) != value) {
    if (HAL_GetTick() - start > timeout_ms) {
      return (reg & mask) == value;  // a last look: the wait may have been pre-empted that long
    }
    __NOP();
  }
  return true;
}

bool PollForBits(const volatile uint32_t& reg, uint32_t mask, uint32_t value, uint32_t polls) {
  for (uint32_t i = 0; i < polls; ++i) {
    if ((reg & mask) == value) {
      return true;
    }
    __NOP();
  }
  return (reg & mask) == value;
}

HAL_StatusTypeDef InitTick(uint32_t priority) {
  const uint32_t reload = SystemCoreClock / 1000U;
  if (reload == 0U || reload - 1U > kSysTickMaxReload || priority > kLowestPriority) {
    return HAL_ERROR;
  }
  SysTick->CTRL = 0;
  SysTick->LOAD = reload - 1U;
  HAL_NVIC_SetPriority(SysTick_IRQn, priority, 0);
  SysTick->VAL = 0;
  SysTick->CTRL = kSysTickCoreClock | kSysTickInterrupt | kSysTickEnable;
  return HAL_OK;
}

}  // namespace chip

extern "C" {

HAL_StatusTypeDef HAL_Init(void) {
  // The instruction cache is on from reset; prefetch is switched on here.
  FLASH->ACR = FLASH->ACR | kFlashAcrPrefetch;
  if (chip::InitTick(TICK_INT_PRIORITY) != HAL_OK) {
    return HAL_ERROR;
  }
  HAL_MspInit();
  return HAL_OK;
}

void HAL_IncTick(void) {
  tick_count = tick_count + 1U;
}

uint32_t HAL_GetTick(void) {
  return tick_count;
}

void HAL_Delay(uint32_t Delay) {
  const uint32_t start = HAL_GetTick();
  // One tick more than asked: the first tick may come at once.
  const uint32_t wait = Delay < HAL_MAX_DELAY ? Delay + 1U : Delay;
  while (HAL_GetTick() - start < wait) {
    __NOP();
  }
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t /*SubPriority*/) {
  const int irq = IRQn;
  if (irq >= 0) {
    const auto n = static_cast<uint32_t>(irq);
    SetPriorityByte(NVIC->IPR[n / 4U], n % 4U, PreemptPriority);
    return;
  }
  // System exceptions 11 to 15 (SVCall, PendSV, SysTick) have settable priorities.
  const auto exception = static_cast<uint32_t>(irq + 16);
  if (exception >= 8U) {
    SetPriorityByte(SCB->SHPR[exception / 4U - 2U], exception % 4U, PreemptPriority);
  }
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  const int irq = IRQn;
  if (irq >= 0) {
    NVIC->ISER = 1U << static_cast<uint32_t>(irq);
  }
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  const int irq = IRQn;
  if (irq >= 0) {
    NVIC->ICER = 1U << static_cast<uint32_t>(irq);
    // Callers use this as a guard: no interrupt of that source may be taken after it returns.
    __DSB();
    __ISB();
  }
}

}  // extern "C"
