// Timer set-up and the timers' period callback. All timers count a 48 MHz clock divided by
// prescaler + 1, and update every period + 1 counts.
#include "tim.h"

#include "ext_var.h"
#include "main.h"

TIM_HandleTypeDef htim3;
TIM_HandleTypeDef htim6;
TIM_HandleTypeDef htim7;

namespace {
// Master mode unused: no timer triggers another in hardware.
void ConfigureNoMaster(TIM_HandleTypeDef* htim) {
  TIM_MasterConfigTypeDef sMasterConfig{};
  sMasterConfig.MasterOutputTrigger = TIM_TRGO_RESET;
  sMasterConfig.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
  if (HAL_TIMEx_MasterConfigSynchronization(htim, &sMasterConfig) != HAL_OK) {
    Error_Handler();
  }
}

void ConfigurePwmChannel(uint32_t Channel) {
  TIM_OC_InitTypeDef sConfigOC{};
  sConfigOC.OCMode = TIM_OCMODE_PWM1;
  sConfigOC.Pulse = 50;
  sConfigOC.OCPolarity = TIM_OCPOLARITY_HIGH;
  sConfigOC.OCFastMode = TIM_OCFAST_DISABLE;
  if (HAL_TIM_PWM_ConfigChannel(&htim3, &sConfigOC, Channel) != HAL_OK) {
    Error_Handler();
  }
}
}  // namespace

// Control-pilot PWM: 48 MHz / 471 / 101 = 1009.02 Hz; output high while the count is below the
// compare value. Channel 1 drives gun 1 (PA6), channel 2 gun 2 (PA7).
void MX_TIM3_Init(void) {
  TIM_ClockConfigTypeDef sClockSourceConfig{};

  htim3.Instance = TIM3;
  htim3.Init.Prescaler = 470;
  htim3.Init.CounterMode = TIM_COUNTERMODE_UP;
  htim3.Init.Period = 100;
  htim3.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
  htim3.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
  if (HAL_TIM_Base_Init(&htim3) != HAL_OK) {
    Error_Handler();
  }
  sClockSourceConfig.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
  if (HAL_TIM_ConfigClockSource(&htim3, &sClockSourceConfig) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_TIM_PWM_Init(&htim3) != HAL_OK) {
    Error_Handler();
  }
  ConfigureNoMaster(&htim3);
  ConfigurePwmChannel(TIM_CHANNEL_1);
  ConfigurePwmChannel(TIM_CHANNEL_2);
  HAL_TIM_MspPostInit(&htim3);
}

// Boot window: 48 MHz / 4801 / 1001 = one update every 100.121 ms. Started here; the update flag
// left by the initialisation makes the first interrupt come at once.
void MX_TIM6_Init(void) {
  htim6.Instance = TIM6;
  htim6.Init.Prescaler = 4800;
  htim6.Init.CounterMode = TIM_COUNTERMODE_UP;
  htim6.Init.Period = 1000;
  htim6.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_ENABLE;
  if (HAL_TIM_Base_Init(&htim6) != HAL_OK) {
    Error_Handler();
  }
  ConfigureNoMaster(&htim6);
  HAL_TIM_Base_Start_IT(&htim6);
}

// Sampling delay: 48 MHz / 97 / 101 = 204.10 us from zero. Started after each TIM3 update.
void MX_TIM7_Init(void) {
  htim7.Instance = TIM7;
  htim7.Init.Prescaler = 96;
  htim7.Init.CounterMode = TIM_COUNTERMODE_UP;
  htim7.Init.Period = 100;
  htim7.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
  if (HAL_TIM_Base_Init(&htim7) != HAL_OK) {
    Error_Handler();
  }
  ConfigureNoMaster(&htim7);
}

extern "C" void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim) {
  // Boot window: 6 groups of 11 updates. Counting stops for good once configuration mode is
  // entered, so the window then never closes.
  if (htim->Instance == TIM6) {
    if (ui8fivesectimeout == 0U && configmode != 1U) {
      ++ui8onesectickcnt;
      if (ui8onesectickcnt > 10U) {
        ui8onesectickcnt = 0;
        ++ui8secondcnt;
      }
      if (ui8secondcnt > 5U) {
        ui8secondcnt = 0;
        ui8fivesectimeout = 1;
      }
    }
  }
  if (htim->Instance == TIM3) {
    // Control-pilot PWM period (duty, cut on a stop, sampling start): comes with the PWM control.
  }
}
