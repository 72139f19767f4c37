// DMA controller set-up. Runs before the ADC and serial set-up, whose hooks configure channels.
#include "dma.h"

#include "stm32g0xx_hal.h"

void MX_DMA_Init(void) {
  __HAL_RCC_DMA1_CLK_ENABLE();

  // Channel 1: serial transmit. Channels 2 and 3: ADC results and serial receive.
  HAL_NVIC_SetPriority(DMA1_Channel1_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(DMA1_Channel1_IRQn);
  HAL_NVIC_SetPriority(DMA1_Channel2_3_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(DMA1_Channel2_3_IRQn);
}
