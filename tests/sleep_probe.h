// A probe for WFI, assembled once (arm-none-eabi-as, linked at 0x08000000) and kept here as
// halfwords. SysTick interrupts every 8000 clocks of HCLK (0.5 ms at 16 MHz) and counts; the
// thread sleeps in WFI and counts each wake-up. With the word at 0x2000000C set before the start,
// the thread sleeps under PRIMASK: a pending interrupt wakes it without being taken.
#pragma once

#include <cstdint>

namespace sleep_probe {

inline constexpr uint32_t kWakeUps = 0x20000004, kTicks = 0x20000008, kUsePrimask = 0x2000000C;
inline constexpr uint32_t kWfi = 0x08000054;

// clang-format off
inline constexpr uint16_t kImage[] = {
    0x2000, 0x2000,  // .word 0x20002000 (initial SP)
    0x0041, 0x0800,  // .word reset + 1
    0x0069, 0x0800,  // .word spin + 1 (exceptions 2 to 14)
    0x0069, 0x0800,
    0x0069, 0x0800,
    0x0069, 0x0800,
    0x0069, 0x0800,
    0x0069, 0x0800,
    0x0069, 0x0800,
    0x0069, 0x0800,
    0x0069, 0x0800,
    0x0069, 0x0800,
    0x0069, 0x0800,
    0x0069, 0x0800,
    0x0069, 0x0800,
    0x005F, 0x0800,  // .word systick + 1
    // reset:
    0x4F0A,          // ldr r7, =0x20000000
    0x480B,          // ldr r0, =0xE000E010
    0x490B,          // ldr r1, =7999
    0x6041,          // str r1, [r0, #4]     SysTick reload
    0x2107,          // movs r1, #7
    0x6001,          // str r1, [r0, #0]     enable, interrupt, HCLK
    0x68F9,          // ldr r1, [r7, #12]
    0x2900,          // cmp r1, #0
    0xD000,          // beq loop
    0xB672,          // cpsid i
    // loop:
    0xBF30,          // wfi
    0x6878,          // ldr r0, [r7, #4]
    0x3001,          // adds r0, #1
    0x6078,          // str r0, [r7, #4]     wake-ups
    0xE7FA,          // b loop
    // systick:
    0x4803,          // ldr r0, =0x20000000
    0x6881,          // ldr r1, [r0, #8]
    0x3101,          // adds r1, #1
    0x6081,          // str r1, [r0, #8]     ticks
    0x4770,          // bx lr
    // spin:
    0xE7FE,          // b spin
    0x0000,          // .short 0
    0x0000, 0x2000,  // .word 0x20000000
    0xE010, 0xE000,  // .word 0xE000E010
    0x1F3F, 0x0000,  // .word 7999
};
// clang-format on

}  // namespace sleep_probe
