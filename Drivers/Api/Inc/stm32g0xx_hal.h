// Our driver API, the only way the firmware reaches the chip. One API, two backends: the
// register-level driver on the STM32G070 and the simulated microcontroller on a PC.
#pragma once

#include "stm32g070xx.h"
#include "stm32g0xx_hal_adc.h"
#include "stm32g0xx_hal_cortex.h"
#include "stm32g0xx_hal_def.h"
#include "stm32g0xx_hal_dma.h"
#include "stm32g0xx_hal_flash.h"
#include "stm32g0xx_hal_gpio.h"
#include "stm32g0xx_hal_iwdg.h"
#include "stm32g0xx_hal_rcc.h"
#include "stm32g0xx_hal_tim.h"
#include "stm32g0xx_hal_uart.h"
