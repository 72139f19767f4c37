// Host-test backend of the register-level driver: the same driver sources, built for the host,
// find their register blocks in ordinary memory instead of at the chip's addresses. Blocks keep
// their hardware layout where the driver computes addresses (DMA channels 0x14 apart).
#pragma once

#include "../Inc/chip_core.h"

// A DMA channel's registers followed by the unused word before the next channel.
struct ChipTestDmaChannel {
  DMA_Channel_TypeDef registers;
  uint32_t reserved;
};

struct ChipTestDma {
  DMA_TypeDef common;
  ChipTestDmaChannel channel[7];
};

struct ChipTestRegisters {
  GPIO_TypeDef gpioa, gpiob, gpioc, gpiod, gpiof;
  TIM_TypeDef tim3, tim6, tim7;
  IWDG_TypeDef iwdg;
  PWR_TypeDef pwr;
  ADC_TypeDef adc1;
  USART_TypeDef usart1;
  ChipTestDma dma1;
  DMAMUX_Channel_TypeDef dmamux1_channel[7];
  RCC_TypeDef rcc;
  FLASH_TypeDef flash;
  SysTick_Type systick;
  NVIC_Type nvic;
  SCB_Type scb;
};

extern "C" {
// The chip's register blocks and its main flash memory, in host memory.
extern ChipTestRegisters chip_test_registers;
extern uint32_t chip_test_flash[];
// Per double word of flash: its check bits do not match (a write cut short).
extern bool chip_test_flash_ecc_fault[];
// A read of a double word whose check bits do not match sets FLASH_ECCR.ECCD with its address
// and enters the firmware's NMI_Handler, as the chip does.
void FLASH_MEMORY_READ_CHECK(uint32_t address);

// Interrupt masking is recorded; a wait step (__NOP) lets the test's model of the hardware and
// time move on, and ends a run that spins with interrupts masked (the fatal-error trap).
void __disable_irq(void);
void __enable_irq(void);
void __NOP(void);
void __DSB(void);
void __ISB(void);
}

#define GPIOA (&chip_test_registers.gpioa)
#define GPIOB (&chip_test_registers.gpiob)
#define GPIOC (&chip_test_registers.gpioc)
#define GPIOD (&chip_test_registers.gpiod)
#define GPIOF (&chip_test_registers.gpiof)
#define TIM3 (&chip_test_registers.tim3)
#define TIM6 (&chip_test_registers.tim6)
#define TIM7 (&chip_test_registers.tim7)
#define IWDG (&chip_test_registers.iwdg)
#define PWR (&chip_test_registers.pwr)
#define ADC1 (&chip_test_registers.adc1)
#define USART1 (&chip_test_registers.usart1)
#define DMA1 (&chip_test_registers.dma1.common)
#define DMA1_Channel1 (&chip_test_registers.dma1.channel[0].registers)
#define DMA1_Channel2 (&chip_test_registers.dma1.channel[1].registers)
#define DMA1_Channel3 (&chip_test_registers.dma1.channel[2].registers)
#define DMAMUX1_Channel0 (&chip_test_registers.dmamux1_channel[0])
#define RCC (&chip_test_registers.rcc)
#define FLASH (&chip_test_registers.flash)
#define SysTick (&chip_test_registers.systick)
#define NVIC (&chip_test_registers.nvic)
#define SCB (&chip_test_registers.scb)

inline volatile uint32_t* FLASH_MEMORY_WORD(uint32_t address) {
  return &chip_test_flash[(address - FLASH_BASE) / 4U];
}
