// Exception and interrupt entries. Each hands its unit to the driver, whose callbacks do the work.
#include "stm32g0xx_it.h"

#include <cstddef>
#include <cstring>

#include "adc.h"
#include "ext_var.h"
#include "indication.h"
#include "main.h"
#include "tim.h"
#include "usart.h"
#include "user_flash.h"

// Faults spin; once the watchdog runs, the missing refresh resets the chip. A stopped crystal
// does not return from HAL_RCC_NMI_IRQHandler. A double-bit error read from the parameter area
// only spoils that copy of the record: the reader skips it.
extern "C" void NMI_Handler(void) {
  HAL_RCC_NMI_IRQHandler();
  if (Flash_ECC_Fault_Taken() != 0U) {
    return;
  }
  while (true) {
    __NOP();
  }
}

// The crystal stopped under a running station: the clock security system has moved the chip to
// HSI16, a third of the clock every timing here is set for, and nothing timed can be trusted
// now. Both relays open and both square waves stop at once; the error trap then holds the
// station (interrupts off, no watchdog refresh) until the watchdog resets it, and start-up, which
// meets no crystal, ends in the same trap with every pin released.
extern "C" void HAL_RCC_CSSCallback(void) {
  GUN1RELAY_OFF;
  GUN2RELAY_OFF;
  HAL_TIM_PWM_Stop_IT(&htim3, TIM_CHANNEL_1);
  HAL_TIM_PWM_Stop_IT(&htim3, TIM_CHANNEL_2);
  Error_Handler();
}

extern "C" void HardFault_Handler(void) {
  while (true) {
    __NOP();
  }
}

extern "C" void SVC_Handler(void) {}

extern "C" void PendSV_Handler(void) {}

namespace {

// Ticks an input must read active in a row before its stop flag is set; release acts at once.
constexpr uint16_t kDebounceTicks = 100;
// While gun 1's pilot is off the CP lines are sampled every this many ticks.
constexpr unsigned char kIdleSamplingTicks = 101;

void Debounce(bool active, volatile uint16_t& count, volatile unsigned char& flag) {
  if (!active) {
    count = 0;
    flag = 0;
    return;
  }
  count = static_cast<uint16_t>(count + 1U);  // wraps; a held input keeps its flag
  if (count >= kDebounceTicks) {
    flag = 1;
  }
}

void CountDown(volatile uint16_t& countdown) {
  if (countdown != 0U) {
    countdown = static_cast<uint16_t>(countdown - 1U);
  }
}

}  // namespace

// 1 ms tick at priority 3: idle-time CP sampling, countdowns, the safety inputs, then the lights
// and buzzer, and last the time base.
extern "C" void SysTick_Handler(void) {
  if (pwm_start_stop == 0U) {
    ++adctempcnt;
    if (adctempcnt >= kIdleSamplingTicks) {
      adctempcnt = 0;
      // The sampling timer's expiry runs the same step; held off, it cannot break into this one
      // and runs right after it instead.
      HAL_NVIC_DisableIRQ(TIM7_IRQn);
      adc_check();
      HAL_NVIC_EnableIRQ(TIM7_IRQn);
    }
  }

  CountDown(blue_led_blink);
  CountDown(red_led_blink);
  CountDown(blue_led_blink_1);
  CountDown(buzzer_enable_time);
  CountDown(relay_close_holdoff);
  CountDown(relay_close_holdoff_1);
  CountDown(d_settle);
  CountDown(d_settle_1);

  Debounce(EMG_SW_READ == GPIO_PIN_RESET, Emergency_stop_count, Emergency_stop);
  Debounce(USERBUTTON2_READ == GPIO_PIN_RESET, user1_stop_count, user1_stop);
  Debounce(USERBUTTON3_READ == GPIO_PIN_RESET, user2_stop_count, user2_stop);
  if (configparameters.GFDBypassEn != 1U) {
    GFD_stop_count = 0;  // monitoring off: the input is not even read
    GFD_stop = 0;
  } else {
    Debounce(GFD_READ == GPIO_PIN_SET, GFD_stop_count, GFD_stop);
  }

  status_indication();
  HAL_IncTick();
}

// No clock interrupt source is enabled.
extern "C" void RCC_IRQHandler(void) {}

// Serial transmit channel; never started, since all sending is blocking.
extern "C" void DMA1_Channel1_IRQHandler(void) {
  HAL_DMA_IRQHandler(&hdma_usart1_tx);
}

// Shared vector: a completed conversion is served before a received byte.
extern "C" void DMA1_Channel2_3_IRQHandler(void) {
  HAL_DMA_IRQHandler(&hdma_adc1);
  HAL_DMA_IRQHandler(&hdma_usart1_rx);
}

extern "C" void ADC1_IRQHandler(void) {
  HAL_ADC_IRQHandler(&hadc1);
}

// CP timer: period start and compare match. Each one starts the sampling delay, so the CP lines
// are sampled about 0.2 ms into each half of the square wave; a running delay is not restarted.
extern "C" void TIM3_IRQHandler(void) {
  HAL_TIM_IRQHandler(&htim3);
  HAL_TIM_Base_Start_IT(&htim7);
}

extern "C" void TIM6_IRQHandler(void) {
  HAL_TIM_IRQHandler(&htim6);
}

// Sampling delay expired: one sampling step, then the delay stops (its counter is kept).
extern "C" void TIM7_IRQHandler(void) {
  HAL_TIM_IRQHandler(&htim7);
  adc_check();
  HAL_TIM_Base_Stop_IT(&htim7);
}

// Raised only by reception errors. Re-arming is refused while a reception runs, so it acts only
// when none does; the driver's handler then ends the failed one and the error callback restarts it.
// Only the receive side is flushed: with the FIFO off a transmit flush empties the data register,
// and the byte of an answer waiting there would never be sent.
extern "C" void USART1_IRQHandler(void) {
  __HAL_UART_SEND_REQ(&huart1, UART_RXDATA_FLUSH_REQUEST);
  HAL_UART_Receive_DMA(&huart1, const_cast<uint8_t*>(&rxchar), 1);
  HAL_UART_IRQHandler(&huart1);
}

// --- serial link: frame receiver and RFID decision ---------------------------------------------

namespace {

constexpr uint8_t kRfidStart = 0x02;
constexpr uint8_t kRfidEnd = 0x03;
constexpr uint8_t kConfigStart = '*';
constexpr uint8_t kConfigEnd = '#';
// Highest count at which a frame still takes a data byte: an RFID frame has at most 17 bytes (of
// which id keeps the first 15), a configuration frame at most 51 (positions 0 to 50 of rxbuff).
constexpr uint8_t kRfidLastDataCount = 15;
constexpr uint8_t kConfigLastDataCount = 49;
constexpr size_t kRfidEndPosition = 13;
constexpr size_t kTagLength = 12;
constexpr size_t kTagFieldSize = sizeof(configuration_para::gun1TagId);

// Length of a text that need not end within its field.
size_t BoundedLength(const char* text, size_t limit) {
  const void* nul = std::memchr(text, '\0', limit);
  return nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : limit;
}

// A stored tag is its field up to the first NUL. A field without one (the defaults) and an empty
// field (a removed tag) hold no tag, so they match no frame.
bool StoredTagMatches(const char (&field)[kTagFieldSize], const char* tag, size_t tag_length) {
  const size_t stored_length = BoundedLength(field, kTagFieldSize);
  if (stored_length == 0U || stored_length == kTagFieldSize) {
    return false;
  }
  return stored_length == tag_length && std::memcmp(field, tag, tag_length) == 0;
}

// The gun's own tag: it authorizes a gun waiting in B, or ends the charge the gun runs in C.
void DecideForGun(volatile charger_parameters& gun, uint8_t state) {
  if (state == STATE_B && gun.chargingStart == 0U) {
    gun.Authentication_done = 1;
  } else if (state == STATE_C && gun.chargingStart == 1U && gun.chargingStop == 0U) {
    gun.Authentication_done = 1;
    gun.chargingStop = 1;
  }
  gun.Type2_OCPP_Authorization_Flag = 0;
}

// Runs for frames that arrived whole, 14 bytes without a reception error; the frame test of the
// start and end positions stays as the reader's format demands.
void AuthorizeRfidFrame(void) {
  if (id[0] != kRfidStart || id[kRfidEndPosition] != kRfidEnd) {
    return;
  }
  char tagid[kTagLength + 1];
  std::memcpy(tagid, &id[1], kTagLength);
  tagid[kTagLength] = '\0';
  const size_t tag_length = BoundedLength(tagid, kTagLength);

  // Gun 1 first: a tag enrolled for both guns acts on gun 1 only.
  if (StoredTagMatches(configparameters.gun1TagId, tagid, tag_length)) {
    GUN1.Type2_OCPP_Authorization_Flag = 1;
  } else if (StoredTagMatches(configparameters.gun2TagId, tagid, tag_length)) {
    GUN2.Type2_OCPP_Authorization_Flag = 1;
  } else {
    // An unknown tag withdraws whatever authorization either gun still holds.
    GUN1.Authentication_done = 0;
    GUN2.Authentication_done = 0;
    GUN1.Type2_OCPP_Authorization_Flag = 0;
    GUN2.Type2_OCPP_Authorization_Flag = 0;
    return;
  }
  if (GUN1.Type2_OCPP_Authorization_Flag == 1U) {
    DecideForGun(GUN1, CURRENT_STATE);
  } else if (GUN2.Type2_OCPP_Authorization_Flag == 1U) {
    DecideForGun(GUN2, CURRENT_STATE_1);
  }
}

// 0x02, twelve tag characters, 0x03; 0x02 inside a frame is data. Bytes past position 14 are
// counted, not stored. Only a frame whose end byte comes at position 13 is decided on: id keeps
// the bytes of earlier frames, so a short frame would otherwise be read with an older end byte.
void RfidFraming(uint8_t byte, uint8_t& count) {
  if (byte == kRfidStart && startFrame == 0U) {
    startFrame = 1;
    count = 0;
    id[count] = byte;
    ++count;
  } else if (startFrame == 1U && byte != kRfidEnd && count <= kRfidLastDataCount) {
    if (count < sizeof(id)) {
      id[count] = byte;
    }
    ++count;
  } else if (startFrame == 1U && byte == kRfidEnd) {
    const bool whole = count == kRfidEndPosition;
    if (count < sizeof(id)) {
      id[count] = byte;
    }
    count = 0;
    startFrame = 0;
    if (whole) {
      AuthorizeRfidFrame();
    }
  } else {
    startFrame = 0;  // outside a frame, or the frame ran too long
  }
}

// '*', command, sub-code, arguments, '#'. A '*' always starts a frame: one inside a frame means
// that frame's '#' never came (a person starting again, or a lost byte), so the open frame is
// abandoned rather than merged into the new one, which could carry out the older command (no
// command or tag uses '*' as data). The processor copies a waiting frame as soon as it sees it; a
// frame that starts while one still waits (the processor is busy with the previous one) would
// overwrite it, so that frame is received to its end and dropped whole. rxbuff is written through
// a volatile view so that the frame's last byte is stored before the flag that hands it over.
void ConfigurationFraming(uint8_t byte, uint8_t& count, bool& dropping) {
  volatile uint8_t* const frame = rxbuff;
  if (byte == kConfigStart) {
    startFrame = 1;
    count = 0;
    dropping = cmdrxd == 1U;
    if (!dropping) {
      frame[count] = byte;
    }
    ++count;
  } else if (startFrame == 1U && byte != kConfigEnd && count <= kConfigLastDataCount) {
    if (!dropping) {
      frame[count] = byte;
    }
    ++count;
  } else if (startFrame == 1U && byte == kConfigEnd) {
    if (!dropping && count < sizeof(rxbuff)) {
      frame[count] = byte;
      cmdrxd = 1;
      configmode = 1;
    }
    count = 0;
    startFrame = 0;
  } else {
    startFrame = 0;  // outside a frame, or one that ran too long
  }
}

// Whether bytes before this one may be missing, or this one is damaged. A byte the line flagged
// (framing, noise, parity) is copied into the cell like any other, and its transfer's interrupt
// can run before the serial interrupt that reports the error (both pending at the same level,
// the transfer's first); an overrun means the bytes after this one were lost. While the record is
// written the core stalls for up to an erase, and bytes arriving meanwhile overwrite each other
// in the cell: the one handled afterwards need not follow the bytes handled before it.
bool ByteMayBeLost(void) {
  return __HAL_UART_GET_FLAG(&huart1, UART_FLAG_FE) || __HAL_UART_GET_FLAG(&huart1, UART_FLAG_NE) ||
         __HAL_UART_GET_FLAG(&huart1, UART_FLAG_PE) ||
         __HAL_UART_GET_FLAG(&huart1, UART_FLAG_ORE) || flash_writing != 0U;
}

}  // namespace

// One call per received byte. The boot window decides the framing: configuration frames while it
// is open, RFID frames once it has closed.
extern "C" void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart) {
  static uint8_t lclcounter = 0;        // bytes of the current frame so far
  static bool lclframedropped = false;  // the configuration frame in progress is not stored
  if (huart == nullptr || huart->Instance != USART1) {
    return;
  }
  const uint8_t byte = rxchar;
  if (ByteMayBeLost()) {
    // Taken as received, the frame in progress could merge with another frame's bytes into a
    // command nobody sent, or end early at a damaged end byte: it is abandoned with this byte,
    // and bytes are dropped up to the next start byte.
    startFrame = 0;
  } else if (ui8fivesectimeout == 1U) {
    RfidFraming(byte, lclcounter);
  } else {
    ConfigurationFraming(byte, lclcounter, lclframedropped);
  }
  rxchar = 0;
}

// A reception error ended the reception; restart it. The frame in progress lost a byte, so it is
// abandoned: taken as received it could carry another command or pass as a tag.
extern "C" void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart) {
  if (huart == nullptr || huart->Instance != USART1) {
    return;
  }
  startFrame = 0;
  HAL_UART_Receive_DMA(&huart1, const_cast<uint8_t*>(&rxchar), 1);
}
