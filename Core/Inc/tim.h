// Timers: TIM3 drives both control-pilot PWM outputs, TIM6 counts the boot window, TIM7 delays
// each control-pilot sample into the PWM period.
#pragma once

#include "stm32g0xx_hal.h"

extern TIM_HandleTypeDef htim3;
extern TIM_HandleTypeDef htim6;
extern TIM_HandleTypeDef htim7;

void MX_TIM3_Init(void);
void MX_TIM6_Init(void);
void MX_TIM7_Init(void);
// Switches the PWM pins to TIM3; the last step of MX_TIM3_Init.
void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim);
