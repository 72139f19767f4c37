// ADC: one software-started sequence of regular conversions moved by DMA.
#pragma once

#include "stm32g0xx_hal_dma.h"

// The code sits in the top two bits and does not follow the divisor: 1 means divide by 2, 2 divide
// by 4 and 3 undivided, so a divisor cannot simply be shifted into place.
#define ADC_CLOCK_SYNC_PCLK_DIV1 0xC0000000U
#define ADC_CLOCK_SYNC_PCLK_DIV2 0x40000000U
#define ADC_CLOCK_SYNC_PCLK_DIV4 0x80000000U

#define ADC_RESOLUTION_12B 0x00000000U
#define ADC_RESOLUTION_10B 0x00000008U
#define ADC_RESOLUTION_8B 0x00000010U
#define ADC_RESOLUTION_6B 0x00000018U

#define ADC_DATAALIGN_RIGHT 0x00000000U
#define ADC_DATAALIGN_LEFT 0x00000020U

#define ADC_SCAN_DISABLE 0x00000000U
#define ADC_SCAN_ENABLE 0x00200000U

#define ADC_EOC_SINGLE_CONV 0x00000004U
#define ADC_EOC_SEQ_CONV 0x00000008U

#define ADC_SOFTWARE_START 0x00000000U
#define ADC_EXTERNALTRIGCONVEDGE_NONE 0x00000000U

#define ADC_OVR_DATA_PRESERVED 0x00000000U
#define ADC_OVR_DATA_OVERWRITTEN 0x00001000U

// Sampling times in SMPx encoding.
#define ADC_SAMPLETIME_1CYCLE_5 0x00000000U
#define ADC_SAMPLETIME_3CYCLES_5 0x00000001U
#define ADC_SAMPLETIME_7CYCLES_5 0x00000002U
#define ADC_SAMPLETIME_12CYCLES_5 0x00000003U
#define ADC_SAMPLETIME_19CYCLES_5 0x00000004U
#define ADC_SAMPLETIME_39CYCLES_5 0x00000005U
#define ADC_SAMPLETIME_79CYCLES_5 0x00000006U
// At 12 bits a conversion adds 12.5 ADC clocks to the sampling time, so this setting takes 160.5 +
// 12.5 = 173 clocks per channel.
#define ADC_SAMPLETIME_160CYCLES_5 0x00000007U

#define ADC_TRIGGER_FREQ_HIGH 0x00000000U
#define ADC_TRIGGER_FREQ_LOW 0x20000000U

#define ADC_CHANNEL_0 0U
#define ADC_CHANNEL_1 1U

// A rank is the sequence step, counted from 1.
#define ADC_REGULAR_RANK_1 1U
#define ADC_REGULAR_RANK_2 2U

// These selectors share the values 0 and 1 with the first two sampling-time codes, and all are
// plain integers, so the compiler does not notice a mix-up.
#define ADC_SAMPLINGTIME_COMMON_1 0U
#define ADC_SAMPLINGTIME_COMMON_2 1U

// Reset is the absence of all bits, so compare for equality; a mask test with it is always false.
// A zero-initialised handle starts in this state.
#define HAL_ADC_STATE_RESET 0x00000000U
#define HAL_ADC_STATE_READY 0x00000001U
#define HAL_ADC_STATE_REG_BUSY 0x00000100U

struct ADC_OversamplingTypeDef {
  uint32_t Ratio;
  uint32_t RightBitShift;
  uint32_t TriggeredMode;
};

struct ADC_InitTypeDef {
  uint32_t ClockPrescaler;
  uint32_t Resolution;
  uint32_t DataAlign;
  uint32_t ScanConvMode;
  uint32_t EOCSelection;
  FunctionalState LowPowerAutoWait;
  FunctionalState LowPowerAutoPowerOff;
  FunctionalState ContinuousConvMode;
  uint32_t NbrOfConversion;
  FunctionalState DiscontinuousConvMode;
  uint32_t ExternalTrigConv;
  uint32_t ExternalTrigConvEdge;
  FunctionalState DMAContinuousRequests;
  uint32_t Overrun;
  uint32_t SamplingTimeCommon1;
  uint32_t SamplingTimeCommon2;
  FunctionalState OversamplingMode;
  ADC_OversamplingTypeDef Oversampling;
  uint32_t TriggerFrequencyMode;
};

struct ADC_ChannelConfTypeDef {
  uint32_t Channel;
  uint32_t Rank;
  uint32_t SamplingTime;
};

struct ADC_HandleTypeDef {
  ADC_TypeDef* Instance;
  ADC_InitTypeDef Init;
  // Only a pointer is kept, so the DMA handle must outlive this one.
  DMA_HandleTypeDef* DMA_Handle;
  HAL_LockTypeDef Lock;
  // Volatile because interrupt code may change it while the main flow polls it.
  volatile uint32_t State;
  volatile uint32_t ErrorCode;
};

extern "C" {
HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc);
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* sConfig);
// The DMA goes on writing to pData after the call returns, so the buffer must stay alive until the
// transfer ends or is stopped.
HAL_StatusTypeDef HAL_ADC_Start_DMA(ADC_HandleTypeDef* hadc, uint32_t* pData, uint32_t Length);
void HAL_ADC_IRQHandler(ADC_HandleTypeDef* hadc);

// Set-up hook and completion callbacks, defined by the firmware where it needs them.
void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc);
void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef* hadc);
}
