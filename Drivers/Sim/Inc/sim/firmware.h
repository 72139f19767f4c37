// What the simulated chip needs from a firmware image: its vector table, the entry point, the
// driver callbacks it defines, and the core-clock variable the clock set-up keeps current.
#pragma once

#include <array>
#include <cstdint>

struct ADC_HandleTypeDef;
struct TIM_HandleTypeDef;
struct UART_HandleTypeDef;

namespace sim {

struct FirmwareEntry {
  using Handler = void (*)();
  // Indexed by exception number; an empty slot behaves as the default handler, a loop for ever.
  std::array<Handler, 48> vectors{};
  int (*main)() = nullptr;
  uint32_t* system_core_clock = nullptr;

  // Set-up hooks and callbacks; an empty one does nothing, like the driver's weak defaults.
  void (*msp_init)() = nullptr;
  void (*adc_msp_init)(ADC_HandleTypeDef*) = nullptr;
  void (*adc_conversion_complete)(ADC_HandleTypeDef*) = nullptr;
  void (*tim_base_msp_init)(TIM_HandleTypeDef*) = nullptr;
  void (*tim_pwm_msp_init)(TIM_HandleTypeDef*) = nullptr;
  void (*tim_period_elapsed)(TIM_HandleTypeDef*) = nullptr;
  void (*uart_msp_init)(UART_HandleTypeDef*) = nullptr;
  void (*uart_rx_complete)(UART_HandleTypeDef*) = nullptr;
  void (*uart_error)(UART_HandleTypeDef*) = nullptr;
  void (*clock_failure)() = nullptr;  // the clock security system saw the crystal stop
};

}  // namespace sim
