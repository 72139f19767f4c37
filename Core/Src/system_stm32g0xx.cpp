// Core clock bookkeeping and the first call of the reset entry.
#include "stm32g0xx_hal.h"

// The 16 MHz reset clock until the clock set-up switches to 48 MHz and updates it.
uint32_t SystemCoreClock = 16000000U;

// Nothing to do before the data is copied: the vector table stays at the start of flash and the
// chip keeps its reset clock until the clock set-up.
extern "C" void SystemInit(void) {}
