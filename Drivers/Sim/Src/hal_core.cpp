// Core services of the driver API on the simulated chip: start-up, tick, delay, interrupt
// controller, core intrinsics, clock tree and power.
#include "sim/mcu.h"
#include "stm32g0xx_hal.h"

using sim::Cycles;
using sim::Mcu;

namespace {

constexpr uint32_t kPrefetchEnable = 1U << 8;

// Prefers the firmware's own clock variable to the simulated clock. If that variable is out of
// date, the tick gets the wrong length, just as it would on the chip.
uint32_t core_clock_variable(const Mcu& mcu) {
  const uint32_t* variable = mcu.firmware().system_core_clock;
  return variable != nullptr ? *variable : static_cast<uint32_t>(mcu.hclk_hz());
}

// Gives 1000 ticks a second: at 64 MHz the tick spans 64,000 core cycles.
void init_tick(Mcu& mcu) {
  mcu.configure_systick(core_clock_variable(mcu) / 1000U, TICK_INT_PRIORITY);
}

// Waits while `busy` holds, at most `timeout_ms` ticks; false on time-out.
template <class Busy>
bool wait_with_timeout(Mcu& mcu, uint32_t timeout_ms, Busy busy) {
  // Elapsed ticks are an unsigned difference, which stays right when the counter wraps: from
  // 0xFFFFFFFE to 1 counts as 3. The wait fails only once the difference exceeds the limit.
  const uint32_t start = mcu.ticks();
  while (busy()) {
    if (mcu.ticks() - start > timeout_ms) {
      return false;
    }
    mcu.wait_for_event();
  }
  return true;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_Init(void) {
  Mcu& mcu = Mcu::current();
  FLASH->ACR = FLASH->ACR | (kPrefetchEnable);
  init_tick(mcu);
  if (mcu.firmware().msp_init != nullptr) {
    mcu.firmware().msp_init();
  }
  mcu.note_change();
  mcu.interrupt_point();
  return HAL_OK;
}

void HAL_IncTick(void) {
  // The tick count is kept apart from the state a repeat compares; a trial puts it back.
  Mcu::current_without_effects().increment_tick();
}

uint32_t HAL_GetTick(void) {
  Mcu& mcu = Mcu::current();
  mcu.note_time_read();
  return mcu.ticks();
}

void HAL_Delay(uint32_t Delay) {
  Mcu& mcu = Mcu::current();
  const uint32_t start = mcu.ticks();
  // One tick more than asked: the first tick may come at once.
  const uint32_t wait = Delay < HAL_MAX_DELAY ? Delay + 1U : Delay;
  // A delay of 5 waits for 6 ticks. HAL_MAX_DELAY is not raised, because adding one would wrap to
  // zero and return at once.
  while (mcu.ticks() - start < wait) {
    mcu.wait_for_event();
  }
}

// The sub-priority is ignored. Converting to an exception number lets core exceptions, whose IRQn
// is negative, be given a priority too.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t /*SubPriority*/) {
  Mcu::current().nvic().set_priority(sim::exception_number(IRQn),
                                     static_cast<int>(PreemptPriority));
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  Mcu& mcu = Mcu::current();
  // Negative numbers are core exceptions, which have no enable bit in the interrupt controller.
  if (IRQn >= 0) {
    mcu.nvic().enable(IRQn);
  }
  mcu.note_change();
  mcu.interrupt_point();
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  Mcu& mcu = Mcu::current();
  if (IRQn >= 0) {
    mcu.nvic().disable(IRQn);
  }
  mcu.note_change();
}

void __disable_irq(void) {
  Mcu& mcu = Mcu::current();
  mcu.nvic().set_primask(true);
  mcu.note_change();
}

void __enable_irq(void) {
  Mcu& mcu = Mcu::current();
  mcu.nvic().set_primask(false);
  mcu.note_change();
  // An interrupt that became pending while masked can be taken here, before the caller's next
  // statement. __disable_irq() needs no such point.
  mcu.interrupt_point();
}

void __NOP(void) {
  Mcu& mcu = Mcu::current();
  // With interrupts masked, each call moves on to the next event instead of spending one cycle, so
  // a loop spinning on NOPs advances in larger steps.
  if (mcu.nvic().primask()) {
    mcu.wait_for_event();
  } else {
    mcu.spend(Cycles{1});
  }
}

void HAL_RCC_EnableClock(RCC_ClockGate gate) {
  Mcu& mcu = Mcu::current();
  mcu.set_clock_gate(gate, true);
  mcu.note_change();
  mcu.interrupt_point();
}

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* osc) {
  Mcu& mcu = Mcu::current();
  if (osc == nullptr) {
    return HAL_ERROR;
  }
  mcu.note_change();
  auto& state = mcu.oscillators();
  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0 && osc->HSEState == RCC_HSE_ON) {
    // A failed crystal keeps the wait condition true for good, so the call ends in HAL_TIMEOUT and
    // hse_ready is not set.
    const sim::Instant ready = mcu.now() + mcu.settings().hse_startup;
    if (!wait_with_timeout(mcu, HSE_STARTUP_TIMEOUT,
                           [&] { return mcu.crystal_failed() || mcu.now() < ready; })) {
      return HAL_TIMEOUT;
    }
    state.hse_ready = true;
  }
  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_LSI) != 0 && osc->LSIState == RCC_LSI_ON) {
    mcu.spend(mcu.settings().lsi_startup);
    state.lsi_ready = true;
  }
  if (osc->PLL.PLLState == RCC_PLL_ON) {
    // Stays zero when the crystal is chosen but not ready, or the source is unknown; the check
    // below then rejects the configuration.
    int64_t input_hz = 0;
    state.pll_on_crystal = osc->PLL.PLLSource == RCC_PLLSOURCE_HSE;
    if (state.pll_on_crystal && state.hse_ready) {
      input_hz = HSE_VALUE;
    } else if (osc->PLL.PLLSource == RCC_PLLSOURCE_HSI) {
      input_hz = HSI_VALUE;
    }
    // The M and R fields store the divider minus one. From the 16 MHz HSI with M 1, N 8 and R 2,
    // the VCO runs at 128 MHz and the output at 64 MHz, exactly the highest value accepted.
    const int64_t m = ((osc->PLL.PLLM >> 4) & 0x7) + 1;
    const int64_t n = osc->PLL.PLLN;
    const int64_t r = ((osc->PLL.PLLR >> 29) & 0x7) + 1;
    const int64_t vco = input_hz * n / m;
    if (input_hz == 0 || n < 8 || n > 86 || r < 2 || vco < 96'000'000 || vco > 344'000'000 ||
        vco / r > 64'000'000) {
      return HAL_ERROR;
    }
    mcu.spend(mcu.settings().pll_lock);
    state.pll_ready = true;
    state.pll_r_hz = vco / r;
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* clk, uint32_t FLatency) {
  Mcu& mcu = Mcu::current();
  if (clk == nullptr) {
    return HAL_ERROR;
  }
  mcu.note_change();
  FLASH->ACR = (FLASH->ACR & ~0x7U) | (FLatency & 0x7U);
  int64_t sysclk = mcu.hclk_hz();
  if ((clk->ClockType & RCC_CLOCKTYPE_SYSCLK) != 0) {
    auto& state = mcu.oscillators();
    if (clk->SYSCLKSource == RCC_SYSCLKSOURCE_PLLCLK) {
      // A source that is not ready is refused before the system clock or the bus clocks change.
      if (!state.pll_ready) {
        return HAL_ERROR;
      }
      sysclk = state.pll_r_hz;
      state.system_on_crystal = state.pll_on_crystal;
    } else if (clk->SYSCLKSource == RCC_SYSCLKSOURCE_HSE) {
      if (!state.hse_ready) {
        return HAL_ERROR;
      }
      sysclk = HSE_VALUE;
      state.system_on_crystal = true;
    } else {
      sysclk = HSI_VALUE;
      state.system_on_crystal = false;
    }
    state.system_hz = sysclk;
  }
  // Shift counts indexed by the register fields. From 64 MHz, an AHB field of 9 shifts by 2 to 16
  // MHz, and an APB field of 4 then shifts by 1 to 8 MHz. The AHB steps jump from 4 to 6 because
  // there is no division by 32.
  static constexpr int kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
  static constexpr int kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
  const int64_t hclk = sysclk >> kAhbShift[(clk->AHBCLKDivider >> 8) & 0xF];
  const int64_t pclk = hclk >> kApbShift[(clk->APB1CLKDivider >> 12) & 0x7];
  mcu.set_bus_clocks(hclk, pclk);
  if (mcu.firmware().system_core_clock != nullptr) {
    *mcu.firmware().system_core_clock = static_cast<uint32_t>(hclk);
  }
  // Must follow the update of the firmware's clock variable, from which init_tick() takes the tick
  // length; otherwise ticks would keep the length for the old clock.
  init_tick(mcu);
  mcu.interrupt_point();
  return HAL_OK;
}

void HAL_RCC_EnableCSS(void) {
  Mcu::current().enable_clock_security();
}

void HAL_RCC_NMI_IRQHandler(void) {
  Mcu& mcu = Mcu::current();
  // The NMI is also raised for flash ECC faults, so the clock callback runs only when the clock
  // failure flag is set.
  if (mcu.clock_failure_flag()) {
    mcu.clear_clock_failure_flag();  // CSSC: else the NMI comes back at once
    if (const auto callback = mcu.firmware().clock_failure) {
      callback();
    }
  }
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit) {
  if (PeriphClkInit == nullptr) {
    return HAL_ERROR;
  }
  // Only the bus clock is wired as the serial kernel clock on this board.
  if ((PeriphClkInit->PeriphClockSelection & RCC_PERIPHCLK_USART1) != 0 &&
      PeriphClkInit->Usart1ClockSelection != RCC_USART1CLKSOURCE_PCLK1) {
    return HAL_ERROR;
  }
  // Zero in the two lowest bits selects the bus clock for USART1. Selections for other peripherals
  // are accepted without effect.
  RCC->CCIPR = RCC->CCIPR & (~0x3U);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling) {
  // Replaces bits 9 and 10 only, and takes effect at once without a wait.
  PWR->CR1 = (PWR->CR1 & ~(0x3U << 9)) | (VoltageScaling & (0x3U << 9));
  return HAL_OK;
}

}  // extern "C"
