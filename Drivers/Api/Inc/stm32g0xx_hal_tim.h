// Timers: time base with update interrupt, PWM channels with compare interrupts.
#pragma once

#include "stm32g070xx.h"

#define TIM_COUNTERMODE_UP 0x00000000U
#define TIM_CLOCKDIVISION_DIV1 0x00000000U
#define TIM_AUTORELOAD_PRELOAD_DISABLE 0x00000000U
// With preload a new period waits for the next update; without it the period changes in mid-count,
// and a counter already past the new value runs on to its full range first.
#define TIM_AUTORELOAD_PRELOAD_ENABLE 0x00000080U

#define TIM_CLOCKSOURCE_INTERNAL 0x00001000U

#define TIM_TRGO_RESET 0x00000000U
#define TIM_TRGO_UPDATE 0x00000020U
#define TIM_TRGO2_RESET 0x00000000U
#define TIM_MASTERSLAVEMODE_DISABLE 0x00000000U

#define TIM_OCMODE_TIMING 0x00000000U
// Counting up, PWM1 is active while the counter is below the compare value and PWM2 is the
// inverse: Pulse 250 with Period 999 is active for 250 of 1000 counts in PWM1 and for 750 in PWM2.
#define TIM_OCMODE_PWM1 0x00000060U
#define TIM_OCMODE_PWM2 0x00000070U
#define TIM_OCPOLARITY_HIGH 0x00000000U
// Given at channel 1's place in CCER; another channel shifts it by its channel value, so channel 2
// uses 0x2 << 4 = 0x20.
#define TIM_OCPOLARITY_LOW 0x00000002U
#define TIM_OCNPOLARITY_HIGH 0x00000000U
#define TIM_OCFAST_DISABLE 0x00000000U
#define TIM_OCIDLESTATE_RESET 0x00000000U
#define TIM_OCNIDLESTATE_RESET 0x00000000U

// A channel is named by the shift of its enable bit in CCER.
#define TIM_CHANNEL_1 0x00000000U
#define TIM_CHANNEL_2 0x00000004U
// Shifted right by two, a channel value becomes an index from CCR1: 8 >> 2 is 2, which reaches
// CCR3 in __HAL_TIM_SET_COMPARE.
#define TIM_CHANNEL_3 0x00000008U
#define TIM_CHANNEL_4 0x0000000CU

// Compare registers are preloaded: a new value applies from the next update.
#define __HAL_TIM_SET_COMPARE(__HANDLE__, __CHANNEL__, __COMPARE__) \
  (*(&((__HANDLE__)->Instance->CCR1) + ((__CHANNEL__) >> 2U)) = (__COMPARE__))

enum HAL_TIM_StateTypeDef : uint8_t {
  // RESET is zero, so a handle with static storage starts in this state without being set up.
  HAL_TIM_STATE_RESET = 0x00U,
  HAL_TIM_STATE_READY = 0x01U,
  HAL_TIM_STATE_BUSY = 0x02U,
};

enum HAL_TIM_ChannelStateTypeDef : uint8_t {
  HAL_TIM_CHANNEL_STATE_RESET = 0x00U,
  HAL_TIM_CHANNEL_STATE_READY = 0x01U,
  HAL_TIM_CHANNEL_STATE_BUSY = 0x02U,
};

struct TIM_Base_InitTypeDef {
  // Prescaler and Period both count from zero, so the update rate is clock / ((Prescaler + 1) *
  // (Period + 1)): 64 MHz with 63 and 999 gives 1 kHz.
  uint32_t Prescaler;
  uint32_t CounterMode;
  uint32_t Period;
  uint32_t ClockDivision;
  // TIM3, TIM6 and TIM7 have no repetition counter, so the value has no effect on them.
  uint32_t RepetitionCounter;
  uint32_t AutoReloadPreload;
};

struct TIM_OC_InitTypeDef {
  uint32_t OCMode;
  uint32_t Pulse;
  uint32_t OCPolarity;
  uint32_t OCNPolarity;
  uint32_t OCFastMode;
  uint32_t OCIdleState;
  uint32_t OCNIdleState;
};

struct TIM_ClockConfigTypeDef {
  uint32_t ClockSource;
  uint32_t ClockPolarity;
  uint32_t ClockPrescaler;
  uint32_t ClockFilter;
};

struct TIM_MasterConfigTypeDef {
  uint32_t MasterOutputTrigger;
  uint32_t MasterOutputTrigger2;
  uint32_t MasterSlaveMode;
};

struct TIM_HandleTypeDef {
  TIM_TypeDef* Instance;
  TIM_Base_InitTypeDef Init;
  HAL_LockTypeDef Lock;
  volatile HAL_TIM_StateTypeDef State;
  // Kept per channel, apart from State, so that one channel can be started or stopped while
  // another runs.
  volatile HAL_TIM_ChannelStateTypeDef ChannelState[4];
};

extern "C" {
HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim,
                                            TIM_ClockConfigTypeDef* sClockSourceConfig);
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig,
                                            uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_PWM_Start_IT(TIM_HandleTypeDef* htim, uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_PWM_Stop_IT(TIM_HandleTypeDef* htim, uint32_t Channel);
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* sMasterConfig);
void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim);

// Set-up hook and callbacks, defined by the firmware where it needs them.
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim);
void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef* htim);
// One callback serves all timers, so its body must compare htim->Instance to tell, for example,
// TIM6 from TIM7.
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim);
}
