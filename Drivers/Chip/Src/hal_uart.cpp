// Serial-port operations of the driver API on the chip: blocking transmission, one-byte circular
// DMA reception, reception errors.
#include "chip_driver.h"

namespace {

// CR1
constexpr uint32_t kCr1Enable = 1U << 0;
constexpr uint32_t kCr1ParityInterrupt = 1U << 8;
constexpr uint32_t kCr1Fields = (1U << 28) | (1U << 15) | (1U << 12) | (0x3U << 9) | (0x3U << 2);
constexpr uint32_t kCr1Fifo = 1U << 29;
constexpr uint32_t kCr1Oversampling8 = 1U << 15;
constexpr uint32_t kCr1Parity = 1U << 10;
// CR2
constexpr uint32_t kCr2StopBits = 0x3U << 12;
// CR3
constexpr uint32_t kCr3ErrorInterrupt = 1U << 0;
constexpr uint32_t kCr3DmaReceive = 1U << 6;
// ISR / ICR: parity, framing, noise and overrun errors share their positions
constexpr uint32_t kParityError = 1U << 0;
constexpr uint32_t kFramingError = 1U << 1;
constexpr uint32_t kNoiseError = 1U << 2;
constexpr uint32_t kOverrunError = 1U << 3;
constexpr uint32_t kReceiveErrors = kParityError | kFramingError | kNoiseError | kOverrunError;
constexpr uint32_t kTransmitComplete = 1U << 6;
constexpr uint32_t kTransmitEmpty = 1U << 7;
constexpr uint32_t kTransmitAcknowledge = 1U << 21;
constexpr uint32_t kReceiveAcknowledge = 1U << 22;

constexpr uint32_t kBrrMin = 16;
constexpr uint32_t kBrrMax = 0xFFFF;
// The transmitter and receiver acknowledge their enable within a few kernel clocks.
constexpr uint32_t kEnableTimeoutMs = 2;

// Kernel-clock divisor for each PRESC value.
constexpr uint16_t kPrescalerDivisor[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

// Baud-rate register for the settings, or 0 if the rate cannot be made.
uint32_t BaudRateRegister(const UART_InitTypeDef& init) {
  if (init.ClockPrescaler >= sizeof(kPrescalerDivisor) / sizeof(kPrescalerDivisor[0])) {
    return 0;
  }
  const uint32_t kernel_hz = chip::PclkHz() / kPrescalerDivisor[init.ClockPrescaler];
  const uint32_t baud = init.BaudRate;
  if ((init.OverSampling & kCr1Oversampling8) == 0U) {
    const uint32_t divisor = (kernel_hz + baud / 2U) / baud;
    return divisor >= kBrrMin && divisor <= kBrrMax ? divisor : 0U;
  }
  // By 8: the fraction's lowest bit is dropped and the rest moves down one place.
  const uint32_t doubled = (2U * kernel_hz + baud / 2U) / baud;
  if (doubled < kBrrMin || doubled > kBrrMax) {
    return 0;
  }
  return (doubled & 0xFFF0U) | ((doubled & 0xFU) >> 1U);
}

void EndReception(UART_HandleTypeDef* huart) {
  USART_TypeDef& regs = *huart->Instance;
  regs.CR3 = regs.CR3 & ~(kCr3ErrorInterrupt | kCr3DmaReceive);
  regs.CR1 = regs.CR1 & ~kCr1ParityInterrupt;
  if (huart->hdmarx != nullptr) {
    chip::DmaStop(huart->hdmarx);
  }
  huart->RxState = HAL_UART_STATE_READY;
}

void ReceptionComplete(DMA_HandleTypeDef* hdma) {
  auto* huart = static_cast<UART_HandleTypeDef*>(hdma->Parent);
  if (!chip::DmaCircular(hdma)) {
    EndReception(huart);
  }
  HAL_UART_RxCpltCallback(huart);
}

void ReceptionError(DMA_HandleTypeDef* hdma) {
  auto* huart = static_cast<UART_HandleTypeDef*>(hdma->Parent);
  huart->ErrorCode = huart->ErrorCode | HAL_UART_ERROR_DMA;
  EndReception(huart);
  HAL_UART_ErrorCallback(huart);
}

HAL_StatusTypeDef WaitFlag(const USART_TypeDef& regs, uint32_t flags, uint32_t timeout_ms) {
  return chip::WaitStatus(chip::WaitForBits(regs.ISR, flags, flags, timeout_ms));
}

HAL_StatusTypeDef WaitFlagSince(const USART_TypeDef& regs, uint32_t flags, uint32_t start,
                                uint32_t timeout_ms) {
  return chip::WaitStatus(chip::WaitForBitsSince(regs.ISR, flags, flags, start, timeout_ms));
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  if (huart == nullptr || huart->Instance != USART1 || huart->Init.BaudRate == 0U) {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart);
  }
  const UART_InitTypeDef& init = huart->Init;
  // No flow control, one-bit sampling or advanced features on this board.
  if (init.HwFlowCtl != UART_HWCONTROL_NONE || init.OneBitSampling != UART_ONE_BIT_SAMPLE_DISABLE ||
      huart->AdvancedInit.AdvFeatureInit != UART_ADVFEATURE_NO_INIT) {
    return HAL_ERROR;
  }
  const uint32_t brr = BaudRateRegister(init);
  if (brr == 0U) {
    return HAL_ERROR;
  }
  USART_TypeDef& regs = *huart->Instance;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  regs.CR1 = regs.CR1 & ~kCr1Enable;  // settings change only while disabled
  regs.CR1 = (regs.CR1 & ~(kCr1Fields | kCr1ParityInterrupt)) |
             ((init.WordLength | init.Parity | init.Mode | init.OverSampling) & kCr1Fields);
  regs.CR2 = (regs.CR2 & ~kCr2StopBits) | (init.StopBits & kCr2StopBits);
  regs.PRESC = init.ClockPrescaler;
  regs.BRR = brr;
  regs.CR1 = regs.CR1 | kCr1Enable;
  const uint32_t acknowledged = ((init.Mode & UART_MODE_TX) != 0U ? kTransmitAcknowledge : 0U) |
                                ((init.Mode & UART_MODE_RX) != 0U ? kReceiveAcknowledge : 0U);
  if (WaitFlag(regs, acknowledged, kEnableTimeoutMs) != HAL_OK) {
    huart->gState = HAL_UART_STATE_READY;
    return HAL_TIMEOUT;
  }
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

// The FIFO stays off on this board, where its thresholds do nothing: the threshold at reset
// (1/8) is the only one taken.
HAL_StatusTypeDef HAL_UARTEx_SetTxFifoThreshold(UART_HandleTypeDef* huart, uint32_t Threshold) {
  return huart != nullptr && Threshold == UART_TXFIFO_THRESHOLD_1_8 ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_UARTEx_SetRxFifoThreshold(UART_HandleTypeDef* huart, uint32_t Threshold) {
  return huart != nullptr && Threshold == UART_RXFIFO_THRESHOLD_1_8 ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_UARTEx_DisableFifoMode(UART_HandleTypeDef* huart) {
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  USART_TypeDef& regs = *huart->Instance;
  const uint32_t cr1 = regs.CR1;
  regs.CR1 = cr1 & ~kCr1Enable;  // the FIFO mode changes only while disabled
  regs.CR1 = cr1 & ~kCr1Fifo;
  huart->FifoMode = 0;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout) {
  if (huart == nullptr || huart->gState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  USART_TypeDef& regs = *huart->Instance;
  // The time-out bounds the whole call, not each character: a short one cuts the text.
  const uint32_t start = HAL_GetTick();
  huart->gState = HAL_UART_STATE_BUSY_TX;
  huart->pTxBuffPtr = pData;
  huart->TxXferSize = Size;
  HAL_StatusTypeDef status = HAL_OK;
  for (uint16_t i = 0; i < Size && status == HAL_OK; ++i) {
    status = WaitFlagSince(regs, kTransmitEmpty, start, Timeout);
    if (status == HAL_OK) {
      regs.TDR = pData[i];
      huart->TxXferCount = static_cast<uint16_t>(Size - i - 1U);
    }
  }
  if (status == HAL_OK) {
    status = WaitFlagSince(regs, kTransmitComplete, start, Timeout);
  }
  huart->gState = HAL_UART_STATE_READY;
  return status;
}

HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size) {
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  if (huart->RxState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0U || huart->hdmarx == nullptr ||
      huart->hdmarx->ChannelIndex == 0U) {
    return HAL_ERROR;
  }
  USART_TypeDef& regs = *huart->Instance;
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  DMA_HandleTypeDef* hdma = huart->hdmarx;
  hdma->XferCpltCallback = ReceptionComplete;
  hdma->XferErrorCallback = ReceptionError;
  hdma->State = HAL_DMA_STATE_BUSY;
  chip::DmaStart(hdma, chip::BusAddress(&regs.RDR), chip::BusAddress(pData), Size);
  // An error left from before this reception must not end it at once.
  regs.ICR = kReceiveErrors;
  if ((regs.CR1 & kCr1Parity) != 0U) {
    regs.CR1 = regs.CR1 | kCr1ParityInterrupt;
  }
  regs.CR3 = regs.CR3 | kCr3ErrorInterrupt | kCr3DmaReceive;
  return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
  if (huart == nullptr || huart->Instance != USART1) {
    return;
  }
  USART_TypeDef& regs = *huart->Instance;
  const uint32_t errors = regs.ISR & kReceiveErrors;
  if (errors == 0U) {
    return;
  }
  regs.ICR = errors;
  if ((errors & kParityError) != 0U) {
    huart->ErrorCode = huart->ErrorCode | HAL_UART_ERROR_PE;
  }
  if ((errors & kFramingError) != 0U) {
    huart->ErrorCode = huart->ErrorCode | HAL_UART_ERROR_FE;
  }
  if ((errors & kNoiseError) != 0U) {
    huart->ErrorCode = huart->ErrorCode | HAL_UART_ERROR_NE;
  }
  if ((errors & kOverrunError) != 0U) {
    huart->ErrorCode = huart->ErrorCode | HAL_UART_ERROR_ORE;
  }
  // A reception error ends a DMA reception; the firmware decides whether to restart it.
  EndReception(huart);
  HAL_UART_ErrorCallback(huart);
}

}  // extern "C"
