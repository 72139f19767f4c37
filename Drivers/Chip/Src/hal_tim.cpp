// Timer operations of the driver API on the chip.
#include "chip_driver.h"

namespace {

// CR1
constexpr uint32_t kCr1Enable = 1U << 0;
constexpr uint32_t kCr1Direction = 1U << 4;
constexpr uint32_t kCr1CenterAligned = 0x3U << 5;
constexpr uint32_t kCr1AutoReloadPreload = 1U << 7;
constexpr uint32_t kCr1ClockDivision = 0x3U << 8;
// CR2
constexpr uint32_t kCr2MasterMode = 0x7U << 4;
// SMCR
constexpr uint32_t kSmcrSlaveMode = (1U << 16) | 0x7U;
constexpr uint32_t kSmcrMasterSlave = 1U << 7;
constexpr uint32_t kSmcrExternalClock = 1U << 14;
// DIER / SR
constexpr uint32_t kUpdate = 1U << 0;
constexpr uint32_t kTim3StatusFlags = 0x1E5FU;  // CCxOF, TIF, CCxIF, UIF
constexpr uint32_t kBasicStatusFlags = kUpdate;
// EGR
constexpr uint32_t kEgrUpdate = 1U << 0;
// CCMR1, per channel: OCxM (4 bits, split), OCxPE, OCxFE, CCxS
constexpr uint32_t kCcmrChannelMask = 0x1007FU;
constexpr uint32_t kCcmrOcMode = 0x70U;
constexpr uint32_t kCcmrPreload = 1U << 3;
constexpr uint32_t kCcmrFast = 1U << 2;
// CCER: CCxE at 4(x-1), CCxP one above it
constexpr uint32_t kCcerAllOutputs = 0x1111U;

bool IsTimer(const TIM_TypeDef* regs) {
  return regs == TIM3 || regs == TIM6 || regs == TIM7;
}

uint32_t ChannelIndex(uint32_t channel) {
  return channel >> 2U;
}

uint32_t StatusFlags(const TIM_TypeDef* regs) {
  return regs == TIM3 ? kTim3StatusFlags : kBasicStatusFlags;
}

// Status flags clear by writing 0 to them; writing 1 leaves the others as they are.
void ClearFlags(TIM_TypeDef* regs, uint32_t flags) {
  regs->SR = StatusFlags(regs) & ~flags;
}

HAL_StatusTypeDef BaseInit(TIM_HandleTypeDef* htim, void (*msp_init)(TIM_HandleTypeDef*)) {
  if (htim == nullptr || !IsTimer(htim->Instance)) {
    return HAL_ERROR;
  }
  if (htim->State == HAL_TIM_STATE_RESET) {
    htim->Lock = HAL_UNLOCKED;
    msp_init(htim);
  }
  htim->State = HAL_TIM_STATE_BUSY;
  TIM_TypeDef& regs = *htim->Instance;
  uint32_t cr1 = regs.CR1 & ~kCr1AutoReloadPreload;
  if (htim->Instance == TIM3) {
    cr1 = (cr1 & ~(kCr1Direction | kCr1CenterAligned | kCr1ClockDivision)) |
          (htim->Init.CounterMode & (kCr1Direction | kCr1CenterAligned)) |
          (htim->Init.ClockDivision & kCr1ClockDivision);
  }
  regs.CR1 = cr1 | (htim->Init.AutoReloadPreload & kCr1AutoReloadPreload);
  regs.ARR = htim->Init.Period;
  regs.PSC = htim->Init.Prescaler;
  // The update event loads prescaler and period now; it leaves the update flag set, so the
  // first start of the update interrupt is followed by one interrupt at once.
  regs.EGR = kEgrUpdate;
  for (auto& channel : htim->ChannelState) {
    channel = HAL_TIM_CHANNEL_STATE_READY;
  }
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

// The counter stops only when no channel output is left enabled.
void StopCounterIfIdle(TIM_TypeDef& regs) {
  // The basic timers have no compare outputs (and no CCER to read).
  const bool has_outputs = &regs == TIM3;
  if (!has_outputs || (regs.CCER & kCcerAllOutputs) == 0U) {
    regs.CR1 = regs.CR1 & ~kCr1Enable;
  }
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
  return BaseInit(htim, HAL_TIM_Base_MspInit);
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) {
  return BaseInit(htim, HAL_TIM_PWM_MspInit);
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim,
                                            TIM_ClockConfigTypeDef* sClockSourceConfig) {
  if (htim == nullptr || sClockSourceConfig == nullptr ||
      sClockSourceConfig->ClockSource != TIM_CLOCKSOURCE_INTERNAL) {
    return HAL_ERROR;  // only the internal clock is wired on this board
  }
  if (htim->Instance == TIM3) {
    // Internal clock: slave mode and external clock off.
    htim->Instance->SMCR = htim->Instance->SMCR & ~(kSmcrSlaveMode | kSmcrExternalClock);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* sMasterConfig) {
  if (htim == nullptr || sMasterConfig == nullptr || !IsTimer(htim->Instance)) {
    return HAL_ERROR;
  }
  TIM_TypeDef& regs = *htim->Instance;
  regs.CR2 = (regs.CR2 & ~kCr2MasterMode) | (sMasterConfig->MasterOutputTrigger & kCr2MasterMode);
  if (htim->Instance == TIM3) {
    regs.SMCR =
        (regs.SMCR & ~kSmcrMasterSlave) | (sMasterConfig->MasterSlaveMode & kSmcrMasterSlave);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig,
                                            uint32_t Channel) {
  if (htim == nullptr || sConfig == nullptr || ChannelIndex(Channel) > 1U ||
      htim->Instance != TIM3) {
    return HAL_ERROR;
  }
  TIM_TypeDef& regs = *htim->Instance;
  const uint32_t index = ChannelIndex(Channel);
  const uint32_t enable_bit = 1U << Channel;
  const uint32_t polarity_bit = 1U << (Channel + 1U);
  // The channel's mode may change only while its output is off.
  regs.CCER = regs.CCER & ~enable_bit;
  // Compare preload on: a new compare value takes effect at the next update.
  const uint32_t shift = 8U * index;
  const uint32_t mode =
      (sConfig->OCMode & kCcmrOcMode) | kCcmrPreload | (sConfig->OCFastMode & kCcmrFast);
  regs.CCMR1 = (regs.CCMR1 & ~(kCcmrChannelMask << shift)) | (mode << shift);
  (&regs.CCR1)[index] = sConfig->Pulse;
  regs.CCER = (sConfig->OCPolarity & TIM_OCPOLARITY_LOW) != 0U ? (regs.CCER | polarity_bit)
                                                               : (regs.CCER & ~polarity_bit);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim) {
  if (htim == nullptr || htim->State != HAL_TIM_STATE_READY) {
    return HAL_ERROR;
  }
  htim->State = HAL_TIM_STATE_BUSY;
  TIM_TypeDef& regs = *htim->Instance;
  regs.DIER = regs.DIER | kUpdate;
  regs.CR1 = regs.CR1 | kCr1Enable;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef* htim) {
  if (htim == nullptr) {
    return HAL_ERROR;
  }
  TIM_TypeDef& regs = *htim->Instance;
  regs.DIER = regs.DIER & ~kUpdate;
  StopCounterIfIdle(regs);  // the count is kept
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Start_IT(TIM_HandleTypeDef* htim, uint32_t Channel) {
  const uint32_t index = ChannelIndex(Channel);
  if (htim == nullptr || index > 3U || htim->ChannelState[index] != HAL_TIM_CHANNEL_STATE_READY) {
    return HAL_ERROR;
  }
  htim->ChannelState[index] = HAL_TIM_CHANNEL_STATE_BUSY;
  TIM_TypeDef& regs = *htim->Instance;
  regs.DIER = regs.DIER | (1U << (index + 1U));  // compare interrupt
  regs.CCER = regs.CCER | (1U << Channel);       // output
  regs.CR1 = regs.CR1 | kCr1Enable;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Stop_IT(TIM_HandleTypeDef* htim, uint32_t Channel) {
  const uint32_t index = ChannelIndex(Channel);
  // A handle not set up yet (a fault handler stops every output, whenever it comes) is refused.
  if (htim == nullptr || !IsTimer(htim->Instance) || index > 3U) {
    return HAL_ERROR;
  }
  TIM_TypeDef& regs = *htim->Instance;
  regs.DIER = regs.DIER & ~(1U << (index + 1U));
  regs.CCER = regs.CCER & ~(1U << Channel);
  StopCounterIfIdle(regs);
  htim->ChannelState[index] = HAL_TIM_CHANNEL_STATE_READY;
  return HAL_OK;
}

void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) {
  if (htim == nullptr || !IsTimer(htim->Instance)) {
    return;
  }
  TIM_TypeDef& regs = *htim->Instance;
  // Compare events first (they only need clearing), then the update, each only while its
  // interrupt is enabled.
  const uint32_t pending = regs.SR & regs.DIER & StatusFlags(htim->Instance);
  const uint32_t compare = pending & (0xFU << 1U);
  if (compare != 0U) {
    ClearFlags(htim->Instance, compare);
  }
  if ((pending & kUpdate) != 0U) {
    ClearFlags(htim->Instance, kUpdate);
    HAL_TIM_PeriodElapsedCallback(htim);
  }
}

}  // extern "C"
