// Default set-up hooks and callbacks: each does nothing unless the firmware defines its own.
#include "stm32g0xx_hal.h"

extern "C" {

__attribute__((weak)) void HAL_MspInit(void) {}
__attribute__((weak)) void HAL_ADC_MspInit(ADC_HandleTypeDef*) {}
__attribute__((weak)) void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_RxCpltCallback(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_ErrorCallback(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_RCC_CSSCallback(void) {}

}  // extern "C"
