// DMA controller: clock and channel interrupts. The channels are set up with their peripherals.
#pragma once

void MX_DMA_Init(void);
