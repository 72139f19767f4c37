// Device description of the STM32G070CB as our driver API sees it: interrupt numbers, register
// blocks in their hardware layout and the few bit masks the firmware touches directly. Where the
// blocks live is the backend's business (hal_backend.h): fixed addresses on the chip, a register
// space in memory on the simulated board.
#pragma once

#include "stm32g0xx_hal_def.h"

enum IRQn_Type : int8_t {
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  SVC_IRQn = -5,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  WWDG_IRQn = 0,
  RTC_TAMP_IRQn = 2,
  FLASH_IRQn = 3,
  RCC_IRQn = 4,
  EXTI0_1_IRQn = 5,
  EXTI2_3_IRQn = 6,
  EXTI4_15_IRQn = 7,
  DMA1_Channel1_IRQn = 9,
  DMA1_Channel2_3_IRQn = 10,
  DMA1_Ch4_7_DMAMUX1_OVR_IRQn = 11,
  ADC1_IRQn = 12,
  TIM1_BRK_UP_TRG_COM_IRQn = 13,
  TIM1_CC_IRQn = 14,
  TIM3_IRQn = 16,
  TIM6_IRQn = 17,
  TIM7_IRQn = 18,
  TIM14_IRQn = 19,
  TIM15_IRQn = 20,
  TIM16_IRQn = 21,
  TIM17_IRQn = 22,
  I2C1_IRQn = 23,
  I2C2_IRQn = 24,
  SPI1_IRQn = 25,
  SPI2_IRQn = 26,
  USART1_IRQn = 27,
  USART2_IRQn = 28,
  USART3_4_IRQn = 29,
};

struct GPIO_TypeDef {
  __IO uint32_t MODER;
  __IO uint32_t OTYPER;
  __IO uint32_t OSPEEDR;
  __IO uint32_t PUPDR;
  __IO uint32_t IDR;
  __IO uint32_t ODR;
  __IO uint32_t BSRR;
  __IO uint32_t LCKR;
  __IO uint32_t AFR[2];
  __IO uint32_t BRR;
};

struct TIM_TypeDef {
  __IO uint32_t CR1;
  __IO uint32_t CR2;
  __IO uint32_t SMCR;
  __IO uint32_t DIER;
  __IO uint32_t SR;
  __IO uint32_t EGR;
  __IO uint32_t CCMR1;
  __IO uint32_t CCMR2;
  __IO uint32_t CCER;
  __IO uint32_t CNT;
  __IO uint32_t PSC;
  __IO uint32_t ARR;
  __IO uint32_t RCR;
  __IO uint32_t CCR1;
  __IO uint32_t CCR2;
  __IO uint32_t CCR3;
  __IO uint32_t CCR4;
  __IO uint32_t BDTR;
  __IO uint32_t DCR;
  __IO uint32_t DMAR;
  __IO uint32_t OR1;
  __IO uint32_t CCMR3;
  __IO uint32_t CCR5;
  __IO uint32_t CCR6;
  __IO uint32_t AF1;
  __IO uint32_t AF2;
  __IO uint32_t TISEL;
};

struct ADC_TypeDef {
  __IO uint32_t ISR;
  __IO uint32_t IER;
  __IO uint32_t CR;
  __IO uint32_t CFGR1;
  __IO uint32_t CFGR2;
  __IO uint32_t SMPR;
  uint32_t RESERVED1;
  uint32_t RESERVED2;
  __IO uint32_t AWD1TR;
  __IO uint32_t AWD2TR;
  __IO uint32_t CHSELR;
  __IO uint32_t AWD3TR;
  uint32_t RESERVED3[4];
  __IO uint32_t DR;
  uint32_t RESERVED4[23];
  __IO uint32_t AWD2CR;
  __IO uint32_t AWD3CR;
  uint32_t RESERVED5[3];
  __IO uint32_t CALFACT;
};

struct ADC_Common_TypeDef {
  __IO uint32_t CCR;
};

struct DMA_TypeDef {
  __IO uint32_t ISR;
  __IO uint32_t IFCR;
};

struct DMA_Channel_TypeDef {
  __IO uint32_t CCR;
  __IO uint32_t CNDTR;
  __IO uint32_t CPAR;
  __IO uint32_t CMAR;
};

struct DMAMUX_Channel_TypeDef {
  __IO uint32_t CCR;
};

struct USART_TypeDef {
  __IO uint32_t CR1;
  __IO uint32_t CR2;
  __IO uint32_t CR3;
  __IO uint32_t BRR;
  __IO uint32_t GTPR;
  __IO uint32_t RTOR;
  __IO uint32_t RQR;
  __IO uint32_t ISR;
  __IO uint32_t ICR;
  __IO uint32_t RDR;
  __IO uint32_t TDR;
  __IO uint32_t PRESC;
};

struct FLASH_TypeDef {
  __IO uint32_t ACR;
  uint32_t RESERVED1;
  __IO uint32_t KEYR;
  __IO uint32_t OPTKEYR;
  __IO uint32_t SR;
  __IO uint32_t CR;
  __IO uint32_t ECCR;
  uint32_t RESERVED2;
  __IO uint32_t OPTR;
};

struct IWDG_TypeDef {
  __IO uint32_t KR;
  __IO uint32_t PR;
  __IO uint32_t RLR;
  __IO uint32_t SR;
  __IO uint32_t WINR;
};

struct RCC_TypeDef {
  __IO uint32_t CR;
  __IO uint32_t ICSCR;
  __IO uint32_t CFGR;
  __IO uint32_t PLLCFGR;
  uint32_t RESERVED0;
  uint32_t RESERVED1;
  __IO uint32_t CIER;
  __IO uint32_t CIFR;
  __IO uint32_t CICR;
  __IO uint32_t IOPRSTR;
  __IO uint32_t AHBRSTR;
  __IO uint32_t APBRSTR1;
  __IO uint32_t APBRSTR2;
  __IO uint32_t IOPENR;
  __IO uint32_t AHBENR;
  __IO uint32_t APBENR1;
  __IO uint32_t APBENR2;
  __IO uint32_t IOPSMENR;
  __IO uint32_t AHBSMENR;
  __IO uint32_t APBSMENR1;
  __IO uint32_t APBSMENR2;
  __IO uint32_t CCIPR;
  uint32_t RESERVED2;
  __IO uint32_t BDCR;
  __IO uint32_t CSR;
};

struct PWR_TypeDef {
  __IO uint32_t CR1;
  __IO uint32_t CR2;
  __IO uint32_t CR3;
  __IO uint32_t CR4;
  __IO uint32_t SR1;
  __IO uint32_t SR2;
  __IO uint32_t SCR;
};

#define FLASH_BASE 0x08000000UL
#define FLASH_SIZE 0x00020000UL
#define FLASH_PAGE_SIZE 0x00000800UL
#define FLASH_PAGE_NB 64U

// Bits the firmware writes directly.
#define FLASH_CR_PG (1U << 0)
#define FLASH_CR_PER (1U << 1)
#define FLASH_CR_STRT (1U << 16)
#define FLASH_CR_LOCK (1U << 31)
// Error-correction register: a double-bit error, and the double word it was read from (counted
// in double words from FLASH_BASE).
#define FLASH_ECCR_ECCD (1U << 31)
#define FLASH_ECCR_ADDR_ECC 0x3FFFU

#define USART_RQR_RXFRQ (1U << 3)
#define USART_RQR_TXFRQ (1U << 4)
// Reception errors in the status register; they stay set until cleared through ICR.
#define USART_ISR_PE (1U << 0)
#define USART_ISR_FE (1U << 1)
#define USART_ISR_NE (1U << 2)
#define USART_ISR_ORE (1U << 3)

// The peripheral instances (GPIOA, TIM3, USART1, ...) and the core intrinsics come from the
// backend.
#include "hal_backend.h"
