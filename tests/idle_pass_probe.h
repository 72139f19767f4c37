// A second probe program for the emulated core, hand-assembled once (arm-none-eabi-as, linked at
// 0x08000100) and kept as halfwords: a main loop that refreshes the watchdog (the idle skip's pass
// boundary), copies PA0's output latch to PA1 and sets PB0, every pass; and a SysTick handler
// that counts its ticks in RAM the loop never reads and, on every fourth tick from the first,
// toggles PA0, on every fourth from the third clears PB0, behind the loop's back.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "emu/system_control.h"

namespace idle_probe {

inline constexpr uint32_t kThread = 0x08000100, kTick = 0x08000168;
inline constexpr uint32_t kTickCount = 0x20000100;

// clang-format off
inline constexpr uint16_t kProgram[] = {
    // thread:
    0x480F,         // ldr r0, =0x40021034 (RCC_IOPENR)
    0x2103,         // movs r1, #3: ports A and B
    0x6001,         // str r1, [r0, #0]
    0x4F0F,         // ldr r7, =0x50000000 (GPIOA)
    0x4E0F,         // ldr r6, =0x50000400 (GPIOB)
    0x4810,         // ldr r0, =0xEBFFFFF5: PA0 and PA1 outputs
    0x6038,         // str r0, [r7, #0]
    0x4810,         // ldr r0, =0xFFFFFFFD: PB0 output
    0x6030,         // str r0, [r6, #0]
    0x4C10,         // ldr r4, =0x40003000 (IWDG_KR)
    0x4810,         // ldr r0, =0xCCCC
    0x6020,         // str r0, [r4, #0]
    0x4910,         // ldr r1, =0xE000E010 (SysTick)
    0x4811,         // ldr r0, =997
    0x6048,         // str r0, [r1, #4]
    0x2000,         // movs r0, #0
    0x6088,         // str r0, [r1, #8]
    0x2007,         // movs r0, #7
    0x6008,         // str r0, [r1, #0]
    0x4D0F,         // ldr r5, =0xAAAA
    // loop:
    0x6025,         // str r5, [r4, #0]: the refresh
    0x6978,         // ldr r0, [r7, #20]: GPIOA ODR
    0x2101,         // movs r1, #1
    0x4008,         // ands r0, r1
    0x0042,         // lsls r2, r0, #1: PA1 set when PA0 is
    0x4048,         // eors r0, r1
    0x0440,         // lsls r0, r0, #17: PA1 reset when PA0 is not
    0x4302,         // orrs r2, r0
    0x61BA,         // str r2, [r7, #24]: GPIOA BSRR
    0x2001,         // movs r0, #1
    0x61B0,         // str r0, [r6, #24]: GPIOB BSRR, PB0 set
    0xE7F3,         // b loop
    0x1034, 0x4002, // .word 0x40021034
    0x0000, 0x5000, // .word 0x50000000
    0x0400, 0x5000, // .word 0x50000400
    0xFFF5, 0xEBFF, // .word 0xEBFFFFF5
    0xFFFD, 0xFFFF, // .word 0xFFFFFFFD
    0x3000, 0x4000, // .word 0x40003000
    0xCCCC, 0x0000, // .word 0x0000CCCC
    0xE010, 0xE000, // .word 0xE000E010
    0x03E5, 0x0000, // .word 997
    0xAAAA, 0x0000, // .word 0x0000AAAA
    // tick:
    0x490A,         // ldr r1, =0x20000100
    0x6808,         // ldr r0, [r1, #0]
    0x3001,         // adds r0, #1
    0x6008,         // str r0, [r1, #0]
    0x2203,         // movs r2, #3
    0x4010,         // ands r0, r2
    0x2801,         // cmp r0, #1
    0xD002,         // beq toggle
    0x2803,         // cmp r0, #3
    0xD006,         // beq clear
    0x4770,         // bx lr
    // toggle:
    0x4906,         // ldr r1, =0x50000000
    0x6948,         // ldr r0, [r1, #20]
    0x2201,         // movs r2, #1
    0x4050,         // eors r0, r2
    0x6148,         // str r0, [r1, #20]: GPIOA ODR, PA0 toggled
    0x4770,         // bx lr
    // clear:
    0x4904,         // ldr r1, =0x50000400
    0x2001,         // movs r0, #1
    0x6288,         // str r0, [r1, #40]: GPIOB BRR, PB0 cleared
    0x4770,         // bx lr
    0x0000,         // .short 0x0000
    0x0100, 0x2000, // .word 0x20000100
    0x0000, 0x5000, // .word 0x50000000
    0x0400, 0x5000, // .word 0x50000400
};
// clang-format on

// The flash with the probe and its vector table.
inline std::vector<uint8_t> image() {
  std::vector<uint8_t> flash(kThread - 0x08000000U + sizeof kProgram, 0xFF);
  std::array<uint32_t, emu::kExceptionCount> table{};
  table.fill(kTick | 1U);  // a fault would show as an extra tick and a broken rule
  table[0] = 0x20002000U;
  table[1] = kThread | 1U;
  std::memcpy(flash.data(), table.data(), sizeof table);
  std::memcpy(flash.data() + (kThread - 0x08000000U), kProgram, sizeof kProgram);
  return flash;
}

}  // namespace idle_probe
