// USART: blocking transmission, one-byte circular DMA reception, error handling.
#pragma once

#include "stm32g0xx_hal_dma.h"

#define UART_WORDLENGTH_8B 0x00000000U
#define UART_STOPBITS_1 0x00000000U
#define UART_PARITY_NONE 0x00000000U
// Receiver enable is bit 2 and transmitter enable is bit 3 of CR1; TX_RX is both, 0x4 | 0x8 = 0xC.
#define UART_MODE_RX 0x00000004U
#define UART_MODE_TX 0x00000008U
#define UART_MODE_TX_RX 0x0000000CU
#define UART_HWCONTROL_NONE 0x00000000U
#define UART_OVERSAMPLING_16 0x00000000U
#define UART_ONE_BIT_SAMPLE_DISABLE 0x00000000U
#define UART_PRESCALER_DIV1 0x00000000U
#define UART_ADVFEATURE_NO_INIT 0x00000000U
#define UART_TXFIFO_THRESHOLD_1_8 0x00000000U
#define UART_RXFIFO_THRESHOLD_1_8 0x00000000U

#define UART_RXDATA_FLUSH_REQUEST USART_RQR_RXFRQ
#define UART_TXDATA_FLUSH_REQUEST USART_RQR_TXFRQ

// The request register reads as zero on the chip, so this is a plain write there.
#define __HAL_UART_SEND_REQ(__HANDLE__, __REQ__) \
  ((__HANDLE__)->Instance->RQR = (__HANDLE__)->Instance->RQR | static_cast<uint32_t>(__REQ__))
// The do-while makes the two requests one statement, so the macro also works under an if without
// braces. The handle expression is evaluated four times and must have no side effects. The receive
// request discards a byte that has not been read.
#define __HAL_UART_FLUSH_DRREGISTER(__HANDLE__)                   \
  do {                                                            \
    __HAL_UART_SEND_REQ((__HANDLE__), UART_RXDATA_FLUSH_REQUEST); \
    __HAL_UART_SEND_REQ((__HANDLE__), UART_TXDATA_FLUSH_REQUEST); \
  } while (0)

#define UART_FLAG_PE USART_ISR_PE
#define UART_FLAG_FE USART_ISR_FE
#define UART_FLAG_NE USART_ISR_NE
#define UART_FLAG_ORE USART_ISR_ORE
// With several flags ORed together this is true only if all of them are set; to learn whether one
// of them is, test each by itself.
#define __HAL_UART_GET_FLAG(__HANDLE__, __FLAG__)                     \
  (((__HANDLE__)->Instance->ISR & static_cast<uint32_t>(__FLAG__)) == \
   static_cast<uint32_t>(__FLAG__))

// Bits for ErrorCode, numbered differently from the status register: a framing error is bit 1 in
// ISR but 0x4 here, and noise is bit 2 there but 0x2 here. ISR bits therefore cannot be copied
// into ErrorCode.
#define HAL_UART_ERROR_NONE 0x00000000U
#define HAL_UART_ERROR_PE 0x00000001U
#define HAL_UART_ERROR_NE 0x00000002U
#define HAL_UART_ERROR_FE 0x00000004U
#define HAL_UART_ERROR_ORE 0x00000008U
#define HAL_UART_ERROR_DMA 0x00000010U

enum HAL_UART_StateTypeDef : uint8_t {
  HAL_UART_STATE_RESET = 0x00U,
  // The busy states are READY with a low bit added, 0x20 | 1 and 0x20 | 2.
  HAL_UART_STATE_READY = 0x20U,
  HAL_UART_STATE_BUSY_TX = 0x21U,
  HAL_UART_STATE_BUSY_RX = 0x22U,
};

struct UART_InitTypeDef {
  // With 16-fold oversampling the divider is the kernel clock over BaudRate: 64 MHz / 115200
  // rounds to 556, which is about 0.08 % slow.
  uint32_t BaudRate;
  uint32_t WordLength;
  uint32_t StopBits;
  uint32_t Parity;
  uint32_t Mode;
  uint32_t HwFlowCtl;
  uint32_t OverSampling;
  uint32_t OneBitSampling;
  uint32_t ClockPrescaler;
};

struct UART_AdvFeatureInitTypeDef {
  uint32_t AdvFeatureInit;
};

struct UART_HandleTypeDef {
  USART_TypeDef* Instance;
  UART_InitTypeDef Init;
  UART_AdvFeatureInitTypeDef AdvancedInit;
  const uint8_t* pTxBuffPtr;
  uint16_t TxXferSize;
  volatile uint16_t TxXferCount;
  uint8_t* pRxBuffPtr;
  uint16_t RxXferSize;
  volatile uint16_t RxXferCount;
  uint32_t FifoMode;
  DMA_HandleTypeDef* hdmatx;
  DMA_HandleTypeDef* hdmarx;
  HAL_LockTypeDef Lock;
  // Transmission and reception have separate states, so a blocking transmit can run while DMA
  // reception stays active.
  volatile HAL_UART_StateTypeDef gState;
  volatile HAL_UART_StateTypeDef RxState;
  volatile uint32_t ErrorCode;
};

extern "C" {
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
HAL_StatusTypeDef HAL_UARTEx_SetTxFifoThreshold(UART_HandleTypeDef* huart, uint32_t Threshold);
HAL_StatusTypeDef HAL_UARTEx_SetRxFifoThreshold(UART_HandleTypeDef* huart, uint32_t Threshold);
HAL_StatusTypeDef HAL_UARTEx_DisableFifoMode(UART_HandleTypeDef* huart);
// Timeout covers the whole buffer and must exceed its time on the line: 100 bytes of 10 bits at
// 115200 baud take about 8.7 ms.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout);
// Returns while the DMA goes on writing to pData, so the buffer must outlive the call and cannot
// be a local of a function that returns. In one-byte circular reception the next byte overwrites
// the last, after about 87 us at 115200 baud, so the callback has to take it at once.
HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size);
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart);

// Set-up hook and callbacks, defined by the firmware where it needs them.
void HAL_UART_MspInit(UART_HandleTypeDef* huart);
void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart);
}
