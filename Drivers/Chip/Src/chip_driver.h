// Shared pieces of the register-level driver: bounded waits and the clock figures the units derive
// their settings from.
#pragma once

#include "stm32g0xx_hal.h"

namespace chip {

// Waits until the bits `mask` of `reg` read as `value`, for more than `timeout_ms` tick
// milliseconds at most; true if they did. For the main program flow, where the tick advances.
bool WaitForBits(const volatile uint32_t& reg, uint32_t mask, uint32_t value, uint32_t timeout_ms);

// The same with the time-out counted from tick `start` (a wait that is one step of a longer
// operation under one time-out).
bool WaitForBitsSince(const volatile uint32_t& reg, uint32_t mask, uint32_t value, uint32_t start,
                      uint32_t timeout_ms);

// The same for a hardware handshake of a few clock cycles, polled at most `polls` times. Usable
// inside interrupt handlers, where the tick does not advance.
bool PollForBits(const volatile uint32_t& reg, uint32_t mask, uint32_t value, uint32_t polls);

// Status of a wait: HAL_OK, or HAL_TIMEOUT if it ran out.
inline HAL_StatusTypeDef WaitStatus(bool done) {
  return done ? HAL_OK : HAL_TIMEOUT;
}

// Bus clock (PCLK) in Hz, from the core clock and the APB divider.
uint32_t PclkHz();

// (Re)arms the system timer for one interrupt per millisecond of the current core clock.
HAL_StatusTypeDef InitTick(uint32_t priority);

// Index (1 to 7) of the DMA channel whose registers are at `channel`, or 0 for none.
uint32_t DmaChannelNumber(const DMA_Channel_TypeDef* channel);

// Starts an initialised DMA channel from `peripheral` to `memory` (or back, as configured) for
// `count` items, with its transfer-complete and transfer-error interrupts.
void DmaStart(DMA_HandleTypeDef* hdma, uint32_t peripheral, uint32_t memory, uint32_t count);

// Stops a DMA channel and drops its pending flags.
void DmaStop(DMA_HandleTypeDef* hdma);

// Whether the channel wraps around at the end of its transfers.
bool DmaCircular(const DMA_HandleTypeDef* hdma);

// A register address as the 32-bit bus address the DMA takes.
inline uint32_t BusAddress(const volatile void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace chip
