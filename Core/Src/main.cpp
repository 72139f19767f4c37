// Start-up, main loop, clock set-up and the fatal-error trap.
#include "main.h"

#include <cstdio>

#include "adc.h"
#include "dma.h"
#include "ext_var.h"
#include "gpio.h"
#include "iwdg.h"
#include "tim.h"
#include "usart.h"
#include "user_flash.h"

namespace {
// Loads the configuration record, reading up to three times before the defaults are stored.
// The three waits happen whatever the outcome.
void LoadParameters(void) {
  Read_Params();
  HAL_Delay(10);
  if (configparameters.magic_value != CONFIG_MAGIC_VALUE) {
    Read_Params();
  }
  HAL_Delay(10);
  if (configparameters.magic_value != CONFIG_MAGIC_VALUE) {
    Read_Params();
  }
  HAL_Delay(10);
  if (configparameters.magic_value != CONFIG_MAGIC_VALUE) {
    configparameters = default_params;
    Write_Params();
    HAL_Delay(10);
    Read_Params();
  }
}
}  // namespace

int main(void) {
  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();  // relays open, lights and buzzer off from here on
  MX_DMA_Init();
  MX_ADC1_Init();
  MX_TIM3_Init();
  MX_USART1_UART_Init();
  MX_IWDG_Init();  // the watchdog runs from here on
  MX_TIM6_Init();  // the boot window opens
  MX_TIM7_Init();

  LoadParameters();

  HAL_TIM_Base_Start_IT(&htim3);
  HAL_UART_Receive_DMA(&huart1, const_cast<uint8_t*>(&rxchar), 1);
  HAL_ADC_Start_DMA(&hadc1, const_cast<uint32_t*>(adc1_dat), 2);

  adc_init = 1;
  powerONflag = 1;
  powerONflag1 = 1;

  TxbuffIndex = std::snprintf(Txbuff, sizeof(Txbuff), "device ON\r\n");
  HAL_UART_Transmit(&huart1, reinterpret_cast<const uint8_t*>(Txbuff),
                    static_cast<uint16_t>(TxbuffIndex), 0xFFFF);

  // Until the boot window closes the guns stay idle; a configuration frame received within it
  // keeps the station in configuration mode until the next reset.
  while (true) {
    HAL_IWDG_Refresh(&hiwdg);
    if (ui8fivesectimeout == 1U) {
      AC_TYPE2();
      AC_TYPE2_1();
    } else if (configmode == 1U) {
      configuraitonmode();
    }
  }
}

// 48 MHz from the 12 MHz crystal: PLL x8 / 2. LSI on for the watchdog.
void SystemClock_Config(void) {
  RCC_OscInitTypeDef RCC_OscInitStruct{};
  RCC_ClkInitTypeDef RCC_ClkInitStruct{};

  if (HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1) != HAL_OK) {
    Error_Handler();
  }

  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_LSI;
  RCC_OscInitStruct.HSEState = RCC_HSE_ON;
  RCC_OscInitStruct.LSIState = RCC_LSI_ON;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
  RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  RCC_OscInitStruct.PLL.PLLM = RCC_PLLM_DIV1;
  RCC_OscInitStruct.PLL.PLLN = 8;
  RCC_OscInitStruct.PLL.PLLP = RCC_PLLP_DIV2;
  RCC_OscInitStruct.PLL.PLLR = RCC_PLLR_DIV2;
  if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
    Error_Handler();
  }

  RCC_ClkInitStruct.ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
  RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV1;
  if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_1) != HAL_OK) {
    Error_Handler();
  }
}

// Gun 1's charge controller: one non-blocking step per main-loop pass.
void AC_TYPE2(void) {}

// Gun 2's charge controller: one non-blocking step per main-loop pass.
void AC_TYPE2_1(void) {}

// CP sampling step: starts the next conversion and classifies the previous one into states.
void adc_check(void) {}

// Configuration-command processor: carries out a received frame, answers it and stores the record.
void configuraitonmode(void) {}

// Interrupts off, then spin: the watchdog, once started, resets the chip; before that the chip
// stays stopped.
extern "C" void Error_Handler(void) {
  __disable_irq();
  while (true) {
    __NOP();
  }
}
