// Converter operations of the driver API on the chip: one software-started sequence of regular
// conversions moved to memory by DMA.
#include "chip_driver.h"

namespace {

// ISR / IER
constexpr uint32_t kReady = 1U << 0;
constexpr uint32_t kEndOfConversion = 1U << 2;
constexpr uint32_t kEndOfSequence = 1U << 3;
constexpr uint32_t kOverrun = 1U << 4;
constexpr uint32_t kChannelConfigReady = 1U << 13;
// CR
constexpr uint32_t kCrEnable = 1U << 0;
constexpr uint32_t kCrStart = 1U << 2;
constexpr uint32_t kCrRegulator = 1U << 28;
// CFGR1
constexpr uint32_t kCfgr1Dma = 1U << 0;
constexpr uint32_t kCfgr1DmaCircular = 1U << 1;
constexpr uint32_t kCfgr1Continuous = 1U << 13;
constexpr uint32_t kCfgr1Wait = 1U << 14;
constexpr uint32_t kCfgr1AutoOff = 1U << 15;
constexpr uint32_t kCfgr1Discontinuous = 1U << 16;
constexpr uint32_t kCfgr1Sequencer = 1U << 21;  // CHSELRMOD: ranks instead of a channel bitmap
constexpr uint32_t kCfgr1ScanBackward = 1U << 2;
constexpr uint32_t kCfgr1Reconfigures = kCfgr1Sequencer | kCfgr1ScanBackward;
constexpr uint32_t kCfgr1Fields =
    0x00201FFCU;  // CHSELRMOD, OVRMOD, EXTEN, EXTSEL, ALIGN, RES, SCANDIR
// CFGR2
constexpr uint32_t kCfgr2ClockMode = 0x3U << 30;
constexpr uint32_t kCfgr2LowFrequencyTrigger = 1U << 29;
// SMPR
constexpr uint32_t kSmpr2Shift = 4;
constexpr uint32_t kSmprSelectShift = 8;

constexpr uint32_t kMaxChannel = 18;
constexpr uint32_t kMaxSequencerChannel = 14;  // 0xF ends a sequence
constexpr uint32_t kMaxRanks = 8;
constexpr uint32_t kSequenceEnd = 0xFU;

// The regulator needs 20 us before the converter may be enabled.
constexpr uint32_t kRegulatorStartupUs = 20;
// Enabling and taking a channel configuration take a few ADC clocks; at the slowest ADC clock
// this many polls are far more than enough.
constexpr uint32_t kHandshakePolls = 10000;

// Waits about `us` microseconds of the core clock: one poll takes at least four cycles.
void SpinMicroseconds(uint32_t us) {
  const uint32_t polls = SystemCoreClock / 1'000'000U * us / 4U + 1U;
  for (uint32_t i = 0; i < polls; ++i) {
    __NOP();
  }
}

uint32_t Bit(FunctionalState state, uint32_t bit) {
  return state == ENABLE ? bit : 0U;
}

bool Converting() {
  return (ADC1->CR & kCrStart) != 0U;
}

// Writes the channel selection and waits until the converter has taken it.
HAL_StatusTypeDef SelectChannels(uint32_t selection) {
  ADC1->ISR = kChannelConfigReady;
  ADC1->CHSELR = selection;
  return chip::WaitStatus(
      chip::PollForBits(ADC1->ISR, kChannelConfigReady, kChannelConfigReady, kHandshakePolls));
}

HAL_StatusTypeDef Enable() {
  if ((ADC1->CR & kCrEnable) != 0U) {
    return HAL_OK;
  }
  ADC1->ISR = kReady;
  ADC1->CR = ADC1->CR | kCrEnable;
  return chip::PollForBits(ADC1->ISR, kReady, kReady, kHandshakePolls) ? HAL_OK : HAL_ERROR;
}

void ConversionComplete(DMA_HandleTypeDef* hdma) {
  auto* hadc = static_cast<ADC_HandleTypeDef*>(hdma->Parent);
  hadc->State = hadc->State & ~HAL_ADC_STATE_REG_BUSY;
  HAL_ADC_ConvCpltCallback(hadc);
}

void ConversionError(DMA_HandleTypeDef* hdma) {
  auto* hadc = static_cast<ADC_HandleTypeDef*>(hdma->Parent);
  hadc->State = hadc->State & ~HAL_ADC_STATE_REG_BUSY;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc) {
  if (hadc == nullptr || hadc->Instance != ADC1 || hadc->Init.NbrOfConversion < 1U ||
      hadc->Init.NbrOfConversion > kMaxRanks) {
    return HAL_ERROR;
  }
  if (hadc->State == HAL_ADC_STATE_RESET) {
    hadc->ErrorCode = 0;
    hadc->Lock = HAL_UNLOCKED;
    HAL_ADC_MspInit(hadc);
  }
  // Clock mode and resolution may change only with the converter off.
  if ((ADC1->CR & kCrEnable) != 0U) {
    return HAL_ERROR;
  }
  const ADC_InitTypeDef& init = hadc->Init;
  ADC1->CFGR2 = (init.ClockPrescaler & kCfgr2ClockMode) |
                (init.TriggerFrequencyMode & kCfgr2LowFrequencyTrigger);
  if ((ADC1->CR & kCrRegulator) == 0U) {
    ADC1->CR = kCrRegulator;
    SpinMicroseconds(kRegulatorStartupUs);
  }
  const uint32_t fields = init.Resolution | init.DataAlign | init.ScanConvMode |
                          init.ExternalTrigConv | init.ExternalTrigConvEdge | init.Overrun;
  const uint32_t cfgr1 = (fields & kCfgr1Fields) | Bit(init.ContinuousConvMode, kCfgr1Continuous) |
                         Bit(init.DiscontinuousConvMode, kCfgr1Discontinuous) |
                         Bit(init.LowPowerAutoWait, kCfgr1Wait) |
                         Bit(init.LowPowerAutoPowerOff, kCfgr1AutoOff) |
                         Bit(init.DMAContinuousRequests, kCfgr1DmaCircular);
  // A new selection mode or scan direction is a channel configuration of its own: the converter
  // ignores a selection written before it has taken that one.
  const bool reconfigured = ((ADC1->CFGR1 ^ cfgr1) & kCfgr1Reconfigures) != 0U;
  ADC1->ISR = kChannelConfigReady;
  ADC1->CFGR1 = cfgr1;
  if (reconfigured &&
      !chip::PollForBits(ADC1->ISR, kChannelConfigReady, kChannelConfigReady, kHandshakePolls)) {
    return HAL_ERROR;
  }
  ADC1->SMPR =
      (init.SamplingTimeCommon1 & 0x7U) | ((init.SamplingTimeCommon2 & 0x7U) << kSmpr2Shift);
  // With the sequencer every rank ends the sequence until a channel is given to it.
  const HAL_StatusTypeDef status =
      SelectChannels((init.ScanConvMode & kCfgr1Sequencer) != 0U ? 0xFFFFFFFFU : 0U);
  if (status != HAL_OK) {
    return status;
  }
  hadc->State = HAL_ADC_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* sConfig) {
  if (hadc == nullptr || hadc->Instance != ADC1 || sConfig == nullptr ||
      sConfig->Channel > kMaxChannel) {
    return HAL_ERROR;
  }
  if (Converting()) {
    return HAL_BUSY;
  }
  const uint32_t channel = sConfig->Channel;
  uint32_t selection = ADC1->CHSELR;
  if ((ADC1->CFGR1 & kCfgr1Sequencer) != 0U) {
    if (channel > kMaxSequencerChannel || sConfig->Rank < 1U || sConfig->Rank > kMaxRanks) {
      return HAL_ERROR;
    }
    const uint32_t shift = 4U * (sConfig->Rank - 1U);
    selection = (selection & ~(kSequenceEnd << shift)) | (channel << shift);
  } else {
    selection |= 1U << channel;
  }
  // Each channel takes its sampling time from one of the two common settings.
  const uint32_t select_bit = 1U << (kSmprSelectShift + channel);
  ADC1->SMPR = sConfig->SamplingTime == ADC_SAMPLINGTIME_COMMON_2 ? (ADC1->SMPR | select_bit)
                                                                  : (ADC1->SMPR & ~select_bit);
  return SelectChannels(selection);
}

HAL_StatusTypeDef HAL_ADC_Start_DMA(ADC_HandleTypeDef* hadc, uint32_t* pData, uint32_t Length) {
  if (hadc == nullptr || pData == nullptr || hadc->DMA_Handle == nullptr ||
      hadc->DMA_Handle->ChannelIndex == 0U) {
    return HAL_ERROR;
  }
  DMA_HandleTypeDef* hdma = hadc->DMA_Handle;
  if (Converting() || hdma->State == HAL_DMA_STATE_BUSY) {
    return HAL_BUSY;
  }
  if (Enable() != HAL_OK) {
    return HAL_ERROR;
  }
  hadc->State = hadc->State | HAL_ADC_STATE_REG_BUSY;
  hdma->XferCpltCallback = ConversionComplete;
  hdma->XferErrorCallback = ConversionError;
  hdma->State = HAL_DMA_STATE_BUSY;
  chip::DmaStart(hdma, chip::BusAddress(&ADC1->DR), chip::BusAddress(pData), Length);
  ADC1->CFGR1 = ADC1->CFGR1 | kCfgr1Dma;
  ADC1->ISR = kEndOfConversion | kEndOfSequence | kOverrun;
  // Only an overrun interrupts; the DMA reports the results.
  ADC1->IER = kOverrun;
  ADC1->CR = ADC1->CR | kCrStart;
  return HAL_OK;
}

void HAL_ADC_IRQHandler(ADC_HandleTypeDef* hadc) {
  if (hadc == nullptr || hadc->Instance != ADC1) {
    return;
  }
  // An overrun overwrites the unread result (the configured behaviour); the flag only needs
  // clearing.
  const uint32_t pending = ADC1->ISR & ADC1->IER;
  if (pending != 0U) {
    ADC1->ISR = pending;
  }
}

}  // extern "C"
