// Core services: driver start-up, millisecond time base, interrupt controller.
#pragma once

#include "stm32g070xx.h"

#define TICK_INT_PRIORITY 3U

extern "C" {
// Core clock in Hz; the clock set-up keeps it current and the tick is derived from it.
extern uint32_t SystemCoreClock;

HAL_StatusTypeDef HAL_Init(void);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
// Waits at least Delay milliseconds: spins Delay + 1 ticks.
void HAL_Delay(uint32_t Delay);
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);

// Set-up hook, defined by the firmware.
void HAL_MspInit(void);
}
