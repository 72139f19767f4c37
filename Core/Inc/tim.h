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

// Control-pilot square wave of gun 1 (TIM3 channel 1) and gun 2 (channel 2). Each start and stop
// is harmless when repeated and keeps the gun's running flag.
void start_pwm(void);
void stop_pwm(void);
void start_pwm_1(void);
void stop_pwm_1(void);
