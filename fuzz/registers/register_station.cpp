#include "register_station.h"

#include <algorithm>
#include <cstring>

#include "chip_test.h"
#include "ext_var.h"
#include "iwdg.h"
#include "main.h"
#include "stm32g0xx_hal.h"
#include "usart.h"
#include "user_flash.h"

namespace fuzz {
namespace {

constexpr uint32_t kTransmitEmpty = 1U << 7;
constexpr uint32_t kTransmitComplete = 1U << 6;
constexpr uint32_t kFlashBusy = 1U << 16;

uint32_t* page_words(uint32_t page) {
  return &chip_test_flash[page * FLASH_PAGE_SIZE / sizeof(uint32_t)];
}

uint32_t* parameter_area_words() {
  return page_words((FLASH_PARAMS_START_ADDR - FLASH_BASE) / FLASH_PAGE_SIZE);
}

}  // namespace

RegisterStation::~RegisterStation() {
  chip_test::SetWaitStep(nullptr, nullptr);
}

bool RegisterStation::start_up(std::span<const uint8_t> pages) {
  firmware_.restore_memory(firmware_.context);
  chip_test::PowerOnReset();
  auto* area = reinterpret_cast<uint8_t*>(parameter_area_words());
  std::memcpy(area + kPageSize, pages.data(), std::min(pages.size(), kPageSize));
  if (pages.size() > kPageSize) {
    std::memcpy(area, pages.data() + kPageSize, std::min(pages.size() - kPageSize, kPageSize));
  }
  chip_test::SetWaitStep(&RegisterStation::wait_step, this);
  halted_ = false;
  sent_.clear();
  longest_transmission_ = 0;
  starting_up_ = true;
  bool banner = false;
  run([&] {
    try {
      firmware_.firmware_main();
    } catch (const StartUpDone&) {
      banner = true;
    }
  });
  starting_up_ = false;
  return banner && !halted_;
}

void RegisterStation::receive(uint8_t byte) {
  run([&] {
    rxchar = byte;
    HAL_UART_RxCpltCallback(&huart1);
  });
}

// As the firmware's endless loop does it.
void RegisterStation::pass() {
  run([] {
    HAL_IWDG_Refresh(&hiwdg);
    if (ui8fivesectimeout == 1U) {
      AC_TYPE2();
      AC_TYPE2_1();
    } else if (configmode == 1U) {
      configuraitonmode();
    }
  });
}

std::array<uint8_t, RegisterStation::kAreaSize> RegisterStation::parameter_area() const {
  std::array<uint8_t, kAreaSize> area{};
  std::memcpy(area.data(), parameter_area_words(), area.size());
  return area;
}

// Each piece of firmware runs with the transmitter and the flash controller reporting busy, so
// that their first wait lets the step see what was asked of them. A stopped chip runs nothing.
template <class Segment>
void RegisterStation::run(Segment&& segment) {
  if (halted_) {
    return;
  }
  USART1->ISR = USART1->ISR & ~(kTransmitEmpty | kTransmitComplete);
  FLASH->SR = FLASH->SR | kFlashBusy;
  try {
    segment();
  } catch (const chip_test::Halted&) {
    halted_ = true;
  }
  USART1->ISR = USART1->ISR | kTransmitEmpty | kTransmitComplete;
  FLASH->SR = FLASH->SR & ~kFlashBusy;
}

void RegisterStation::wait_step(void* self) {
  static_cast<RegisterStation*>(self)->step();
}

void RegisterStation::step() {
  // A requested page erase is over by the first wait that follows the request (the hardware
  // model's step carries it out). The flash stops reporting busy then, or at the first wait of
  // a programming without an erase (the controller is unlocked only while the firmware writes).
  const bool erase_requested = (FLASH->CR & FLASH_CR_STRT) != 0U;
  chip_test::Hardware{}.Step();
  if (erase_requested || (FLASH->CR & FLASH_CR_LOCK) == 0U) {
    FLASH->SR = FLASH->SR & ~kFlashBusy;
  }
  // A transmission is taken whole at its first wait (the serial set-up's own waits carry no
  // buffer).
  if ((USART1->ISR & kTransmitEmpty) == 0U && huart1.gState == HAL_UART_STATE_BUSY_TX &&
      huart1.pTxBuffPtr != nullptr) {
    sent_.append(reinterpret_cast<const char*>(huart1.pTxBuffPtr), huart1.TxXferSize);
    longest_transmission_ = std::max<size_t>(longest_transmission_, huart1.TxXferSize);
    USART1->ISR = USART1->ISR | kTransmitEmpty | kTransmitComplete;
    // The banner is start-up's last act before the endless loop: stop there, with the
    // transmission finished as the driver would leave it.
    if (starting_up_ && powerONflag1 == 1U) {
      huart1.gState = HAL_UART_STATE_READY;
      throw StartUpDone{};
    }
  }
}

}  // namespace fuzz
