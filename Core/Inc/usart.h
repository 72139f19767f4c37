// Serial port USART1 (RFID reader and service terminal) and its DMA channels.
#pragma once

#include "stm32g0xx_hal.h"

extern UART_HandleTypeDef huart1;
extern DMA_HandleTypeDef hdma_usart1_rx;
extern DMA_HandleTypeDef hdma_usart1_tx;

void MX_USART1_UART_Init(void);
