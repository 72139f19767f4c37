// Clock tree, peripheral clock gates and core voltage range of the driver API on the chip.
#include "chip_driver.h"

namespace {

// RCC_CR
constexpr uint32_t kCrHsiReady = 1U << 10;
constexpr uint32_t kCrHsiDivShift = 11;
constexpr uint32_t kCrHseOn = 1U << 16;
constexpr uint32_t kCrHseReady = 1U << 17;
constexpr uint32_t kCrHseBypass = 1U << 18;
constexpr uint32_t kCrCssOn = 1U << 19;
constexpr uint32_t kCrPllOn = 1U << 24;
constexpr uint32_t kCrPllReady = 1U << 25;
// RCC_CFGR
constexpr uint32_t kCfgrSwMask = 0x7U;
constexpr uint32_t kCfgrSwsShift = 3;
constexpr uint32_t kCfgrHpreShift = 8;
constexpr uint32_t kCfgrHpreMask = 0xFU << kCfgrHpreShift;
constexpr uint32_t kCfgrPpreShift = 12;
constexpr uint32_t kCfgrPpreMask = 0x7U << kCfgrPpreShift;
constexpr uint32_t kSwHsi = 0;
constexpr uint32_t kSwHse = 1;
constexpr uint32_t kSwPll = 2;
// RCC_PLLCFGR
constexpr uint32_t kPllSrcMask = 0x3U;
constexpr uint32_t kPllSrcHse = 3;
constexpr uint32_t kPllMShift = 4;
constexpr uint32_t kPllMMask = 0x7U << kPllMShift;
constexpr uint32_t kPllNShift = 8;
constexpr uint32_t kPllNMask = 0x7FU << kPllNShift;
constexpr uint32_t kPllPMask = 0x1FU << 17;
constexpr uint32_t kPllREnable = 1U << 28;
constexpr uint32_t kPllRShift = 29;
constexpr uint32_t kPllRMask = 0x7U << kPllRShift;
// RCC_CIFR's CSSF and RCC_CICR's CSSC
constexpr uint32_t kCssFlag = 1U << 8;
// RCC_CSR
constexpr uint32_t kCsrLsiOn = 1U << 0;
constexpr uint32_t kCsrLsiReady = 1U << 1;
// RCC_CCIPR
constexpr uint32_t kCcipUsart1SelMask = 0x3U;
// FLASH_ACR
constexpr uint32_t kAcrLatencyMask = 0x7U;
// PWR
constexpr uint32_t kPwrVosMask = 0x3U << 9;
constexpr uint32_t kPwrVosFlag = 1U << 10;

// Time-outs of the oscillator and clock-switch waits, in ms. Lock and start-up take well under
// a millisecond except the crystal (a few ms; it has HSE_STARTUP_TIMEOUT).
constexpr uint32_t kOscillatorTimeoutMs = 2;
constexpr uint32_t kClockSwitchTimeoutMs = 5000;
constexpr uint32_t kVoltageScalingTimeoutMs = 2;

constexpr uint32_t kPllMinVcoHz = 96'000'000;
constexpr uint32_t kPllMaxVcoHz = 344'000'000;
constexpr uint32_t kPllMaxOutputHz = 64'000'000;
constexpr uint32_t kLseHz = 32768;

// HCLK = SYSCLK >> shift, indexed by the HPRE field; PCLK = HCLK >> shift, indexed by PPRE.
constexpr uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

struct GateBit {
  uint8_t register_index;  // 0 IOPENR, 1 AHBENR, 2 APBENR1, 3 APBENR2
  uint8_t bit;
};

// Indexed by RCC_ClockGate.
constexpr GateBit kGates[] = {
    {0, 0},   // GPIOA
    {0, 1},   // GPIOB
    {0, 2},   // GPIOC
    {0, 3},   // GPIOD
    {0, 5},   // GPIOF
    {1, 0},   // DMA1
    {2, 1},   // TIM3
    {2, 4},   // TIM6
    {2, 5},   // TIM7
    {2, 28},  // PWR
    {3, 0},   // SYSCFG
    {3, 20},  // ADC
    {3, 14},  // USART1
};
static_assert(sizeof(kGates) / sizeof(kGates[0]) == RCC_GATE_USART1 + 1U);

volatile uint32_t& GateRegister(uint8_t index) {
  switch (index) {
    case 0:
      return RCC->IOPENR;
    case 1:
      return RCC->AHBENR;
    case 2:
      return RCC->APBENR1;
    default:
      return RCC->APBENR2;
  }
}

uint32_t SystemClockSource() {
  return (RCC->CFGR >> kCfgrSwsShift) & kCfgrSwMask;
}

bool PllIsSystemClock() {
  return SystemClockSource() == kSwPll;
}

// The PLL's R output for a configuration, or 0 if the configuration is outside the PLL's limits.
uint32_t PllOutputHz(uint32_t input_hz, uint32_t pllm, uint32_t plln, uint32_t pllr) {
  const uint32_t m = ((pllm & kPllMMask) >> kPllMShift) + 1U;
  const uint32_t r = ((pllr & kPllRMask) >> kPllRShift) + 1U;
  if (input_hz == 0U || plln < 8U || plln > 86U || r < 2U) {
    return 0;
  }
  const uint32_t vco = input_hz * plln / m;  // at most 16 MHz x 86: fits 32 bits
  if (vco < kPllMinVcoHz || vco > kPllMaxVcoHz || vco / r > kPllMaxOutputHz) {
    return 0;
  }
  return vco / r;
}

uint32_t SysclkHz() {
  switch (SystemClockSource()) {
    case kSwHse:
      return HSE_VALUE;
    case kSwPll: {
      const uint32_t config = RCC->PLLCFGR;
      const uint32_t input = (config & kPllSrcMask) == kPllSrcHse ? HSE_VALUE : HSI_VALUE;
      return PllOutputHz(input, config, (config & kPllNMask) >> kPllNShift, config);
    }
    case 3:
      return LSI_VALUE;
    case 4:
      return kLseHz;
    case kSwHsi:
    default:
      return HSI_VALUE >> ((RCC->CR >> kCrHsiDivShift) & 0x7U);
  }
}

bool SetLatency(uint32_t latency) {
  FLASH->ACR = (FLASH->ACR & ~kAcrLatencyMask) | latency;
  return (FLASH->ACR & kAcrLatencyMask) == latency;
}

HAL_StatusTypeDef ConfigureHse(uint32_t state) {
  const bool pll_on_hse = (RCC->PLLCFGR & kPllSrcMask) == kPllSrcHse && PllIsSystemClock();
  if (state == RCC_HSE_OFF) {
    if (SystemClockSource() == kSwHse || pll_on_hse) {
      return HAL_ERROR;  // the running clock cannot be switched off
    }
    RCC->CR = RCC->CR & ~(kCrHseOn | kCrHseBypass);
    return chip::WaitStatus(chip::WaitForBits(RCC->CR, kCrHseReady, 0, HSE_STARTUP_TIMEOUT));
  }
  if (state != RCC_HSE_ON && state != RCC_HSE_BYPASS) {
    return HAL_ERROR;
  }
  if ((RCC->CR & kCrHseOn) == 0U) {
    // The bypass may change only while the oscillator is off.
    RCC->CR = (RCC->CR & ~kCrHseBypass) | (state == RCC_HSE_BYPASS ? kCrHseBypass : 0U);
    RCC->CR = RCC->CR | kCrHseOn;
  }
  return chip::WaitStatus(
      chip::WaitForBits(RCC->CR, kCrHseReady, kCrHseReady, HSE_STARTUP_TIMEOUT));
}

HAL_StatusTypeDef ConfigureLsi(uint32_t state) {
  const bool on = state == RCC_LSI_ON;
  RCC->CSR = on ? (RCC->CSR | kCsrLsiOn) : (RCC->CSR & ~kCsrLsiOn);
  return chip::WaitStatus(
      chip::WaitForBits(RCC->CSR, kCsrLsiReady, on ? kCsrLsiReady : 0U, kOscillatorTimeoutMs));
}

HAL_StatusTypeDef StopPll() {
  RCC->CR = RCC->CR & ~kCrPllOn;
  return chip::WaitStatus(chip::WaitForBits(RCC->CR, kCrPllReady, 0, kOscillatorTimeoutMs));
}

HAL_StatusTypeDef ConfigurePll(const RCC_PLLInitTypeDef& pll) {
  if (pll.PLLState == RCC_PLL_NONE) {
    return HAL_OK;
  }
  if (PllIsSystemClock()) {
    return HAL_ERROR;  // the PLL drives the core: it cannot be stopped or changed
  }
  if (pll.PLLState != RCC_PLL_ON) {
    return StopPll();
  }
  uint32_t input_hz = 0;
  if (pll.PLLSource == RCC_PLLSOURCE_HSE && (RCC->CR & kCrHseReady) != 0U) {
    input_hz = HSE_VALUE;
  } else if (pll.PLLSource == RCC_PLLSOURCE_HSI && (RCC->CR & kCrHsiReady) != 0U) {
    input_hz = HSI_VALUE;
  }
  if (PllOutputHz(input_hz, pll.PLLM, pll.PLLN, pll.PLLR) == 0U) {
    return HAL_ERROR;
  }
  if (StopPll() != HAL_OK) {
    return HAL_TIMEOUT;
  }
  // Only the R output (the system clock candidate) is enabled.
  RCC->PLLCFGR = (pll.PLLSource & kPllSrcMask) | (pll.PLLM & kPllMMask) |
                 ((pll.PLLN << kPllNShift) & kPllNMask) | (pll.PLLP & kPllPMask) |
                 (pll.PLLR & kPllRMask) | kPllREnable;
  RCC->CR = RCC->CR | kCrPllOn;
  return chip::WaitStatus(
      chip::WaitForBits(RCC->CR, kCrPllReady, kCrPllReady, kOscillatorTimeoutMs));
}

bool SourceReady(uint32_t source) {
  switch (source) {
    case RCC_SYSCLKSOURCE_HSI:
      return (RCC->CR & kCrHsiReady) != 0U;
    case RCC_SYSCLKSOURCE_HSE:
      return (RCC->CR & kCrHseReady) != 0U;
    case RCC_SYSCLKSOURCE_PLLCLK:
      return (RCC->CR & kCrPllReady) != 0U;
    default:
      return false;
  }
}

}  // namespace

namespace chip {

uint32_t PclkHz() {
  return SystemCoreClock >> kApbShift[(RCC->CFGR & kCfgrPpreMask) >> kCfgrPpreShift];
}

}  // namespace chip

extern "C" {

void HAL_RCC_EnableClock(RCC_ClockGate gate) {
  if (gate > RCC_GATE_USART1) {
    return;
  }
  const GateBit& entry = kGates[gate];
  volatile uint32_t& reg = GateRegister(entry.register_index);
  reg = reg | (1U << entry.bit);
  // Read back: the unit's registers may be written only once its clock runs.
  const uint32_t settled = reg;
  static_cast<void>(settled);
}

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* osc) {
  if (osc == nullptr) {
    return HAL_ERROR;
  }
  // The HSI is not managed here: it stays as reset leaves it, on.
  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U) {
    const HAL_StatusTypeDef status = ConfigureHse(osc->HSEState);
    if (status != HAL_OK) {
      return status;
    }
  }
  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_LSI) != 0U) {
    const HAL_StatusTypeDef status = ConfigureLsi(osc->LSIState);
    if (status != HAL_OK) {
      return status;
    }
  }
  return ConfigurePll(osc->PLL);
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* clk, uint32_t FLatency) {
  if (clk == nullptr || FLatency > FLASH_LATENCY_2) {
    return HAL_ERROR;
  }
  // More wait states before the clock rises, fewer only after it has fallen.
  if (FLatency > (FLASH->ACR & kAcrLatencyMask) && !SetLatency(FLatency)) {
    return HAL_ERROR;
  }
  if ((clk->ClockType & RCC_CLOCKTYPE_HCLK) != 0U) {
    RCC->CFGR = (RCC->CFGR & ~kCfgrHpreMask) | (clk->AHBCLKDivider & kCfgrHpreMask);
  }
  if ((clk->ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
    const uint32_t source = clk->SYSCLKSource;
    if (!SourceReady(source)) {
      return HAL_ERROR;
    }
    RCC->CFGR = (RCC->CFGR & ~kCfgrSwMask) | source;
    const uint32_t switched = source << kCfgrSwsShift;
    if (!chip::WaitForBits(RCC->CFGR, kCfgrSwMask << kCfgrSwsShift, switched,
                           kClockSwitchTimeoutMs)) {
      return HAL_TIMEOUT;
    }
  }
  if (FLatency < (FLASH->ACR & kAcrLatencyMask) && !SetLatency(FLatency)) {
    return HAL_ERROR;
  }
  if ((clk->ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
    RCC->CFGR = (RCC->CFGR & ~kCfgrPpreMask) | (clk->APB1CLKDivider & kCfgrPpreMask);
  }
  SystemCoreClock = SysclkHz() >> kAhbShift[(RCC->CFGR & kCfgrHpreMask) >> kCfgrHpreShift];
  return chip::InitTick(TICK_INT_PRIORITY);
}

void HAL_RCC_EnableCSS(void) {
  RCC->CR = RCC->CR | kCrCssOn;
}

void HAL_RCC_NMI_IRQHandler(void) {
  if ((RCC->CIFR & kCssFlag) != 0U) {
    RCC->CICR = kCssFlag;  // CSSF holds the NMI pending until it is cleared
    HAL_RCC_CSSCallback();
  }
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit) {
  if (PeriphClkInit == nullptr) {
    return HAL_ERROR;
  }
  if ((PeriphClkInit->PeriphClockSelection & RCC_PERIPHCLK_USART1) != 0U) {
    // Only the bus clock is wired as the serial kernel clock on this board.
    if (PeriphClkInit->Usart1ClockSelection != RCC_USART1CLKSOURCE_PCLK1) {
      return HAL_ERROR;
    }
    RCC->CCIPR = (RCC->CCIPR & ~kCcipUsart1SelMask) | RCC_USART1CLKSOURCE_PCLK1;
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling) {
  if (VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE1 &&
      VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE2) {
    return HAL_ERROR;
  }
  PWR->CR1 = (PWR->CR1 & ~kPwrVosMask) | VoltageScaling;
  // The regulator reports when the new range has been reached.
  return chip::WaitStatus(chip::WaitForBits(PWR->SR2, kPwrVosFlag, 0, kVoltageScalingTimeoutMs));
}

}  // extern "C"
