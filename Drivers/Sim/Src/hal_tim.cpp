// Timer operations of the driver API on the simulated chip.
#include "sim/mcu.h"
#include "stm32g0xx_hal.h"

using sim::Mcu;
using sim::Timer;

namespace {

// Bit 0 serves as the update bit in both SR and DIER, so one mask enables the interrupt, tests its
// flag and clears it.
constexpr uint32_t kUpdateInterrupt = 1U << 0;
constexpr uint32_t kCcmrModeMask = 0x1007FU;  // OCxM (4 bits), OCxPE, OCxFE, CCxS of one channel
constexpr uint32_t kCcmrPreload = 1U << 3;

// Channel constants step by four, so 0, 4, 8 and 12 become indexes 0 to 3. The unshifted value
// doubles as the channel's bit offset in CCER.
size_t channel_index(uint32_t channel) {
  return static_cast<size_t>(channel >> 2U);
}

// Maps the register block to its clock gate. An address other than these three counts as
// unclocked, so running_model() gives nothing for it.
bool clocked(Mcu& mcu, const TIM_TypeDef* regs) {
  if (regs == TIM3) {
    return mcu.clock_gate(RCC_GATE_TIM3);
  }
  if (regs == TIM6) {
    return mcu.clock_gate(RCC_GATE_TIM6);
  }
  if (regs == TIM7) {
    return mcu.clock_gate(RCC_GATE_TIM7);
  }
  return false;
}

// The timer model behind a handle, or nothing if the handle names no timer of this chip or
// the timer's clock is off (its registers then ignore writes).
Timer* running_model(Mcu& mcu, TIM_HandleTypeDef* htim) {
  if (htim == nullptr || !clocked(mcu, htim->Instance)) {
    return nullptr;
  }
  return mcu.timer(htim->Instance);
}

// Shared by the base and PWM initialisers, which differ only in the setup callback they pass. The
// callback runs only for a handle still in the RESET state, so initialising again reprograms the
// registers without repeating it.
HAL_StatusTypeDef base_init(TIM_HandleTypeDef* htim, void (*msp_init)(TIM_HandleTypeDef*)) {
  Mcu& mcu = Mcu::current();
  // Asks for the timer directly and not through running_model(): its clock may still be off here,
  // since the callback below is where firmware can switch it on.
  if (htim == nullptr || mcu.timer(htim->Instance) == nullptr) {
    return HAL_ERROR;
  }
  if (htim->State == HAL_TIM_STATE_RESET) {
    htim->Lock = HAL_UNLOCKED;
    if (msp_init != nullptr) {
      msp_init(htim);
    }
  }
  htim->State = HAL_TIM_STATE_BUSY;
  // Looked up only after the callback, so a gate opened there counts. With the gate still closed
  // the registers keep their values, yet the handle becomes READY and the call succeeds.
  if (Timer* timer = running_model(mcu, htim)) {
    TIM_TypeDef& regs = *htim->Instance;
    regs.CR1 = (regs.CR1 & ~TIM_AUTORELOAD_PRELOAD_ENABLE) | htim->Init.AutoReloadPreload;
    regs.ARR = htim->Init.Period;
    regs.PSC = htim->Init.Prescaler;
    // Must follow the writes above: the chip's prescaler is buffered and takes a new value only at
    // an update event.
    timer->generate_update(mcu.now());
  }
  for (auto& channel : htim->ChannelState) {
    channel = HAL_TIM_CHANNEL_STATE_READY;
  }
  htim->State = HAL_TIM_STATE_READY;
  mcu.note_change();
  mcu.interrupt_point();
  return HAL_OK;
}

// The counter stops only when no channel output is left enabled.
void disable_counter_if_idle(Mcu& mcu, TIM_HandleTypeDef* htim, Timer& timer) {
  // Bits 0, 4, 8 and 12 are the output enables of the four channels. The polarity bits between
  // them are left out, so an inverted but disabled channel does not keep the counter running.
  if ((htim->Instance->CCER & 0x1111U) == 0) {
    timer.stop(mcu.now());
  }
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
  return base_init(htim, Mcu::current().firmware().tim_base_msp_init);
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) {
  return base_init(htim, Mcu::current().firmware().tim_pwm_msp_init);
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim,
                                            TIM_ClockConfigTypeDef* sClockSourceConfig) {
  if (htim == nullptr || sClockSourceConfig == nullptr ||
      sClockSourceConfig->ClockSource != TIM_CLOCKSOURCE_INTERNAL) {
    return HAL_ERROR;  // only the internal clock is wired on this board
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* sMasterConfig) {
  if (htim == nullptr || sMasterConfig == nullptr) {
    return HAL_ERROR;
  }
  if (running_model(Mcu::current(), htim) != nullptr) {
    htim->Instance->CR2 =
        (htim->Instance->CR2 & ~0x70U) | (sMasterConfig->MasterOutputTrigger & 0x70U);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig,
                                            uint32_t Channel) {
  Mcu& mcu = Mcu::current();
  // Only indexes 0 and 1 have their mode fields in CCMR1, so channel constant 8, index 2, is
  // refused.
  if (htim == nullptr || sConfig == nullptr || channel_index(Channel) > 1) {
    return HAL_ERROR;
  }
  if (running_model(mcu, htim) != nullptr) {
    TIM_TypeDef& regs = *htim->Instance;
    const size_t index = channel_index(Channel);
    const uint32_t shift = index == 0 ? 0U : 8U;
    const uint32_t mode = (sConfig->OCMode & 0x70U) | kCcmrPreload | (sConfig->OCFastMode & 0x4U);
    // Replaces one channel's fields and keeps the other's. For the second channel, mode 0x60 with
    // preload gives 0x68, written as 0x6800. The next line relies on the compare registers lying
    // one after another from CCR1.
    regs.CCMR1 = (regs.CCMR1 & ~(kCcmrModeMask << shift)) | (mode << shift);
    (&regs.CCR1)[index] = sConfig->Pulse;
    // The polarity bit sits one above the channel's enable bit: bit 1 for channel constant 0, bit
    // 5 for 4.
    const uint32_t polarity_bit = 1U << (Channel + 1U);
    regs.CCER = (sConfig->OCPolarity & TIM_OCPOLARITY_LOW) != 0 ? (regs.CCER | polarity_bit)
                                                                : (regs.CCER & ~polarity_bit);
  }
  mcu.note_change();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim) {
  Mcu& mcu = Mcu::current();
  // A successful start leaves the handle BUSY, so a second one fails until HAL_TIM_Base_Stop_IT()
  // or another initialisation makes it READY.
  if (htim == nullptr || htim->State != HAL_TIM_STATE_READY) {
    return HAL_ERROR;
  }
  htim->State = HAL_TIM_STATE_BUSY;
  if (Timer* timer = running_model(mcu, htim)) {
    timer->set_interrupt_enable(kUpdateInterrupt, true);
    timer->start(mcu.now());
  }
  mcu.note_change();
  mcu.interrupt_point();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef* htim) {
  Mcu& mcu = Mcu::current();
  if (htim == nullptr) {
    return HAL_ERROR;
  }
  if (Timer* timer = running_model(mcu, htim)) {
    timer->set_interrupt_enable(kUpdateInterrupt, false);
    // Stopping the time base leaves the counter running while a PWM channel still needs it.
    disable_counter_if_idle(mcu, htim, *timer);
  }
  htim->State = HAL_TIM_STATE_READY;
  mcu.note_change();
  mcu.interrupt_point();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Start_IT(TIM_HandleTypeDef* htim, uint32_t Channel) {
  Mcu& mcu = Mcu::current();
  // The range test must come before the ChannelState lookup, which uses the same index.
  if (htim == nullptr || channel_index(Channel) > 3 ||
      htim->ChannelState[channel_index(Channel)] != HAL_TIM_CHANNEL_STATE_READY) {
    return HAL_ERROR;
  }
  htim->ChannelState[channel_index(Channel)] = HAL_TIM_CHANNEL_STATE_BUSY;
  if (Timer* timer = running_model(mcu, htim)) {
    const int channel = static_cast<int>(channel_index(Channel));
    // Compare interrupts start at bit 1, because bit 0 is the update: channel index 0 uses bit 1,
    // index 1 uses bit 2.
    timer->set_interrupt_enable(1U << (channel + 1), true);
    timer->set_channel_output(channel, true, mcu.now());
    timer->start(mcu.now());
  }
  mcu.note_change();
  mcu.interrupt_point();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Stop_IT(TIM_HandleTypeDef* htim, uint32_t Channel) {
  Mcu& mcu = Mcu::current();
  if (htim == nullptr || channel_index(Channel) > 3) {
    return HAL_ERROR;
  }
  if (Timer* timer = running_model(mcu, htim)) {
    const int channel = static_cast<int>(channel_index(Channel));
    timer->set_interrupt_enable(1U << (channel + 1), false);
    timer->set_channel_output(channel, false, mcu.now());
    // Comes after the output is switched off, because the check reads the enable bits. With the
    // other channel still on, the counter keeps going.
    disable_counter_if_idle(mcu, htim, *timer);
  }
  htim->ChannelState[channel_index(Channel)] = HAL_TIM_CHANNEL_STATE_READY;
  mcu.note_change();
  mcu.interrupt_point();
  return HAL_OK;
}

// Acknowledges what is both flagged and enabled. Compare events are only cleared; the update event
// also reaches the firmware's callback.
void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) {
  Mcu& mcu = Mcu::current();
  Timer* timer = running_model(mcu, htim);
  if (timer == nullptr) {
    return;
  }
  TIM_TypeDef& regs = *htim->Instance;
  // Compare events first, then the update, each only while its interrupt is enabled.
  for (uint32_t flag = 1U << 1; flag <= (1U << 4); flag <<= 1U) {
    // A flag whose interrupt is disabled stays set, so code that polls SR can still see it.
    if ((regs.SR & flag) != 0 && (regs.DIER & flag) != 0) {
      timer->clear_flags(flag);
    }
  }
  if ((regs.SR & kUpdateInterrupt) != 0 && (regs.DIER & kUpdateInterrupt) != 0) {
    // Cleared before the callback, so an update that falls due while the callback runs is not
    // wiped out afterwards.
    timer->clear_flags(kUpdateInterrupt);
    if (mcu.firmware().tim_period_elapsed != nullptr) {
      mcu.firmware().tim_period_elapsed(htim);
    }
  }
}

}  // extern "C"
