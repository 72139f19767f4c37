// Reset entry and vector table of the STM32G070CB. Every handler the program does not define
// falls to Default_Handler, which spins until the watchdog (once started) resets the chip.
#include <cstdint>

extern "C" {

// Linker-script symbols; only their addresses carry meaning.
extern uint32_t _sidata[];  // load image of the initialised data, in flash
extern uint32_t _sdata[];   // initialised data in RAM
extern uint32_t _edata[];
extern uint32_t _sbss[];  // zero-initialised data
extern uint32_t _ebss[];
extern uint32_t _estack[];  // top of the stack, the end of RAM
// Static initialisers of the program and the libraries, run in this order.
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

void SystemInit(void);

void Reset_Handler(void);
void Default_Handler(void) noexcept;

#define WEAK_DEFAULT noexcept __attribute__((weak, alias("Default_Handler")))
void NMI_Handler(void) WEAK_DEFAULT;
void HardFault_Handler(void) WEAK_DEFAULT;
void SVC_Handler(void) WEAK_DEFAULT;
void PendSV_Handler(void) WEAK_DEFAULT;
void SysTick_Handler(void) WEAK_DEFAULT;
void WWDG_IRQHandler(void) WEAK_DEFAULT;
void RTC_TAMP_IRQHandler(void) WEAK_DEFAULT;
void FLASH_IRQHandler(void) WEAK_DEFAULT;
void RCC_IRQHandler(void) WEAK_DEFAULT;
void EXTI0_1_IRQHandler(void) WEAK_DEFAULT;
void EXTI2_3_IRQHandler(void) WEAK_DEFAULT;
void EXTI4_15_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Channel1_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Channel2_3_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Ch4_7_DMAMUX1_OVR_IRQHandler(void) WEAK_DEFAULT;
void ADC1_IRQHandler(void) WEAK_DEFAULT;
void TIM1_BRK_UP_TRG_COM_IRQHandler(void) WEAK_DEFAULT;
void TIM1_CC_IRQHandler(void) WEAK_DEFAULT;
void TIM3_IRQHandler(void) WEAK_DEFAULT;
void TIM6_IRQHandler(void) WEAK_DEFAULT;
void TIM7_IRQHandler(void) WEAK_DEFAULT;
void TIM14_IRQHandler(void) WEAK_DEFAULT;
void TIM15_IRQHandler(void) WEAK_DEFAULT;
void TIM16_IRQHandler(void) WEAK_DEFAULT;
void TIM17_IRQHandler(void) WEAK_DEFAULT;
void I2C1_IRQHandler(void) WEAK_DEFAULT;
void I2C2_IRQHandler(void) WEAK_DEFAULT;
void SPI1_IRQHandler(void) WEAK_DEFAULT;
void SPI2_IRQHandler(void) WEAK_DEFAULT;
void USART1_IRQHandler(void) WEAK_DEFAULT;
void USART2_IRQHandler(void) WEAK_DEFAULT;
void USART3_4_IRQHandler(void) WEAK_DEFAULT;
#undef WEAK_DEFAULT

}  // extern "C"

// The memory set-up of the reset entry, once the stack pointer is set.
extern "C" [[gnu::used]] void StartProgram(void) {
  SystemInit();
  const uint32_t* source = _sidata;
  for (uint32_t* word = _sdata; word < _edata; ++word) {
    *word = *source++;
  }
  for (uint32_t* word = _sbss; word < _ebss; ++word) {
    *word = 0;
  }
  for (auto* initialiser = __preinit_array_start; initialiser < __preinit_array_end;
       ++initialiser) {
    (*initialiser)();
  }
  for (auto* initialiser = __init_array_start; initialiser < __init_array_end; ++initialiser) {
    (*initialiser)();
  }
}

namespace {

using Handler = void (*)(void);

// A slot holds the initial stack pointer, a handler address, or 0 where the chip has no source.
union VectorSlot {
  uint32_t* stack_top;
  Handler handler;
};

constexpr uint32_t kVectorSlots = 46;

}  // namespace

// The stack pointer is set first, as a debugger may enter here with any stack. Should main ever
// return, the core stays here.
extern "C" [[gnu::naked]] void Reset_Handler(void) {
  __asm volatile(
      "ldr r0, 1f\n"
      "mov sp, r0\n"
      "bl StartProgram\n"
      "bl main\n"
      "b .\n"
      ".balign 4\n"
      "1: .word _estack\n");
}

extern "C" void Default_Handler(void) noexcept {
  while (true) {
  }
}

// Exception number n (IRQ number + 16) sits at word n.
extern "C" [[gnu::section(".isr_vector"),
             gnu::used]] constinit const VectorSlot g_pfnVectors[kVectorSlots] = {
    {.stack_top = _estack},
    {.handler = Reset_Handler},
    {.handler = NMI_Handler},
    {.handler = HardFault_Handler},
    {.handler = nullptr},  // 4-10 reserved
    {.handler = nullptr},
    {.handler = nullptr},
    {.handler = nullptr},
    {.handler = nullptr},
    {.handler = nullptr},
    {.handler = nullptr},
    {.handler = SVC_Handler},
    {.handler = nullptr},  // 12-13 reserved
    {.handler = nullptr},
    {.handler = PendSV_Handler},
    {.handler = SysTick_Handler},
    {.handler = WWDG_IRQHandler},  // IRQ 0
    {.handler = nullptr},          // IRQ 1 reserved
    {.handler = RTC_TAMP_IRQHandler},
    {.handler = FLASH_IRQHandler},
    {.handler = RCC_IRQHandler},
    {.handler = EXTI0_1_IRQHandler},
    {.handler = EXTI2_3_IRQHandler},
    {.handler = EXTI4_15_IRQHandler},
    {.handler = nullptr},  // IRQ 8 reserved
    {.handler = DMA1_Channel1_IRQHandler},
    {.handler = DMA1_Channel2_3_IRQHandler},
    {.handler = DMA1_Ch4_7_DMAMUX1_OVR_IRQHandler},
    {.handler = ADC1_IRQHandler},
    {.handler = TIM1_BRK_UP_TRG_COM_IRQHandler},
    {.handler = TIM1_CC_IRQHandler},
    {.handler = nullptr},  // IRQ 15 reserved
    {.handler = TIM3_IRQHandler},
    {.handler = TIM6_IRQHandler},
    {.handler = TIM7_IRQHandler},
    {.handler = TIM14_IRQHandler},
    {.handler = TIM15_IRQHandler},
    {.handler = TIM16_IRQHandler},
    {.handler = TIM17_IRQHandler},
    {.handler = I2C1_IRQHandler},
    {.handler = I2C2_IRQHandler},
    {.handler = SPI1_IRQHandler},
    {.handler = SPI2_IRQHandler},
    {.handler = USART1_IRQHandler},
    {.handler = USART2_IRQHandler},
    {.handler = USART3_4_IRQHandler},  // IRQ 29
};
