// A probe for interrupts between any two instructions, assembled once (arm-none-eabi-as, linked at
// 0x08000000) and kept here as halfwords. The thread loads a counter, runs 20 instructions, stores
// it incremented, and counts its own increments; SysTick (every 997 clocks of HCLK) increments the
// same counter and counts its own. An interrupt between the load and the store loses the
// handler's update: counter < thread's count + handler's count.
#pragma once

#include <cstdint>

namespace race_probe {

inline constexpr uint32_t kCounter = 0x20000000, kThreadCount = 0x20000004,
                          kHandlerCount = 0x20000008;

// clang-format off
inline constexpr uint16_t kImage[] = {
    0x2000, 0x2000,  // .word 0x20002000 (initial SP)
    0x0041, 0x0800,  // .word reset + 1
    0x0091, 0x0800,  // .word spin + 1 (exceptions 2 to 14)
    0x0091, 0x0800,
    0x0091, 0x0800,
    0x0091, 0x0800,
    0x0091, 0x0800,
    0x0091, 0x0800,
    0x0091, 0x0800,
    0x0091, 0x0800,
    0x0091, 0x0800,
    0x0091, 0x0800,
    0x0091, 0x0800,
    0x0091, 0x0800,
    0x0091, 0x0800,
    0x0081, 0x0800,  // .word systick + 1
    // reset:
    0x4F14,          // ldr r7, =0x20000000
    0x4815,          // ldr r0, =0xE000E010
    0x4915,          // ldr r1, =997
    0x6041,          // str r1, [r0, #4]     SysTick reload
    0x2107,          // movs r1, #7
    0x6001,          // str r1, [r0, #0]     enable, interrupt, HCLK
    // loop:
    0x6839,          // ldr r1, [r7, #0]     load the counter
    0x3201,          // adds r2, #1
    0x3301,          // adds r3, #1
    0x3401,          // adds r4, #1
    0x3501,          // adds r5, #1
    0x3601,          // adds r6, #1
    0x3201,          // adds r2, #1
    0x3301,          // adds r3, #1
    0x3401,          // adds r4, #1
    0x3501,          // adds r5, #1
    0x3601,          // adds r6, #1
    0x3201,          // adds r2, #1
    0x3301,          // adds r3, #1
    0x3401,          // adds r4, #1
    0x3501,          // adds r5, #1
    0x3601,          // adds r6, #1
    0x3201,          // adds r2, #1
    0x3301,          // adds r3, #1
    0x3401,          // adds r4, #1
    0x3501,          // adds r5, #1
    0x3101,          // adds r1, #1
    0x6039,          // str r1, [r7, #0]     store it back
    0x6878,          // ldr r0, [r7, #4]
    0x3001,          // adds r0, #1
    0x6078,          // str r0, [r7, #4]     the thread's count
    0xE7E5,          // b loop
    // systick:
    0x4804,          // ldr r0, =0x20000000
    0x6801,          // ldr r1, [r0, #0]
    0x3101,          // adds r1, #1
    0x6001,          // str r1, [r0, #0]     the counter
    0x6881,          // ldr r1, [r0, #8]
    0x3101,          // adds r1, #1
    0x6081,          // str r1, [r0, #8]     the handler's count
    0x4770,          // bx lr
    // spin:
    0xE7FE,          // b spin
    0x0000,          // .short 0
    0x0000, 0x2000,  // .word 0x20000000
    0xE010, 0xE000,  // .word 0xE000E010
    0x03E5, 0x0000,  // .word 997
};
// clang-format on

}  // namespace race_probe
