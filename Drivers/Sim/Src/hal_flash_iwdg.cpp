// Flash and watchdog operations of the driver API on the simulated chip.
#include "sim/mcu.h"
#include "stm32g0xx_hal.h"

using sim::Mcu;

namespace {

// Waits for the controller to finish, up to `timeout_ms`, then reports and clears its errors.
HAL_StatusTypeDef wait_for_last_operation(Mcu& mcu, uint32_t timeout_ms) {
  const uint32_t start = mcu.ticks();
  while (mcu.flash().busy(mcu.now())) {
    if (mcu.ticks() - start >= timeout_ms) {
      return HAL_TIMEOUT;
    }
    mcu.wait_for_event();
  }
  const uint32_t errors = FLASH->SR & sim::kFlashSr_Errors;
  if (errors != 0) {
    FLASH->SR = FLASH->SR & (~errors);
    return HAL_ERROR;
  }
  return HAL_OK;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_FLASH_Unlock(void) {
  Mcu& mcu = Mcu::current();
  mcu.note_change();
  if (mcu.flash().locked()) {
    mcu.flash().unlock(FLASH_KEY1);
    mcu.flash().unlock(FLASH_KEY2);
  }
  return mcu.flash().locked() ? HAL_ERROR : HAL_OK;
}

HAL_StatusTypeDef HAL_FLASH_Lock(void) {
  Mcu& mcu = Mcu::current();
  mcu.note_change();
  mcu.flash().lock();
  return mcu.flash().locked() ? HAL_OK : HAL_ERROR;
}

void FLASH_PageErase(uint32_t /*Banks*/, uint32_t Page) {
  Mcu& mcu = Mcu::current();
  mcu.note_change();
  mcu.start_flash_page_erase(Page);
  mcu.interrupt_point();
}

HAL_StatusTypeDef HAL_FLASH_Program(uint32_t TypeProgram, uint32_t Address, uint64_t Data) {
  Mcu& mcu = Mcu::current();
  mcu.note_change();
  HAL_StatusTypeDef status = wait_for_last_operation(mcu, FLASH_TIMEOUT_VALUE);
  if (status != HAL_OK) {
    return status;
  }
  if (TypeProgram != FLASH_TYPEPROGRAM_DOUBLEWORD) {
    return HAL_ERROR;
  }
  FLASH->CR = FLASH->CR | (FLASH_CR_PG);
  mcu.program_flash_double_word(Address, Data);
  status = wait_for_last_operation(mcu, FLASH_TIMEOUT_VALUE);
  FLASH->CR = FLASH->CR & (~FLASH_CR_PG);
  return status;
}

const volatile uint32_t* HAL_FLASH_WordPointer(uint32_t Address) {
  Mcu& mcu = Mcu::current();
  mcu.observer().flash_read(Address, mcu.now());
  if (mcu.flash().ecc_fault(Address)) {
    FLASH->ECCR = (FLASH->ECCR & ~FLASH_ECCR_ADDR_ECC) | FLASH_ECCR_ECCD |
                  (static_cast<uint32_t>((Address - FLASH_BASE) / 8U) & FLASH_ECCR_ADDR_ECC);
    mcu.take_nmi();
  }
  return mcu.flash().word(Address);
}

HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef* hiwdg) {
  Mcu& mcu = Mcu::current();
  if (hiwdg == nullptr || hiwdg->Instance != IWDG || hiwdg->Init.Prescaler > IWDG_PRESCALER_256 ||
      hiwdg->Init.Reload > 0xFFF || hiwdg->Init.Window > 0xFFF) {
    return HAL_ERROR;
  }
  mcu.note_change();
  // Started first, with its reset settings; the new ones take a few LSI cycles to apply.
  mcu.start_watchdog();
  const auto lsi_period = sim::Cycles{static_cast<int64_t>(sim::kCoreHz / mcu.settings().lsi_hz)};
  mcu.spend(lsi_period * 5);
  IWDG->PR = hiwdg->Init.Prescaler;
  IWDG->RLR = hiwdg->Init.Reload;
  IWDG->WINR = hiwdg->Init.Window;
  mcu.set_watchdog_config(hiwdg->Init.Prescaler, hiwdg->Init.Reload);
  mcu.refresh_watchdog();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef* hiwdg) {
  Mcu& mcu = Mcu::current();
  if (hiwdg == nullptr) {
    return HAL_ERROR;
  }
  if (mcu.current_priority() == sim::kThreadPriority) {
    // The call site tells the steady-state skip where in the firmware the pass begins.
    mcu.main_loop_refresh(__builtin_return_address(0));
  } else {
    mcu.refresh_watchdog();
  }
  return HAL_OK;
}

}  // extern "C"
