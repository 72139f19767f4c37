// Plain input and output pins.
#pragma once

void MX_GPIO_Init(void);
