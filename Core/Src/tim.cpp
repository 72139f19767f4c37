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

// Compare value of a running control pilot: high for 53 of the 101 counts, 52.48 %.
constexpr uint32_t kPilotCompare = 53;

void StartChannel(uint32_t Channel, volatile uint8_t& running) {
  if (running != 0U) {
    return;
  }
  HAL_NVIC_DisableIRQ(TIM3_IRQn);
  if (running == 0U) {
    HAL_TIM_PWM_Start_IT(&htim3, Channel);  // starts the counter too; its status does not matter
    running = 1;
  }
  HAL_NVIC_EnableIRQ(TIM3_IRQn);
}

// The stopped output rests at its pull-up level; the last channel stopped stops the counter.
void StopChannel(uint32_t Channel, volatile uint8_t& running) {
  if (running != 1U) {
    return;
  }
  HAL_NVIC_DisableIRQ(TIM3_IRQn);
  if (running == 1U) {
    running = 0;
    __HAL_TIM_SET_COMPARE(&htim3, Channel, 0U);
    HAL_TIM_PWM_Stop_IT(&htim3, Channel);
  }
  HAL_NVIC_EnableIRQ(TIM3_IRQn);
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
  // Control-pilot period: a gun under a stop condition loses its square wave within one period;
  // otherwise its duty is set again (53 of 101 counts, from the next period on).
  if (htim->Instance == TIM3) {
    if (Emergency_stop == 1U || GUN1.chargingStop == 1U || GFD_stop == 1U || user1_stop == 1U ||
        cp_fault == 1U) {
      stop_pwm();
    } else {
      __HAL_TIM_SET_COMPARE(&htim3, TIM_CHANNEL_1, kPilotCompare);
    }
    if (Emergency_stop == 1U || GUN2.chargingStop == 1U || GFD_stop == 1U || user2_stop == 1U ||
        cp_fault_1 == 1U) {
      stop_pwm_1();
    } else {
      __HAL_TIM_SET_COMPARE(&htim3, TIM_CHANNEL_2, kPilotCompare);
    }
  }
}

// The main loop starts and stops the square waves while the period handler may stop them too,
// and both change the same timer registers and running flags. The main loop's change is
// therefore made with the timer's interrupt held off; inside the handler holding it off changes
// nothing. A flag that already shows the wanted state needs no guard: only the main loop ever
// sets it, so it cannot be set behind the main loop's back.
void start_pwm(void) {
  StartChannel(TIM_CHANNEL_1, pwm_start_stop);
}

void stop_pwm(void) {
  StopChannel(TIM_CHANNEL_1, pwm_start_stop);
}

void start_pwm_1(void) {
  StartChannel(TIM_CHANNEL_2, pwm_start_stop_1);
}

void stop_pwm_1(void) {
  StopChannel(TIM_CHANNEL_2, pwm_start_stop_1);
}
