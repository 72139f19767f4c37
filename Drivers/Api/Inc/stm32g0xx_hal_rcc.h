// Clock tree: oscillators, PLL, bus dividers, peripheral clocks and kernel clock selection.
#pragma once

#include "stm32g070xx.h"

#define HSE_VALUE 12000000U
#define HSI_VALUE 16000000U
#define LSI_VALUE 32000U
#define HSE_STARTUP_TIMEOUT 100U

// One bit per oscillator, so that one call can name several: HSE with LSI is 0x9.
#define RCC_OSCILLATORTYPE_NONE 0x00000000U
#define RCC_OSCILLATORTYPE_HSE 0x00000001U
#define RCC_OSCILLATORTYPE_HSI 0x00000002U
#define RCC_OSCILLATORTYPE_LSE 0x00000004U
#define RCC_OSCILLATORTYPE_LSI 0x00000008U

#define RCC_HSE_OFF 0x00000000U
#define RCC_HSE_ON 0x00010000U
// Bypass includes the enable bit: 0x00050000 is HSE_ON (bit 16) plus the bypass bit 18, for an
// external clock signal instead of a crystal.
#define RCC_HSE_BYPASS 0x00050000U
#define RCC_LSI_OFF 0x00000000U
#define RCC_LSI_ON 0x00000001U

// Zero stands for NONE and not for OFF, so a zeroed RCC_PLLInitTypeDef does not ask for the PLL to
// be stopped.
#define RCC_PLL_NONE 0x00000000U
#define RCC_PLL_OFF 0x00000001U
#define RCC_PLL_ON 0x00000002U
#define RCC_PLLSOURCE_NONE 0x00000000U
#define RCC_PLLSOURCE_HSI 0x00000002U
#define RCC_PLLSOURCE_HSE 0x00000003U

// Divider fields hold the register encoding (factor minus one).
#define RCC_PLLM_DIV1 0x00000000U
#define RCC_PLLM_DIV2 0x00000010U
// The factor 2 is encoded as 1 in each field, at bit 4 for M, bit 17 for P and bit 29 for R.
#define RCC_PLLP_DIV2 0x00020000U
#define RCC_PLLR_DIV2 0x20000000U

#define RCC_CLOCKTYPE_SYSCLK 0x00000001U
#define RCC_CLOCKTYPE_HCLK 0x00000002U
#define RCC_CLOCKTYPE_PCLK1 0x00000004U

#define RCC_SYSCLKSOURCE_HSI 0x00000000U
#define RCC_SYSCLKSOURCE_HSE 0x00000001U
#define RCC_SYSCLKSOURCE_PLLCLK 0x00000002U

// These are register codes and not factors. The top bit of a field switches division on, so
// dividing by 2 is code 8 in the AHB field (0x800) and code 4 in the APB field (0x4000).
#define RCC_SYSCLK_DIV1 0x00000000U
#define RCC_SYSCLK_DIV2 0x00000800U
#define RCC_HCLK_DIV1 0x00000000U
#define RCC_HCLK_DIV2 0x00004000U

#define RCC_PERIPHCLK_USART1 0x00000001U
#define RCC_USART1CLKSOURCE_PCLK1 0x00000000U

// The system clock from the PLL is source / M * N / R: HSI at 16 MHz with M = 1, N = 8 and R = 2
// gives 64 MHz.
struct RCC_PLLInitTypeDef {
  uint32_t PLLState;
  uint32_t PLLSource;
  uint32_t PLLM;
  uint32_t PLLN;
  uint32_t PLLP;
  uint32_t PLLR;
};

struct RCC_OscInitTypeDef {
  uint32_t OscillatorType;
  uint32_t HSEState;
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSIDiv;
  uint32_t HSICalibrationValue;
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
};

struct RCC_ClkInitTypeDef {
  uint32_t ClockType;
  uint32_t SYSCLKSource;
  // The divider constants are named after the clock they divide: this field takes RCC_SYSCLK_DIVx,
  // and APB1CLKDivider takes RCC_HCLK_DIVx. Swapping them puts the code into the wrong register
  // field.
  uint32_t AHBCLKDivider;
  uint32_t APB1CLKDivider;
};

struct RCC_PeriphCLKInitTypeDef {
  uint32_t PeriphClockSelection;
  uint32_t Usart1ClockSelection;
};

// Peripheral clock gates. Each names one enable bit of the clock controller.
enum RCC_ClockGate : uint8_t {
  // The values are ordinals, 0 to 12, and not register bits, so HAL_RCC_EnableClock has to map
  // each one to its enable bit.
  RCC_GATE_GPIOA,
  RCC_GATE_GPIOB,
  RCC_GATE_GPIOC,
  RCC_GATE_GPIOD,
  RCC_GATE_GPIOF,
  RCC_GATE_DMA1,
  RCC_GATE_TIM3,
  RCC_GATE_TIM6,
  RCC_GATE_TIM7,
  RCC_GATE_PWR,
  RCC_GATE_SYSCFG,
  RCC_GATE_ADC,
  RCC_GATE_USART1,
};

// A peripheral's gate must be open before its registers are used, since writes to an unclocked
// block are lost.
#define __HAL_RCC_GPIOA_CLK_ENABLE() HAL_RCC_EnableClock(RCC_GATE_GPIOA)
#define __HAL_RCC_GPIOB_CLK_ENABLE() HAL_RCC_EnableClock(RCC_GATE_GPIOB)
#define __HAL_RCC_GPIOC_CLK_ENABLE() HAL_RCC_EnableClock(RCC_GATE_GPIOC)
#define __HAL_RCC_GPIOD_CLK_ENABLE() HAL_RCC_EnableClock(RCC_GATE_GPIOD)
#define __HAL_RCC_GPIOF_CLK_ENABLE() HAL_RCC_EnableClock(RCC_GATE_GPIOF)
#define __HAL_RCC_DMA1_CLK_ENABLE() HAL_RCC_EnableClock(RCC_GATE_DMA1)
#define __HAL_RCC_TIM3_CLK_ENABLE() HAL_RCC_EnableClock(RCC_GATE_TIM3)
#define __HAL_RCC_TIM6_CLK_ENABLE() HAL_RCC_EnableClock(RCC_GATE_TIM6)
#define __HAL_RCC_TIM7_CLK_ENABLE() HAL_RCC_EnableClock(RCC_GATE_TIM7)
#define __HAL_RCC_PWR_CLK_ENABLE() HAL_RCC_EnableClock(RCC_GATE_PWR)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() HAL_RCC_EnableClock(RCC_GATE_SYSCFG)
#define __HAL_RCC_ADC_CLK_ENABLE() HAL_RCC_EnableClock(RCC_GATE_ADC)
#define __HAL_RCC_USART1_CLK_ENABLE() HAL_RCC_EnableClock(RCC_GATE_USART1)

#define PWR_REGULATOR_VOLTAGE_SCALE1 0x00000200U
#define PWR_REGULATOR_VOLTAGE_SCALE2 0x00000400U

extern "C" {
void HAL_RCC_EnableClock(RCC_ClockGate gate);
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
// The chosen source must already run, so HAL_RCC_OscConfig comes first. FLatency must suit the new
// core clock: flash needs its extra wait states before the clock rises and may drop them only
// after it has fallen.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit);
HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling);
// The clock security system: once the crystal runs, its failure switches the system clock to
// HSI16 and raises the NMI. The NMI handler calls HAL_RCC_NMI_IRQHandler, which clears the flag
// that holds the NMI and calls HAL_RCC_CSSCallback.
void HAL_RCC_EnableCSS(void);
void HAL_RCC_NMI_IRQHandler(void);
// Runs inside the NMI, which __disable_irq does not hold off and the tick interrupt cannot
// preempt. HAL_GetTick stands still here, so HAL_Delay would not return.
void HAL_RCC_CSSCallback(void);
}
