// Set-up of the plain input and output pins; peripheral pins are set up with their peripheral.
#include "gpio.h"

#include "main.h"

namespace {
constexpr uint16_t kRelayPins = RELAY_GUN1_Pin | RELAY_GUN2_Pin;
constexpr uint16_t kIdleLowPins =
    BUZZER_Pin | LED2_B_Pin | LED2_G_Pin | LED2_R_Pin | LED1_B_Pin | LED1_G_Pin | LED1_R_Pin;
constexpr uint16_t kOutputPins = kRelayPins | kIdleLowPins;
constexpr uint16_t kButtonPins = USER_BUTTON1_Pin | USER_BUTTON2_Pin | USER_BUTTON3_Pin;
static_assert(kOutputPins == 0x3FB);
static_assert(kButtonPins == 0x0B);
}  // namespace

void MX_GPIO_Init(void) {
  GPIO_InitTypeDef GPIO_InitStruct{};

  // Port F carries the crystal; it is clocked but none of its pins is set up here.
  __HAL_RCC_GPIOC_CLK_ENABLE();
  __HAL_RCC_GPIOF_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  __HAL_RCC_GPIOB_CLK_ENABLE();
  __HAL_RCC_GPIOD_CLK_ENABLE();

  // Levels first, so each output starts idle (relays open) the moment it becomes an output.
  HAL_GPIO_WritePin(GPIOB, kRelayPins, GPIO_PIN_SET);
  HAL_GPIO_WritePin(GPIOB, kIdleLowPins, GPIO_PIN_RESET);

  // The board holds every input at a defined level, so none has an internal pull.
  GPIO_InitStruct.Pin = GFD_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_INPUT;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GFD_GPIO_Port, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = kOutputPins;
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = EM_SWITCH_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_INPUT;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(EM_SWITCH_GPIO_Port, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = kButtonPins;
  GPIO_InitStruct.Mode = GPIO_MODE_INPUT;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOD, &GPIO_InitStruct);
}
