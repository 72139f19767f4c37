// Flash programming and watchdog operations of the driver API on the chip.
#include "chip_driver.h"

namespace {

// FLASH_SR
constexpr uint32_t kSrEndOfOperation = 1U << 0;
constexpr uint32_t kSrErrors = (1U << 1) | (0x3FU << 3) | (0x3U << 8) | (0x3U << 14);
constexpr uint32_t kSrBusy = 1U << 16;
constexpr uint32_t kSrConfigBusy = 1U << 18;
// FLASH_CR
constexpr uint32_t kCrPageShift = 3;
constexpr uint32_t kCrPageMask = 0x3FFU << kCrPageShift;

// IWDG keys and status
constexpr uint32_t kKeyStart = 0xCCCC;
constexpr uint32_t kKeyUnlock = 0x5555;
constexpr uint32_t kKeyReload = 0xAAAA;
constexpr uint32_t kIwdgUpdating = 0x7U;  // prescaler, reload or window update in progress
constexpr uint32_t kIwdgMaxValue = 0xFFF;
// New settings take up to six periods of the slowest counter clock (LSI / 256) to apply.
constexpr uint32_t kIwdgUpdateTimeoutMs = 6U * 256U * 1000U / LSI_VALUE;

// Waits for the controller to finish, up to `timeout_ms`, then reports and clears its errors.
HAL_StatusTypeDef WaitForLastOperation(uint32_t timeout_ms) {
  if (!chip::WaitForBits(FLASH->SR, kSrBusy, 0, timeout_ms)) {
    return HAL_TIMEOUT;
  }
  const uint32_t status = FLASH->SR;
  const uint32_t errors = status & kSrErrors;
  if ((status & (errors | kSrEndOfOperation)) != 0U) {
    FLASH->SR = errors | (status & kSrEndOfOperation);
  }
  if (errors != 0U) {
    return HAL_ERROR;
  }
  return chip::WaitStatus(chip::WaitForBits(FLASH->SR, kSrConfigBusy, 0, timeout_ms));
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_FLASH_Unlock(void) {
  if ((FLASH->CR & FLASH_CR_LOCK) != 0U) {
    FLASH->KEYR = FLASH_KEY1;
    FLASH->KEYR = FLASH_KEY2;
  }
  return (FLASH->CR & FLASH_CR_LOCK) != 0U ? HAL_ERROR : HAL_OK;
}

HAL_StatusTypeDef HAL_FLASH_Lock(void) {
  FLASH->CR = FLASH->CR | FLASH_CR_LOCK;
  return (FLASH->CR & FLASH_CR_LOCK) != 0U ? HAL_OK : HAL_ERROR;
}

void FLASH_PageErase(uint32_t /*Banks*/, uint32_t Page) {
  if (Page >= FLASH_PAGE_NB) {
    return;
  }
  // Starts the erase and waits for its end: the core stalls on its next fetch from flash anyway,
  // and a write to CR while the erase runs (such as clearing PER) would be taken only after it.
  // Errors are left for the next programming to report.
  FLASH->CR = (FLASH->CR & ~kCrPageMask) | FLASH_CR_PER | (Page << kCrPageShift) | FLASH_CR_STRT;
  (void)chip::WaitForBits(FLASH->SR, kSrBusy, 0, FLASH_TIMEOUT_VALUE);
}

HAL_StatusTypeDef HAL_FLASH_Program(uint32_t TypeProgram, uint32_t Address, uint64_t Data) {
  HAL_StatusTypeDef status = WaitForLastOperation(FLASH_TIMEOUT_VALUE);
  if (status != HAL_OK) {
    return status;
  }
  if (TypeProgram != FLASH_TYPEPROGRAM_DOUBLEWORD || Address % 8U != 0U || Address < FLASH_BASE ||
      Address - FLASH_BASE > FLASH_SIZE - 8U) {
    return HAL_ERROR;
  }
  FLASH->CR = FLASH->CR | FLASH_CR_PG;
  // A double word is programmed as its low word, then its high word.
  *FLASH_MEMORY_WORD(Address) = static_cast<uint32_t>(Data);
  __ISB();
  *FLASH_MEMORY_WORD(Address + 4U) = static_cast<uint32_t>(Data >> 32U);
  status = WaitForLastOperation(FLASH_TIMEOUT_VALUE);
  FLASH->CR = FLASH->CR & ~FLASH_CR_PG;
  return status;
}

const volatile uint32_t* HAL_FLASH_WordPointer(uint32_t Address) {
  FLASH_MEMORY_READ_CHECK(Address);
  return FLASH_MEMORY_WORD(Address);
}

HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef* hiwdg) {
  if (hiwdg == nullptr || hiwdg->Instance != IWDG || hiwdg->Init.Prescaler > IWDG_PRESCALER_256 ||
      hiwdg->Init.Reload > kIwdgMaxValue || hiwdg->Init.Window > kIwdgMaxValue) {
    return HAL_ERROR;
  }
  IWDG_TypeDef& regs = *hiwdg->Instance;
  // Started first (this also starts the LSI), then given its settings.
  regs.KR = kKeyStart;
  regs.KR = kKeyUnlock;
  regs.PR = hiwdg->Init.Prescaler;
  regs.RLR = hiwdg->Init.Reload;
  if (!chip::WaitForBits(regs.SR, kIwdgUpdating, 0, kIwdgUpdateTimeoutMs)) {
    return HAL_TIMEOUT;
  }
  // Writing the window also reloads the counter; with the window unchanged a reload does it.
  if (regs.WINR != hiwdg->Init.Window) {
    regs.WINR = hiwdg->Init.Window;
  } else {
    regs.KR = kKeyReload;
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef* hiwdg) {
  if (hiwdg == nullptr) {
    return HAL_ERROR;
  }
  hiwdg->Instance->KR = kKeyReload;
  return HAL_OK;
}

}  // extern "C"
