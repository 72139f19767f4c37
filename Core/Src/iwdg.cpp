// Watchdog set-up: LSI / 4 = 8 kHz, 4096 counts, so 512 ms without a refresh resets the chip.
// Once started it cannot be stopped; the main loop refreshes it on every pass.
#include "iwdg.h"

#include "main.h"

IWDG_HandleTypeDef hiwdg;

void MX_IWDG_Init(void) {
  hiwdg.Instance = IWDG;
  hiwdg.Init.Prescaler = IWDG_PRESCALER_4;
  hiwdg.Init.Window = IWDG_WINDOW_DISABLE;
  hiwdg.Init.Reload = 4095;
  if (HAL_IWDG_Init(&hiwdg) != HAL_OK) {
    Error_Handler();
  }
}
