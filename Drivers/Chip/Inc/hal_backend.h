// Chip backend of the driver API: every register block at its fixed address on the STM32G070,
// and the core intrinsics as single instructions.
#pragma once

#include "chip_core.h"

#define GPIOA (reinterpret_cast<GPIO_TypeDef*>(0x50000000UL))
#define GPIOB (reinterpret_cast<GPIO_TypeDef*>(0x50000400UL))
#define GPIOC (reinterpret_cast<GPIO_TypeDef*>(0x50000800UL))
#define GPIOD (reinterpret_cast<GPIO_TypeDef*>(0x50000C00UL))
#define GPIOF (reinterpret_cast<GPIO_TypeDef*>(0x50001400UL))
#define TIM3 (reinterpret_cast<TIM_TypeDef*>(0x40000400UL))
#define TIM6 (reinterpret_cast<TIM_TypeDef*>(0x40001000UL))
#define TIM7 (reinterpret_cast<TIM_TypeDef*>(0x40001400UL))
#define IWDG (reinterpret_cast<IWDG_TypeDef*>(0x40003000UL))
#define PWR (reinterpret_cast<PWR_TypeDef*>(0x40007000UL))
#define ADC1 (reinterpret_cast<ADC_TypeDef*>(0x40012400UL))
#define USART1 (reinterpret_cast<USART_TypeDef*>(0x40013800UL))
#define DMA1 (reinterpret_cast<DMA_TypeDef*>(0x40020000UL))
// DMA channel n's registers start at DMA1 + 8 + 0x14 (n - 1); its request multiplexer channel
// is n - 1.
#define DMA1_Channel1 (reinterpret_cast<DMA_Channel_TypeDef*>(0x40020008UL))
#define DMA1_Channel2 (reinterpret_cast<DMA_Channel_TypeDef*>(0x4002001CUL))
#define DMA1_Channel3 (reinterpret_cast<DMA_Channel_TypeDef*>(0x40020030UL))
#define DMAMUX1_Channel0 (reinterpret_cast<DMAMUX_Channel_TypeDef*>(0x40020800UL))
#define RCC (reinterpret_cast<RCC_TypeDef*>(0x40021000UL))
#define FLASH (reinterpret_cast<FLASH_TypeDef*>(0x40022000UL))
#define SysTick (reinterpret_cast<SysTick_Type*>(0xE000E010UL))
#define NVIC (reinterpret_cast<NVIC_Type*>(0xE000E100UL))
#define SCB (reinterpret_cast<SCB_Type*>(0xE000ED00UL))

// The flash memory word at Address, as the core reads and the flash controller programs it.
inline volatile uint32_t* FLASH_MEMORY_WORD(uint32_t address) {
  return reinterpret_cast<volatile uint32_t*>(address);
}

// On the chip a read that fails its error-correction check raises the non-maskable interrupt by
// itself.
inline void FLASH_MEMORY_READ_CHECK(uint32_t /*address*/) {}

// The memory clobbers keep the compiler from moving memory accesses across a mask change or
// barrier.
inline void __disable_irq(void) {
  __asm volatile("cpsid i" ::: "memory");
}
inline void __enable_irq(void) {
  __asm volatile("cpsie i" ::: "memory");
}
inline void __NOP(void) {
  __asm volatile("nop");
}
inline void __DSB(void) {
  __asm volatile("dsb 0xF" ::: "memory");
}
inline void __ISB(void) {
  __asm volatile("isb 0xF" ::: "memory");
}
