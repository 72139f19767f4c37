// Board signals, their pins and shorthands, and the program's top-level functions.
#pragma once

#include "stm32g0xx_hal.h"

// Pin n of a port is bit n of the port's pin mask.
inline constexpr uint16_t GFD_Pin = 1U << 13;  // ground-fault detector, high = fault
#define GFD_GPIO_Port GPIOC
inline constexpr uint16_t CP1_ADC_Pin = 1U << 0;  // CP voltage of gun 1, ADC channel 0
#define CP1_ADC_GPIO_Port GPIOA
inline constexpr uint16_t CP2_ADC_Pin = 1U << 1;  // CP voltage of gun 2, ADC channel 1
#define CP2_ADC_GPIO_Port GPIOA
inline constexpr uint16_t CP1_PWM_Pin = 1U << 6;  // CP square wave of gun 1, TIM3 channel 1
#define CP1_PWM_GPIO_Port GPIOA
inline constexpr uint16_t CP2_PWM_Pin = 1U << 7;  // CP square wave of gun 2, TIM3 channel 2
#define CP2_PWM_GPIO_Port GPIOA
inline constexpr uint16_t RFID_TX_Pin = 1U << 9;  // USART1 transmit
#define RFID_TX_GPIO_Port GPIOA
inline constexpr uint16_t RFID_RX_Pin = 1U << 10;  // USART1 receive
#define RFID_RX_GPIO_Port GPIOA
inline constexpr uint16_t EM_SWITCH_Pin = 1U << 15;  // emergency switch, low = pressed
#define EM_SWITCH_GPIO_Port GPIOA

// Relays are active-low; lights and buzzer active-high.
inline constexpr uint16_t RELAY_GUN1_Pin = 1U << 0;
#define RELAY_GUN1_GPIO_Port GPIOB
inline constexpr uint16_t RELAY_GUN2_Pin = 1U << 1;
#define RELAY_GUN2_GPIO_Port GPIOB
inline constexpr uint16_t BUZZER_Pin = 1U << 3;
#define BUZZER_GPIO_Port GPIOB
inline constexpr uint16_t LED2_B_Pin = 1U << 4;
#define LED2_B_GPIO_Port GPIOB
inline constexpr uint16_t LED2_G_Pin = 1U << 5;
#define LED2_G_GPIO_Port GPIOB
inline constexpr uint16_t LED2_R_Pin = 1U << 6;
#define LED2_R_GPIO_Port GPIOB
inline constexpr uint16_t LED1_B_Pin = 1U << 7;
#define LED1_B_GPIO_Port GPIOB
inline constexpr uint16_t LED1_G_Pin = 1U << 8;
#define LED1_G_GPIO_Port GPIOB
inline constexpr uint16_t LED1_R_Pin = 1U << 9;
#define LED1_R_GPIO_Port GPIOB

// Buttons, low = pressed: USER_BUTTON2 stops gun 1, USER_BUTTON3 gun 2; USER_BUTTON1 is unused.
inline constexpr uint16_t USER_BUTTON1_Pin = 1U << 0;
#define USER_BUTTON1_GPIO_Port GPIOD
inline constexpr uint16_t USER_BUTTON2_Pin = 1U << 1;
#define USER_BUTTON2_GPIO_Port GPIOD
inline constexpr uint16_t USER_BUTTON3_Pin = 1U << 3;
#define USER_BUTTON3_GPIO_Port GPIOD

#define GUN1RELAY_ON HAL_GPIO_WritePin(RELAY_GUN1_GPIO_Port, RELAY_GUN1_Pin, GPIO_PIN_RESET)
#define GUN1RELAY_OFF HAL_GPIO_WritePin(RELAY_GUN1_GPIO_Port, RELAY_GUN1_Pin, GPIO_PIN_SET)
#define GUN2RELAY_ON HAL_GPIO_WritePin(RELAY_GUN2_GPIO_Port, RELAY_GUN2_Pin, GPIO_PIN_RESET)
#define GUN2RELAY_OFF HAL_GPIO_WritePin(RELAY_GUN2_GPIO_Port, RELAY_GUN2_Pin, GPIO_PIN_SET)

#define LED1R_ON HAL_GPIO_WritePin(LED1_R_GPIO_Port, LED1_R_Pin, GPIO_PIN_SET)
#define LED1G_ON HAL_GPIO_WritePin(LED1_G_GPIO_Port, LED1_G_Pin, GPIO_PIN_SET)
#define LED1B_ON HAL_GPIO_WritePin(LED1_B_GPIO_Port, LED1_B_Pin, GPIO_PIN_SET)
#define LED2R_ON HAL_GPIO_WritePin(LED2_R_GPIO_Port, LED2_R_Pin, GPIO_PIN_SET)
#define LED2G_ON HAL_GPIO_WritePin(LED2_G_GPIO_Port, LED2_G_Pin, GPIO_PIN_SET)
#define LED2B_ON HAL_GPIO_WritePin(LED2_B_GPIO_Port, LED2_B_Pin, GPIO_PIN_SET)

#define LED1R_OFF HAL_GPIO_WritePin(LED1_R_GPIO_Port, LED1_R_Pin, GPIO_PIN_RESET)
#define LED1G_OFF HAL_GPIO_WritePin(LED1_G_GPIO_Port, LED1_G_Pin, GPIO_PIN_RESET)
#define LED1B_OFF HAL_GPIO_WritePin(LED1_B_GPIO_Port, LED1_B_Pin, GPIO_PIN_RESET)
#define LED2R_OFF HAL_GPIO_WritePin(LED2_R_GPIO_Port, LED2_R_Pin, GPIO_PIN_RESET)
#define LED2G_OFF HAL_GPIO_WritePin(LED2_G_GPIO_Port, LED2_G_Pin, GPIO_PIN_RESET)
#define LED2B_OFF HAL_GPIO_WritePin(LED2_B_GPIO_Port, LED2_B_Pin, GPIO_PIN_RESET)

#define TOGGLE_LED1R HAL_GPIO_TogglePin(LED1_R_GPIO_Port, LED1_R_Pin)
#define TOGGLE_LED1G HAL_GPIO_TogglePin(LED1_G_GPIO_Port, LED1_G_Pin)
#define TOGGLE_LED1B HAL_GPIO_TogglePin(LED1_B_GPIO_Port, LED1_B_Pin)
#define TOGGLE_LED2R HAL_GPIO_TogglePin(LED2_R_GPIO_Port, LED2_R_Pin)
#define TOGGLE_LED2G HAL_GPIO_TogglePin(LED2_G_GPIO_Port, LED2_G_Pin)
#define TOGGLE_LED2B HAL_GPIO_TogglePin(LED2_B_GPIO_Port, LED2_B_Pin)

#define ALL_LED_G1_OFF \
  do {                 \
    LED1R_OFF;         \
    LED1G_OFF;         \
    LED1B_OFF;         \
  } while (0)
#define ALL_LED_G2_OFF \
  do {                 \
    LED2R_OFF;         \
    LED2G_OFF;         \
    LED2B_OFF;         \
  } while (0)

#define BUZZER_ON HAL_GPIO_WritePin(BUZZER_GPIO_Port, BUZZER_Pin, GPIO_PIN_SET)
#define BUZZER_OFF HAL_GPIO_WritePin(BUZZER_GPIO_Port, BUZZER_Pin, GPIO_PIN_RESET)
#define TOGGLE_BUZZER HAL_GPIO_TogglePin(BUZZER_GPIO_Port, BUZZER_Pin)

// Input levels: 1 = high.
#define GFD_READ HAL_GPIO_ReadPin(GFD_GPIO_Port, GFD_Pin)
#define EMG_SW_READ HAL_GPIO_ReadPin(EM_SWITCH_GPIO_Port, EM_SWITCH_Pin)
#define USERBUTTON1_READ HAL_GPIO_ReadPin(USER_BUTTON1_GPIO_Port, USER_BUTTON1_Pin)
#define USERBUTTON2_READ HAL_GPIO_ReadPin(USER_BUTTON2_GPIO_Port, USER_BUTTON2_Pin)
#define USERBUTTON3_READ HAL_GPIO_ReadPin(USER_BUTTON3_GPIO_Port, USER_BUTTON3_Pin)

// Fatal error: interrupts off, then spin until the watchdog (if running) resets the chip.
extern "C" [[noreturn]] void Error_Handler(void);

void SystemClock_Config(void);
void AC_TYPE2(void);
void AC_TYPE2_1(void);
void adc_check(void);
void configuraitonmode(void);
