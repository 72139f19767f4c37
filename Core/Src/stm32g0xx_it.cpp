// Exception and interrupt entries. Each hands its unit to the driver, whose callbacks do the work.
#include "stm32g0xx_it.h"

#include "adc.h"
#include "main.h"
#include "tim.h"
#include "usart.h"

// Faults spin; once the watchdog runs, the missing refresh resets the chip.
extern "C" void NMI_Handler(void) {
  while (true) {
    __NOP();
  }
}

extern "C" void HardFault_Handler(void) {
  while (true) {
    __NOP();
  }
}

extern "C" void SVC_Handler(void) {}

extern "C" void PendSV_Handler(void) {}

// 1 ms tick at priority 3. The tick's own work (idle CP sampling, input debouncing, lights and
// buzzer) comes with the safety inputs, ahead of the tick count.
extern "C" void SysTick_Handler(void) {
  HAL_IncTick();
}

// No clock interrupt source is enabled.
extern "C" void RCC_IRQHandler(void) {}

// Serial transmit channel; never started, since all sending is blocking.
extern "C" void DMA1_Channel1_IRQHandler(void) {
  HAL_DMA_IRQHandler(&hdma_usart1_tx);
}

// Shared vector: a completed conversion is served before a received byte.
extern "C" void DMA1_Channel2_3_IRQHandler(void) {
  HAL_DMA_IRQHandler(&hdma_adc1);
  HAL_DMA_IRQHandler(&hdma_usart1_rx);
}

extern "C" void ADC1_IRQHandler(void) {
  HAL_ADC_IRQHandler(&hadc1);
}

// CP timer; the start of the sampling delay joins here with the sampling chain.
extern "C" void TIM3_IRQHandler(void) {
  HAL_TIM_IRQHandler(&htim3);
}

extern "C" void TIM6_IRQHandler(void) {
  HAL_TIM_IRQHandler(&htim6);
}

// Sampling delay; the sampling step and the timer stop join here with the sampling chain.
extern "C" void TIM7_IRQHandler(void) {
  HAL_TIM_IRQHandler(&htim7);
}

// Receive errors end the reception; flushing and re-arming it come with the frame receiver.
extern "C" void USART1_IRQHandler(void) {
  HAL_UART_IRQHandler(&huart1);
}
