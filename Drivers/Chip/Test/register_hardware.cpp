// The host model of the chip's hardware for the register-level driver: reset values and what the
// units do on their own while the driver waits.
#include <cstring>
#include <initializer_list>

#include "adc.h"
#include "chip_test.h"
#include "dma.h"
#include "iwdg.h"
#include "stm32g0xx_hal.h"
#include "tim.h"
#include "usart.h"

namespace chip_test {
namespace {

// `ready` set while `on` is (always when on == 0), if the hardware works.
uint32_t Follow(uint32_t reg, uint32_t on, uint32_t ready, bool works) {
  const bool set = works && (on == 0U || (reg & on) != 0U);
  return set ? (reg | ready) : (reg & ~ready);
}

}  // namespace

void Hardware::Step() const {
  RCC_TypeDef& rcc = *RCC;
  rcc.CR = Follow(rcc.CR, 1U << 16, 1U << 17, crystal_works);       // HSEON -> HSERDY
  rcc.CR = Follow(rcc.CR, 1U << 24, 1U << 25, true);                // PLLON -> PLLRDY
  rcc.CSR = Follow(rcc.CSR, 1U << 0, 1U << 1, true);                // LSION -> LSIRDY
  rcc.CFGR = (rcc.CFGR & ~(0x7U << 3)) | ((rcc.CFGR & 0x7U) << 3);  // SW -> SWS
  rcc.CIFR = rcc.CIFR & ~(rcc.CICR & (1U << 8));                    // CSSC clears CSSF
  rcc.CICR = 0;                                                     // write-only
  ADC1->ISR = Follow(ADC1->ISR, 0, 1U << 13, true);                 // channel configuration taken
  ADC1->ISR = (ADC1->CR & 1U) != 0U ? ADC1->ISR | 1U : ADC1->ISR;   // ADEN -> ADRDY
  const uint32_t enabled = (USART1->CR1 & 1U) != 0U ? USART1->CR1 : 0U;
  USART1->ISR = (USART1->ISR & ~(3U << 21)) | ((enabled & (1U << 3)) << 18) |
                ((enabled & (1U << 2)) << 20);  // TE, RE -> TEACK, REACK
  IWDG->SR = watchdog_takes_settings ? 0U : 0x3U;
  // A page erase started is over at the next step (the driver has cleared PER by then).
  if ((FLASH->CR & FLASH_CR_STRT) != 0U) {
    const uint32_t page = (FLASH->CR >> 3U) & 0x3FU;
    std::memset(&chip_test_flash[page * FLASH_PAGE_SIZE / 4U], 0xFF, FLASH_PAGE_SIZE);
    std::memset(&chip_test_flash_ecc_fault[page * FLASH_PAGE_SIZE / 8U], 0, FLASH_PAGE_SIZE / 8U);
    FLASH->CR = FLASH->CR & ~FLASH_CR_STRT;
  }
  HAL_IncTick();
}

// The register reset values the driver relies on.
void PowerOnReset() {
  std::memset(&chip_test_registers, 0, sizeof(chip_test_registers));
  std::memset(chip_test_flash, 0xFF, sizeof(uint32_t) * (FLASH_SIZE / 4U));
  std::memset(chip_test_flash_ecc_fault, 0, FLASH_SIZE / 8U);
  for (GPIO_TypeDef* port : {GPIOB, GPIOC, GPIOD, GPIOF}) {
    port->MODER = 0xFFFFFFFFU;  // analog
  }
  GPIOA->MODER = 0xEBFFFFFFU;  // PA13/PA14 serve the debugger
  GPIOA->OSPEEDR = 0x0C000000U;
  GPIOA->PUPDR = 0x24000000U;
  RCC->CR = 0x00000500U;  // HSI on and ready
  RCC->PLLCFGR = 0x00001000U;
  RCC->AHBENR = 0x00000100U;
  FLASH->ACR = 0x00000600U;
  FLASH->CR = 0xC0000000U;  // locked
  IWDG->RLR = 0xFFFU;
  IWDG->WINR = 0xFFFU;
  PWR->CR1 = 0x00000208U;
  USART1->ISR = 0x000000C0U;  // transmitter empty, transmission complete
  for (auto& priorities : NVIC->IPR) {
    priorities = 0xFFFFFFFFU;  // not known until written
  }
  SystemCoreClock = 16000000U;
  // The firmware's handles start zeroed, as the chip's reset entry leaves them.
  hadc1 = {};
  hdma_adc1 = {};
  htim3 = {};
  htim6 = {};
  htim7 = {};
  huart1 = {};
  hdma_usart1_rx = {};
  hdma_usart1_tx = {};
  hiwdg = {};
  ResetInterruptMask();
  RenewWaitBudget();
}

}  // namespace chip_test
