// Serial-port operations of the driver API on the simulated chip.
#include <algorithm>
#include <cmath>

#include "sim/mcu.h"
#include "stm32g0xx_hal.h"

using sim::Mcu;

namespace {

int dma_channel(const DMA_HandleTypeDef* hdma) {
  return static_cast<int>(hdma->Instance - DMA1_Channel1) + 1;
}

// Requests written to the request register take effect before the driver acts.
void apply_requests(Mcu& mcu) {
  if ((USART1->RQR & USART_RQR_RXFRQ) != 0) {
    mcu.usart().flush_receive();
  }
  if ((USART1->RQR & USART_RQR_TXFRQ) != 0) {
    mcu.usart().flush_transmit();
  }
  USART1->RQR = 0;
}

void end_reception(Mcu& mcu, UART_HandleTypeDef* huart) {
  mcu.usart().set_dma_reception(false);
  mcu.usart().set_error_interrupt(false);
  if (huart->hdmarx != nullptr) {
    mcu.dma().stop(dma_channel(huart->hdmarx));
    huart->hdmarx->State = HAL_DMA_STATE_READY;
  }
  huart->RxState = HAL_UART_STATE_READY;
}

void reception_complete(DMA_HandleTypeDef* hdma) {
  auto* huart = static_cast<UART_HandleTypeDef*>(hdma->Parent);
  Mcu& mcu = Mcu::current();
  if (!mcu.dma().circular(dma_channel(hdma))) {
    end_reception(mcu, huart);
  }
  if (const auto callback = mcu.firmware().uart_rx_complete) {
    callback(huart);
  }
}

void reception_error(DMA_HandleTypeDef* hdma) {
  auto* huart = static_cast<UART_HandleTypeDef*>(hdma->Parent);
  Mcu& mcu = Mcu::current();
  huart->ErrorCode = huart->ErrorCode | (HAL_UART_ERROR_DMA);
  end_reception(mcu, huart);
  if (const auto callback = mcu.firmware().uart_error) {
    callback(huart);
  }
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  Mcu& mcu = Mcu::current();
  if (huart == nullptr || huart->Instance != USART1 || huart->Init.BaudRate == 0) {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    if (mcu.firmware().uart_msp_init != nullptr) {
      mcu.firmware().uart_msp_init(huart);
    }
  }
  // Oversampling by 16: the divisor is the kernel clock over the rate, rounded.
  const int64_t kernel_hz = mcu.pclk_hz();
  const auto divisor = static_cast<uint32_t>(
      std::llround(static_cast<double>(kernel_hz) / static_cast<double>(huart->Init.BaudRate)));
  if (divisor < 16 || divisor > 0xFFFF) {
    return HAL_ERROR;
  }
  if (mcu.clock_gate(RCC_GATE_USART1)) {
    USART1->BRR = divisor;
  }
  mcu.usart().configure(mcu.period_of(kernel_hz) * static_cast<int64_t>(divisor),
                        (huart->Init.Mode & UART_MODE_TX) != 0,
                        (huart->Init.Mode & UART_MODE_RX) != 0);
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  // The transmit line now idles high.
  mcu.gpio().refresh(sim::PinId{sim::Port::A, 9}, mcu.now());
  mcu.note_change();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UARTEx_SetTxFifoThreshold(UART_HandleTypeDef* huart, uint32_t /*Threshold*/) {
  return huart != nullptr ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_UARTEx_SetRxFifoThreshold(UART_HandleTypeDef* huart, uint32_t /*Threshold*/) {
  return huart != nullptr ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_UARTEx_DisableFifoMode(UART_HandleTypeDef* huart) {
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  huart->FifoMode = 0;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout) {
  Mcu& mcu = Mcu::current();
  if (huart == nullptr || huart->gState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0) {
    return HAL_ERROR;
  }
  mcu.note_change();
  if (!mcu.usart().transmitting_enabled()) {
    // The transmit register never empties: the call waits out its time-out.
    const uint32_t start = mcu.ticks();
    while (mcu.ticks() - start < Timeout) {
      mcu.wait_for_event();
    }
    return HAL_TIMEOUT;
  }
  huart->gState = HAL_UART_STATE_BUSY_TX;
  // The time-out bounds the whole call, as on the chip. The data register takes the first two
  // bytes at once and each later one as its predecessor moves into the shift register, that is
  // as it starts on the line; once the time-out has passed the call stops handing bytes over, and
  // what it has handed over still goes out whole. (The chip's call returns at the time-out, one
  // or two characters before the last of those has left; this one returns after it.)
  const uint32_t start = mcu.ticks();
  const auto timed_out = [&] { return mcu.ticks() - start > Timeout; };
  HAL_StatusTypeDef status = HAL_OK;
  uint16_t handed_over = std::min<uint16_t>(Size, 2);
  // The data register empties: the call hands over the next byte, unless its time is up.
  const auto hand_over = [&] {
    if (handed_over < Size) {
      if (timed_out()) {
        status = HAL_TIMEOUT;
      } else {
        ++handed_over;
      }
    }
  };
  mcu.usart().take_transmit_flush();  // a flush before the call has nothing to empty
  for (uint16_t i = 0; i < handed_over; ++i) {
    if (mcu.gpio().routed(sim::PinId{sim::Port::A, 9}, 1)) {
      mcu.observer().serial_sent(pData[i], mcu.now());  // otherwise it never reaches the pad
    }
    if (i >= 1) {
      hand_over();
    }
    mcu.spend(mcu.usart().character_time());
    // A transmit flush requested by a handler meanwhile emptied the data register: the byte
    // waiting there never leaves, and the call, finding the register empty, hands over the next.
    if (mcu.usart().take_transmit_flush() && i + 1 < handed_over) {
      ++i;
      hand_over();
    }
  }
  if (status == HAL_OK && timed_out()) {
    status = HAL_TIMEOUT;  // the wait for the last byte to leave ran out first
  }
  huart->gState = HAL_UART_STATE_READY;
  return status;
}

HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size) {
  Mcu& mcu = Mcu::current();
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  apply_requests(mcu);
  if (huart->RxState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0 || huart->hdmarx == nullptr) {
    return HAL_ERROR;
  }
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  DMA_HandleTypeDef* hdma = huart->hdmarx;
  hdma->XferCpltCallback = reception_complete;
  hdma->XferErrorCallback = reception_error;
  hdma->State = HAL_DMA_STATE_BUSY;
  mcu.dma().start(dma_channel(hdma), pData, Size);
  mcu.usart().set_error_interrupt(true);
  mcu.usart().set_dma_reception(true);
  mcu.note_change();
  mcu.interrupt_point();
  return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
  Mcu& mcu = Mcu::current();
  if (huart == nullptr || huart->Instance != USART1) {
    return;
  }
  apply_requests(mcu);
  const uint32_t errors = mcu.usart().flags() & sim::kUsartErrors;
  if (errors == 0) {
    return;
  }
  mcu.usart().clear_flags(errors);
  if ((errors & sim::kUsartPe) != 0) {
    huart->ErrorCode = huart->ErrorCode | (HAL_UART_ERROR_PE);
  }
  if ((errors & sim::kUsartFe) != 0) {
    huart->ErrorCode = huart->ErrorCode | (HAL_UART_ERROR_FE);
  }
  if ((errors & sim::kUsartNe) != 0) {
    huart->ErrorCode = huart->ErrorCode | (HAL_UART_ERROR_NE);
  }
  if ((errors & sim::kUsartOre) != 0) {
    huart->ErrorCode = huart->ErrorCode | (HAL_UART_ERROR_ORE);
  }
  // A reception error ends a DMA reception; the firmware decides whether to restart it.
  end_reception(mcu, huart);
  if (const auto callback = mcu.firmware().uart_error) {
    callback(huart);
  }
}

}  // extern "C"
