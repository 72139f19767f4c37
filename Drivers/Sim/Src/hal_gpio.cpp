// GPIO operations of the driver API on the simulated chip.
#include "sim/mcu.h"
#include "stm32g0xx_hal.h"

using sim::Mcu;

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
  Mcu& mcu = Mcu::current();
  mcu.gpio().init(GPIOx, *GPIO_Init, mcu.now());
  mcu.note_change();
  mcu.interrupt_point();
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  Mcu& mcu = Mcu::current_without_effects();
  const bool high = mcu.gpio().read(GPIOx, GPIO_Pin);
  mcu.interrupt_point();
  return high ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  Mcu& mcu = Mcu::current_without_effects();
  const uint32_t before = GPIOx->ODR;
  // The main loop rewrites the relays on every pass: a write that leaves the latch as it is
  // changes nothing (an unclocked port ignores it anyway).
  const uint32_t wanted =
      PinState != GPIO_PIN_RESET ? (before | GPIO_Pin) : (before & ~uint32_t{GPIO_Pin});
  if (wanted != before) {
    mcu.end_trial_before_effect();
    mcu.gpio().write(GPIOx, GPIO_Pin, PinState != GPIO_PIN_RESET, mcu.now());
    if (GPIOx->ODR != before) {
      mcu.note_change();
    }
  }
  mcu.interrupt_point();
}

void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  Mcu& mcu = Mcu::current();
  mcu.gpio().toggle(GPIOx, GPIO_Pin, mcu.now());
  mcu.note_change();
  mcu.interrupt_point();
}

}  // extern "C"
