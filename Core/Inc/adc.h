// Converter of the two control-pilot inputs and its DMA channel.
#pragma once

#include "stm32g0xx_hal.h"

extern ADC_HandleTypeDef hadc1;
extern DMA_HandleTypeDef hdma_adc1;

void MX_ADC1_Init(void);
