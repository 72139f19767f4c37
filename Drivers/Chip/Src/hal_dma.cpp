// DMA channel operations of the driver API on the chip.
#include "chip_driver.h"

namespace {

constexpr uint32_t kChannels = 7;
constexpr uint32_t kChannelStride = 0x14;  // bytes from one channel's registers to the next
// CCR
constexpr uint32_t kCcrEnable = 1U << 0;
constexpr uint32_t kCcrTransferComplete = 1U << 1;
constexpr uint32_t kCcrHalfTransfer = 1U << 2;
constexpr uint32_t kCcrTransferError = 1U << 3;
constexpr uint32_t kCcrCircular = 1U << 5;
constexpr uint32_t kCcrConfiguration = 0x7FF0U;  // DIR, CIRC, PINC, MINC, PSIZE, MSIZE, PL, MEM2MEM
// ISR / IFCR, per channel at 4 (n - 1)
constexpr uint32_t kFlagGlobal = 1U << 0;
constexpr uint32_t kFlagComplete = 1U << 1;
constexpr uint32_t kFlagHalf = 1U << 2;
constexpr uint32_t kFlagError = 1U << 3;
constexpr uint32_t kFlagsAll = 0xFU;
// DMAMUX CxCR
constexpr uint32_t kMuxRequestMask = 0x3FU;

uint32_t FlagShift(uint32_t channel) {
  return 4U * (channel - 1U);
}

void ClearChannelFlags(uint32_t channel) {
  DMA1->IFCR = kFlagsAll << FlagShift(channel);
}

}  // namespace

namespace chip {

uint32_t DmaChannelNumber(const DMA_Channel_TypeDef* channel) {
  if (channel == nullptr) {
    return 0;
  }
  const uintptr_t first = reinterpret_cast<uintptr_t>(DMA1_Channel1);
  const uintptr_t at = reinterpret_cast<uintptr_t>(channel);
  if (at < first || (at - first) % kChannelStride != 0U) {
    return 0;
  }
  const uintptr_t index = (at - first) / kChannelStride;
  return index < kChannels ? static_cast<uint32_t>(index) + 1U : 0U;
}

void DmaStart(DMA_HandleTypeDef* hdma, uint32_t peripheral, uint32_t memory, uint32_t count) {
  DMA_Channel_TypeDef& regs = *hdma->Instance;
  // Addresses and count may be written only while the channel is off.
  regs.CCR = regs.CCR & ~(kCcrEnable | kCcrTransferComplete | kCcrHalfTransfer | kCcrTransferError);
  ClearChannelFlags(hdma->ChannelIndex);
  regs.CNDTR = count;
  regs.CPAR = peripheral;
  regs.CMAR = memory;
  regs.CCR = regs.CCR | kCcrTransferComplete | kCcrTransferError;
  regs.CCR = regs.CCR | kCcrEnable;
}

void DmaStop(DMA_HandleTypeDef* hdma) {
  DMA_Channel_TypeDef& regs = *hdma->Instance;
  regs.CCR = regs.CCR & ~(kCcrEnable | kCcrTransferComplete | kCcrHalfTransfer | kCcrTransferError);
  ClearChannelFlags(hdma->ChannelIndex);
  hdma->State = HAL_DMA_STATE_READY;
}

bool DmaCircular(const DMA_HandleTypeDef* hdma) {
  return (hdma->Instance->CCR & kCcrCircular) != 0U;
}

}  // namespace chip

extern "C" {

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
  const uint32_t channel = hdma != nullptr ? chip::DmaChannelNumber(hdma->Instance) : 0U;
  if (channel == 0U) {
    return HAL_ERROR;
  }
  DMA_Channel_TypeDef& regs = *hdma->Instance;
  regs.CCR = regs.CCR & ~kCcrEnable;
  const DMA_InitTypeDef& init = hdma->Init;
  const uint32_t configuration = init.Direction | init.PeriphInc | init.MemInc |
                                 init.PeriphDataAlignment | init.MemDataAlignment | init.Mode |
                                 init.Priority;
  regs.CCR = configuration & kCcrConfiguration;
  DMAMUX_Channel_TypeDef& mux = DMAMUX1_Channel0[channel - 1U];
  mux.CCR = init.Request & kMuxRequestMask;
  ClearChannelFlags(channel);
  hdma->ErrorCode = 0;
  hdma->ChannelIndex = channel;
  hdma->State = HAL_DMA_STATE_READY;
  hdma->Lock = HAL_UNLOCKED;
  return HAL_OK;
}

void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
  // The channel number was found at initialisation; 0 until then.
  const uint32_t channel = hdma != nullptr ? hdma->ChannelIndex : 0U;
  if (channel == 0U || channel > kChannels) {
    return;
  }
  const uint32_t flags = (DMA1->ISR >> FlagShift(channel)) & kFlagsAll;
  const uint32_t enabled = hdma->Instance->CCR;
  if ((flags & kFlagError) != 0U && (enabled & kCcrTransferError) != 0U) {
    // A transfer error switches the channel off; it stays off until started again.
    chip::DmaStop(hdma);
    if (hdma->XferErrorCallback != nullptr) {
      hdma->XferErrorCallback(hdma);
    }
  } else if ((flags & kFlagComplete) != 0U && (enabled & kCcrTransferComplete) != 0U) {
    DMA1->IFCR = (kFlagGlobal | kFlagComplete | kFlagHalf) << FlagShift(channel);
    if (!chip::DmaCircular(hdma)) {
      // Done: the channel is switched off (its interrupt enables may change only then) and
      // raises nothing more until it is started again.
      hdma->Instance->CCR = hdma->Instance->CCR & ~(kCcrEnable | kCcrTransferComplete |
                                                    kCcrHalfTransfer | kCcrTransferError);
      hdma->State = HAL_DMA_STATE_READY;
    }
    if (hdma->XferCpltCallback != nullptr) {
      hdma->XferCpltCallback(hdma);
    }
  }
}

}  // extern "C"
