// Independent watchdog on the LSI.
#pragma once

#include "stm32g070xx.h"

// The code n selects the divider 4 << n, so code 3 divides by 32.
#define IWDG_PRESCALER_4 0x00000000U
#define IWDG_PRESCALER_8 0x00000001U
#define IWDG_PRESCALER_16 0x00000002U
#define IWDG_PRESCALER_32 0x00000003U
#define IWDG_PRESCALER_64 0x00000004U
#define IWDG_PRESCALER_128 0x00000005U
#define IWDG_PRESCALER_256 0x00000006U
// The largest 12-bit count: the down counter is never above it, so no refresh comes too early.
#define IWDG_WINDOW_DISABLE 0x00000FFFU

struct IWDG_InitTypeDef {
  // The time-out is divider * (Reload + 1) / LSI: divider 32 and Reload 999 at 32000 Hz give one
  // second.
  uint32_t Prescaler;
  uint32_t Reload;
  uint32_t Window;
};

struct IWDG_HandleTypeDef {
  IWDG_TypeDef* Instance;
  IWDG_InitTypeDef Init;
};

extern "C" {
HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef* hiwdg);
HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef* hiwdg);
}
