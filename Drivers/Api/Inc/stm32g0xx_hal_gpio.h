// GPIO: pin set-up, writes, toggles and reads.
#pragma once

#include "stm32g070xx.h"

// One bit per pin, so pins of one port combine by OR: pins 0 and 3 give 0x0009.
#define GPIO_PIN_0 static_cast<uint16_t>(0x0001U)
#define GPIO_PIN_1 static_cast<uint16_t>(0x0002U)
#define GPIO_PIN_2 static_cast<uint16_t>(0x0004U)
#define GPIO_PIN_3 static_cast<uint16_t>(0x0008U)
#define GPIO_PIN_4 static_cast<uint16_t>(0x0010U)
#define GPIO_PIN_5 static_cast<uint16_t>(0x0020U)
#define GPIO_PIN_6 static_cast<uint16_t>(0x0040U)
#define GPIO_PIN_7 static_cast<uint16_t>(0x0080U)
#define GPIO_PIN_8 static_cast<uint16_t>(0x0100U)
#define GPIO_PIN_9 static_cast<uint16_t>(0x0200U)
#define GPIO_PIN_10 static_cast<uint16_t>(0x0400U)
#define GPIO_PIN_11 static_cast<uint16_t>(0x0800U)
#define GPIO_PIN_12 static_cast<uint16_t>(0x1000U)
#define GPIO_PIN_13 static_cast<uint16_t>(0x2000U)
#define GPIO_PIN_14 static_cast<uint16_t>(0x4000U)
#define GPIO_PIN_15 static_cast<uint16_t>(0x8000U)

// Mode: bits 1:0 are the MODER value, bit 4 selects open drain.
#define GPIO_MODE_INPUT 0x00000000U
#define GPIO_MODE_OUTPUT_PP 0x00000001U
#define GPIO_MODE_OUTPUT_OD 0x00000011U
#define GPIO_MODE_AF_PP 0x00000002U
// Read as two parts: 0x12 & 3 is 2, the alternate function mode, and the remaining 0x10 is the
// open drain flag.
#define GPIO_MODE_AF_OD 0x00000012U
#define GPIO_MODE_ANALOG 0x00000003U

// Unshifted two-bit PUPDR value; pin n takes it at bit 2n, so a pull-up on pin 5 is 1 << 10.
#define GPIO_NOPULL 0x00000000U
#define GPIO_PULLUP 0x00000001U
#define GPIO_PULLDOWN 0x00000002U

#define GPIO_SPEED_FREQ_VERY_LOW 0x00000000U
#define GPIO_SPEED_FREQ_LOW 0x00000001U
#define GPIO_SPEED_FREQ_HIGH 0x00000002U
#define GPIO_SPEED_FREQ_VERY_HIGH 0x00000003U

// Both are 1 because the number is chosen per pin: the same number leads to different peripherals
// on different pins.
#define GPIO_AF1_TIM3 static_cast<uint8_t>(0x01U)
#define GPIO_AF1_USART1 static_cast<uint8_t>(0x01U)

enum GPIO_PinState : uint8_t {
  GPIO_PIN_RESET = 0U,
  GPIO_PIN_SET = 1U,
};

struct GPIO_InitTypeDef {
  uint32_t Pin;
  uint32_t Mode;
  uint32_t Pull;
  uint32_t Speed;
  uint32_t Alternate;
};

extern "C" {
void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
// GPIO_Pin is a mask and not a pin number: passing 5 would write pins 0 and 2.
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
}
