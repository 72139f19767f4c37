// Independent watchdog.
#pragma once

#include "stm32g0xx_hal.h"

extern IWDG_HandleTypeDef hiwdg;

// Must run before the main loop, whose first refresh uses hiwdg.
void MX_IWDG_Init(void);
