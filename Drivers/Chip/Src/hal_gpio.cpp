// GPIO operations of the driver API on the chip.
#include "chip_driver.h"

namespace {

constexpr uint32_t kModeMask = 0x3U;
constexpr uint32_t kModeOutput = 0x1U;
constexpr uint32_t kModeAlternate = 0x2U;
constexpr uint32_t kModeAnalog = 0x3U;
constexpr uint32_t kOpenDrainFlag = 0x10U;

// Replaces the `width`-bit field of pin `pin` in a register holding one field per pin.
void SetPinField(volatile uint32_t& reg, uint32_t pin, uint32_t width, uint32_t value) {
  const uint32_t shift = pin * width;
  const uint32_t mask = ((1U << width) - 1U) << shift;
  reg = (reg & ~mask) | ((value << shift) & mask);
}

// A port without its clock reads as 0 and ignores writes; the tick runs before the ports are
// set up, so its pin accesses wait for the clock rather than touch an unclocked port.
bool Clocked(const GPIO_TypeDef* port) {
  uint32_t enable = 0;  // the port's bit in IOPENR
  if (port == GPIOA) {
    enable = 1U << 0U;
  } else if (port == GPIOB) {
    enable = 1U << 1U;
  } else if (port == GPIOC) {
    enable = 1U << 2U;
  } else if (port == GPIOD) {
    enable = 1U << 3U;
  } else if (port == GPIOF) {
    enable = 1U << 5U;
  }
  return (RCC->IOPENR & enable) != 0U;
}

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
  if (GPIOx == nullptr || GPIO_Init == nullptr) {
    return;
  }
  const uint32_t mode = GPIO_Init->Mode & kModeMask;
  for (uint32_t pin = 0; pin < 16U; ++pin) {
    if ((GPIO_Init->Pin & (1U << pin)) == 0U) {
      continue;
    }
    // Output stage and pull first, then the function, and the mode last, so the pin never drives
    // with half its settings.
    if (mode == kModeOutput || mode == kModeAlternate) {
      SetPinField(GPIOx->OSPEEDR, pin, 2, GPIO_Init->Speed);
      SetPinField(GPIOx->OTYPER, pin, 1, (GPIO_Init->Mode & kOpenDrainFlag) != 0U ? 1U : 0U);
    }
    SetPinField(GPIOx->PUPDR, pin, 2, mode == kModeAnalog ? GPIO_NOPULL : GPIO_Init->Pull);
    if (mode == kModeAlternate) {
      SetPinField(GPIOx->AFR[pin / 8U], pin % 8U, 4, GPIO_Init->Alternate);
    }
    SetPinField(GPIOx->MODER, pin, 2, mode);
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  if (!Clocked(GPIOx)) {
    return GPIO_PIN_RESET;
  }
  return (GPIOx->IDR & GPIO_Pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

// Set and reset registers change only the masked pins, in one write: the main loop and the tick
// share port B.
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  if (!Clocked(GPIOx)) {
    return;
  }
  if (PinState != GPIO_PIN_RESET) {
    GPIOx->BSRR = GPIO_Pin;
  } else {
    GPIOx->BRR = GPIO_Pin;
  }
}

void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  if (!Clocked(GPIOx)) {
    return;
  }
  const uint32_t pins = GPIO_Pin;
  const uint32_t output = GPIOx->ODR;
  GPIOx->BSRR = ((output & pins) << 16U) | (~output & pins);
}

}  // extern "C"
