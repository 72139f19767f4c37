// DMA channels with their request multiplexer.
#pragma once

#include "stm32g070xx.h"

// A request number names one input of the multiplexer, so it is a plain value and never ORed with
// the channel settings below.
#define DMA_REQUEST_ADC1 5U
#define DMA_REQUEST_USART1_RX 50U
#define DMA_REQUEST_USART1_TX 51U

// From here to the priorities, each value already sits at its bits in the channel's CCR register
// and the fields do not overlap, so they combine by OR: DMA_MINC_ENABLE with DMA_CIRCULAR gives
// 0xA0.
#define DMA_PERIPH_TO_MEMORY 0x00000000U
#define DMA_MEMORY_TO_PERIPH 0x00000010U

#define DMA_PINC_ENABLE 0x00000040U
#define DMA_PINC_DISABLE 0x00000000U
#define DMA_MINC_ENABLE 0x00000080U
#define DMA_MINC_DISABLE 0x00000000U

#define DMA_PDATAALIGN_BYTE 0x00000000U
#define DMA_PDATAALIGN_HALFWORD 0x00000100U
#define DMA_PDATAALIGN_WORD 0x00000200U
#define DMA_MDATAALIGN_BYTE 0x00000000U
#define DMA_MDATAALIGN_HALFWORD 0x00000400U
#define DMA_MDATAALIGN_WORD 0x00000800U

#define DMA_NORMAL 0x00000000U
#define DMA_CIRCULAR 0x00000020U

#define DMA_PRIORITY_LOW 0x00000000U
#define DMA_PRIORITY_MEDIUM 0x00001000U
#define DMA_PRIORITY_HIGH 0x00002000U
#define DMA_PRIORITY_VERY_HIGH 0x00003000U

enum HAL_DMA_StateTypeDef : uint8_t {
  HAL_DMA_STATE_RESET = 0x00U,
  HAL_DMA_STATE_READY = 0x01U,
  HAL_DMA_STATE_BUSY = 0x02U,
};

struct DMA_InitTypeDef {
  uint32_t Request;
  uint32_t Direction;
  uint32_t PeriphInc;
  uint32_t MemInc;
  uint32_t PeriphDataAlignment;
  uint32_t MemDataAlignment;
  uint32_t Mode;
  uint32_t Priority;
};

struct DMA_HandleTypeDef {
  DMA_Channel_TypeDef* Instance;
  DMA_InitTypeDef Init;
  HAL_LockTypeDef Lock;
  volatile HAL_DMA_StateTypeDef State;
  void* Parent;
  // A callback gets only the DMA handle and finds its peripheral through Parent. HAL_ADC_Start_DMA
  // sets the callbacks before it starts the channel, so that a quick interrupt finds them.
  void (*XferCpltCallback)(DMA_HandleTypeDef* hdma);
  void (*XferHalfCpltCallback)(DMA_HandleTypeDef* hdma);
  void (*XferErrorCallback)(DMA_HandleTypeDef* hdma);
  void (*XferAbortCallback)(DMA_HandleTypeDef* hdma);
  volatile uint32_t ErrorCode;
  // Zero means no channel; HAL_ADC_Start_DMA refuses such a handle.
  uint32_t ChannelIndex;
};

extern "C" {
HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma);
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma);
}
