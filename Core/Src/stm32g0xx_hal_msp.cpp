// Set-up hooks called by the driver's init operations: clocks, pins, DMA channels and interrupts
// of each unit. Every device interrupt runs at priority 0.
#include "adc.h"
#include "main.h"
#include "tim.h"
#include "usart.h"

namespace {
// Alternate function 1 routes TIM3 channels 1/2 to PA6/PA7 and USART1 to PA9/PA10.
constexpr uint32_t kAf1Tim3 = 1U;
constexpr uint32_t kAf1Usart1 = 1U;

void EnableIrq(IRQn_Type IRQn) {
  HAL_NVIC_SetPriority(IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(IRQn);
}

// Byte-wide serial channel; the receive side wraps so that one armed reception takes every byte.
void InitUsartDma(DMA_HandleTypeDef* hdma, DMA_Channel_TypeDef* Channel, uint32_t Request,
                  uint32_t Direction, uint32_t Mode) {
  hdma->Instance = Channel;
  hdma->Init.Request = Request;
  hdma->Init.Direction = Direction;
  hdma->Init.PeriphInc = DMA_PINC_DISABLE;
  hdma->Init.MemInc = DMA_MINC_ENABLE;
  hdma->Init.PeriphDataAlignment = DMA_PDATAALIGN_BYTE;
  hdma->Init.MemDataAlignment = DMA_MDATAALIGN_BYTE;
  hdma->Init.Mode = Mode;
  hdma->Init.Priority = DMA_PRIORITY_LOW;
  if (HAL_DMA_Init(hdma) != HAL_OK) {
    Error_Handler();
  }
}
}  // namespace

extern "C" void HAL_MspInit(void) {
  __HAL_RCC_SYSCFG_CLK_ENABLE();
  __HAL_RCC_PWR_CLK_ENABLE();
  // The vector is enabled, but no clock interrupt source ever is.
  EnableIrq(RCC_IRQn);
}

extern "C" void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc) {
  if (hadc->Instance != ADC1) {
    return;
  }
  GPIO_InitTypeDef GPIO_InitStruct{};
  __HAL_RCC_ADC_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();

  GPIO_InitStruct.Pin = CP1_ADC_Pin | CP2_ADC_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_ANALOG;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);

  // One sequence moves the two 32-bit results into memory and stops.
  hdma_adc1.Instance = DMA1_Channel2;
  hdma_adc1.Init.Request = DMA_REQUEST_ADC1;
  hdma_adc1.Init.Direction = DMA_PERIPH_TO_MEMORY;
  hdma_adc1.Init.PeriphInc = DMA_PINC_DISABLE;
  hdma_adc1.Init.MemInc = DMA_MINC_ENABLE;
  hdma_adc1.Init.PeriphDataAlignment = DMA_PDATAALIGN_WORD;
  hdma_adc1.Init.MemDataAlignment = DMA_MDATAALIGN_WORD;
  hdma_adc1.Init.Mode = DMA_NORMAL;
  hdma_adc1.Init.Priority = DMA_PRIORITY_LOW;
  if (HAL_DMA_Init(&hdma_adc1) != HAL_OK) {
    Error_Handler();
  }
  __HAL_LINKDMA(hadc, DMA_Handle, hdma_adc1);

  EnableIrq(ADC1_IRQn);
}

extern "C" void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim) {
  if (htim->Instance == TIM3) {
    __HAL_RCC_TIM3_CLK_ENABLE();
    EnableIrq(TIM3_IRQn);
  } else if (htim->Instance == TIM6) {
    __HAL_RCC_TIM6_CLK_ENABLE();
    EnableIrq(TIM6_IRQn);
  } else if (htim->Instance == TIM7) {
    __HAL_RCC_TIM7_CLK_ENABLE();
    EnableIrq(TIM7_IRQn);
  }
}

// The pull-ups hold the CP outputs high while their channel is off.
void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim) {
  if (htim->Instance != TIM3) {
    return;
  }
  GPIO_InitTypeDef GPIO_InitStruct{};
  __HAL_RCC_GPIOA_CLK_ENABLE();
  GPIO_InitStruct.Pin = CP1_PWM_Pin | CP2_PWM_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_AF_PP;
  GPIO_InitStruct.Pull = GPIO_PULLUP;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  GPIO_InitStruct.Alternate = kAf1Tim3;
  HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);
}

extern "C" void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
  if (huart->Instance != USART1) {
    return;
  }
  GPIO_InitTypeDef GPIO_InitStruct{};
  RCC_PeriphCLKInitTypeDef PeriphClkInit{};

  // PCLK as kernel clock: 48 MHz gives an exact 9600 baud.
  PeriphClkInit.PeriphClockSelection = RCC_PERIPHCLK_USART1;
  PeriphClkInit.Usart1ClockSelection = RCC_USART1CLKSOURCE_PCLK1;
  if (HAL_RCCEx_PeriphCLKConfig(&PeriphClkInit) != HAL_OK) {
    Error_Handler();
  }
  __HAL_RCC_USART1_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();

  GPIO_InitStruct.Pin = RFID_TX_Pin | RFID_RX_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_AF_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  GPIO_InitStruct.Alternate = kAf1Usart1;
  HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);

  InitUsartDma(&hdma_usart1_rx, DMA1_Channel3, DMA_REQUEST_USART1_RX, DMA_PERIPH_TO_MEMORY,
               DMA_CIRCULAR);
  __HAL_LINKDMA(huart, hdmarx, hdma_usart1_rx);

  // Linked but never started: all sending is blocking.
  InitUsartDma(&hdma_usart1_tx, DMA1_Channel1, DMA_REQUEST_USART1_TX, DMA_MEMORY_TO_PERIPH,
               DMA_NORMAL);
  __HAL_LINKDMA(huart, hdmatx, hdma_usart1_tx);

  EnableIrq(USART1_IRQn);
}
