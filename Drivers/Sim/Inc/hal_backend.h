// Simulated-board backend of the driver API: the peripheral register space is a block of host
// memory owned by the simulated microcontroller, and the core intrinsics are calls into it.
#pragma once

struct SimRegisterSpace {
  GPIO_TypeDef gpioa, gpiob, gpioc, gpiod, gpiof;
  TIM_TypeDef tim3, tim6, tim7;
  ADC_TypeDef adc1;
  ADC_Common_TypeDef adc_common;
  DMA_TypeDef dma1;
  DMA_Channel_TypeDef dma1_channel[7];
  DMAMUX_Channel_TypeDef dmamux1_channel[7];
  USART_TypeDef usart1;
  FLASH_TypeDef flash;
  IWDG_TypeDef iwdg;
  RCC_TypeDef rcc;
  PWR_TypeDef pwr;
};

extern "C" {
// The memory-mapped peripherals of the one simulated chip of this process.
extern SimRegisterSpace sim_registers;

void __disable_irq(void);
void __enable_irq(void);
// With interrupts masked nothing but a reset can change what the core does, so the simulated core
// lets time run to the next event instead of spending a cycle.
void __NOP(void);
}

#define GPIOA (&sim_registers.gpioa)
#define GPIOB (&sim_registers.gpiob)
#define GPIOC (&sim_registers.gpioc)
#define GPIOD (&sim_registers.gpiod)
#define GPIOF (&sim_registers.gpiof)
#define TIM3 (&sim_registers.tim3)
#define TIM6 (&sim_registers.tim6)
#define TIM7 (&sim_registers.tim7)
#define ADC1 (&sim_registers.adc1)
#define DMA1 (&sim_registers.dma1)
#define DMA1_Channel1 (&sim_registers.dma1_channel[0])
#define DMA1_Channel2 (&sim_registers.dma1_channel[1])
#define DMA1_Channel3 (&sim_registers.dma1_channel[2])
#define USART1 (&sim_registers.usart1)
#define FLASH (&sim_registers.flash)
#define IWDG (&sim_registers.iwdg)
#define RCC (&sim_registers.rcc)
#define PWR (&sim_registers.pwr)
