// Register blocks that only the register-level driver touches: the Cortex-M0+ system timer,
// interrupt controller and system control block. Both backends (the chip and the host test of the
// driver) say where they live.
#pragma once

#include <cstdint>

struct SysTick_Type {
  volatile uint32_t CTRL;  // ENABLE 0, TICKINT 1, CLKSOURCE 2 (1 = core clock), COUNTFLAG 16
  volatile uint32_t LOAD;  // reload value, 24 bits
  volatile uint32_t VAL;
  volatile uint32_t CALIB;
};

struct NVIC_Type {
  volatile uint32_t ISER;  // write 1: enable interrupt n
  uint32_t RESERVED0[31];
  volatile uint32_t ICER;  // write 1: disable interrupt n
  uint32_t RESERVED1[31];
  volatile uint32_t ISPR;
  uint32_t RESERVED2[31];
  volatile uint32_t ICPR;
  uint32_t RESERVED3[31];
  uint32_t RESERVED4[64];
  volatile uint32_t IPR[8];  // one priority byte per interrupt; word access only
};

struct SCB_Type {
  volatile uint32_t CPUID;
  volatile uint32_t ICSR;
  volatile uint32_t VTOR;
  volatile uint32_t AIRCR;
  volatile uint32_t SCR;
  volatile uint32_t CCR;
  uint32_t RESERVED0;
  volatile uint32_t SHPR[2];  // priorities of exceptions 8-11 and 12-15, one byte each
  volatile uint32_t SHCSR;
};
