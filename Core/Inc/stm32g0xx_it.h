// Exception and interrupt entries of the vector table.
#pragma once

extern "C" {
// Reached by a crystal failure as well as a double-bit flash error.
void NMI_Handler(void);
[[noreturn]] void HardFault_Handler(void);
void SVC_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
void RCC_IRQHandler(void);
void DMA1_Channel1_IRQHandler(void);
// One entry serves both ADC results and serial receive.
void DMA1_Channel2_3_IRQHandler(void);
void ADC1_IRQHandler(void);
void TIM3_IRQHandler(void);
void TIM6_IRQHandler(void);
void TIM7_IRQHandler(void);
void USART1_IRQHandler(void);
}
