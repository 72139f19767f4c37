// Converter and DMA operations of the driver API on the simulated chip.
#include "sim/mcu.h"
#include "stm32g0xx_hal.h"

using sim::Mcu;

namespace {

// Channels count from 1, so DMA1_Channel1 itself gives 1. The handle must have passed
// valid_channel() first, as nothing is checked here.
int channel_number(const DMA_HandleTypeDef* hdma) {
  return static_cast<int>(hdma->Instance - DMA1_Channel1) + 1;
}

bool valid_channel(const DMA_HandleTypeDef* hdma) {
  return hdma != nullptr && hdma->Instance >= DMA1_Channel1 &&
         hdma->Instance < DMA1_Channel1 + sim::Dma::kChannels;
}

int item_bytes(uint32_t memory_alignment) {
  switch (memory_alignment) {
    case DMA_MDATAALIGN_HALFWORD:
      return 2;
    case DMA_MDATAALIGN_WORD:
      return 4;
    default:
      return 1;
  }
}

// HAL_ADC_Start_DMA() installs this as the transfer callback. It needs hdma->Parent to point at
// the converter's handle. The busy bit is cleared first, so the firmware's callback already sees
// the conversion as finished.
void conversion_complete(DMA_HandleTypeDef* hdma) {
  auto* hadc = static_cast<ADC_HandleTypeDef*>(hdma->Parent);
  hadc->State = hadc->State & (~HAL_ADC_STATE_REG_BUSY);
  if (const auto callback = Mcu::current().firmware().adc_conversion_complete) {
    callback(hadc);
  }
}

// Dividing the clock lengthens its period, hence the multiplication. Prescalers other than the two
// listed are treated as a division by 2.
sim::Cycles adc_clock_period(const Mcu& mcu, uint32_t prescaler) {
  const sim::Cycles bus = mcu.period_of(mcu.pclk_hz());
  switch (prescaler) {
    case ADC_CLOCK_SYNC_PCLK_DIV1:
      return bus;
    case ADC_CLOCK_SYNC_PCLK_DIV4:
      return bus * 4;
    default:
      return bus * 2;
  }
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
  if (!valid_channel(hdma)) {
    return HAL_ERROR;
  }
  Mcu& mcu = Mcu::current();
  mcu.dma().configure(channel_number(hdma), hdma->Init.Request,
                      item_bytes(hdma->Init.MemDataAlignment), hdma->Init.Mode == DMA_CIRCULAR);
  hdma->ErrorCode = 0;
  hdma->ChannelIndex = static_cast<uint32_t>(channel_number(hdma));
  hdma->State = HAL_DMA_STATE_READY;
  hdma->Lock = HAL_UNLOCKED;
  mcu.note_change();
  return HAL_OK;
}

// An error takes precedence over completion. In both cases the flags are cleared before the
// callback runs, so a transfer started inside the callback does not lose its own flags.
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
  if (!valid_channel(hdma)) {
    return;
  }
  sim::Dma& dma = Mcu::current().dma();
  const int channel = channel_number(hdma);
  if (dma.transfer_error(channel)) {
    dma.clear_flags(channel);
    dma.stop(channel);
    hdma->State = HAL_DMA_STATE_READY;
    if (hdma->XferErrorCallback != nullptr) {
      hdma->XferErrorCallback(hdma);
    }
  } else if (dma.transfer_complete(channel)) {
    dma.clear_flags(channel);
    // A circular channel goes on by itself, so its interrupts stay enabled and its state stays
    // busy; a normal one is ready for a new start.
    if (!dma.circular(channel)) {
      dma.set_interrupts(channel, false);
      hdma->State = HAL_DMA_STATE_READY;
    }
    if (hdma->XferCpltCallback != nullptr) {
      hdma->XferCpltCallback(hdma);
    }
  }
}

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc) {
  Mcu& mcu = Mcu::current();
  if (hadc == nullptr || hadc->Instance != ADC1 || hadc->Init.NbrOfConversion < 1 ||
      hadc->Init.NbrOfConversion > 8) {
    return HAL_ERROR;
  }
  // The firmware's set-up hook runs only for a handle in the reset state. Calling this again on an
  // initialised handle changes the configuration without running the hook a second time.
  if (hadc->State == HAL_ADC_STATE_RESET) {
    hadc->ErrorCode = 0;
    hadc->Lock = HAL_UNLOCKED;
    if (mcu.firmware().adc_msp_init != nullptr) {
      mcu.firmware().adc_msp_init(hadc);
    }
  }
  // The internal regulator needs its start-up time before the converter may be used.
  mcu.spend(sim::cycles(std::chrono::microseconds{20}));
  mcu.adc().configure(adc_clock_period(mcu, hadc->Init.ClockPrescaler),
                      hadc->Init.SamplingTimeCommon1, hadc->Init.SamplingTimeCommon2,
                      static_cast<int>(hadc->Init.NbrOfConversion));
  hadc->State = HAL_ADC_STATE_READY;
  mcu.note_change();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* sConfig) {
  if (hadc == nullptr || sConfig == nullptr || sConfig->Channel > 18) {
    return HAL_ERROR;
  }
  Mcu& mcu = Mcu::current();
  // Only the channel number is checked here; the rank goes to the converter as given.
  mcu.adc().set_rank(static_cast<int>(sConfig->Rank), static_cast<int>(sConfig->Channel),
                     static_cast<int>(sConfig->SamplingTime));
  mcu.note_change();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_Start_DMA(ADC_HandleTypeDef* hadc, uint32_t* pData, uint32_t Length) {
  Mcu& mcu = Mcu::current();
  if (hadc == nullptr || pData == nullptr || !valid_channel(hadc->DMA_Handle)) {
    return HAL_ERROR;
  }
  // Checked before anything is changed, so a refused start leaves the running transfer and both
  // handles as they were.
  if (mcu.adc().converting() || hadc->DMA_Handle->State == HAL_DMA_STATE_BUSY) {
    return HAL_BUSY;
  }
  if (!mcu.adc().enabled()) {
    mcu.adc().enable();
    if (!mcu.adc().enabled()) {
      return HAL_ERROR;  // the converter never becomes ready without its clock
    }
  }
  hadc->State = hadc->State | (HAL_ADC_STATE_REG_BUSY);
  DMA_HandleTypeDef* hdma = hadc->DMA_Handle;
  hdma->XferCpltCallback = conversion_complete;
  hdma->State = HAL_DMA_STATE_BUSY;
  // The DMA channel is armed before the converter starts, so the first result already has a
  // destination. The interrupt point comes last because a handler that runs there may use both
  // handles, which must be complete by then.
  mcu.dma().start(channel_number(hdma), pData, static_cast<uint16_t>(Length));
  mcu.adc().start(mcu.now());
  mcu.note_change();
  mcu.interrupt_point();
  return HAL_OK;
}

void HAL_ADC_IRQHandler(ADC_HandleTypeDef* /*hadc*/) {
  // Only the overrun interrupt is ever enabled, and with DMA reading every result there is none.
}

}  // extern "C"
