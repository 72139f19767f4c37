// A probe program for the emulated Cortex-M0+ core, hand-assembled once (arm-none-eabi-as, linked
// at 0x08000100) and kept here as halfwords, so that the core's tests need no chip image and no
// toolchain. The thread loads known values into R0-R3, R12, LR and the flags, then loops copying
// them (with SP and APSR) into a snapshot in RAM; the word at 0x20000000 is where the loop goes
// next, so the test makes the thread run one of the routines below by writing its address. Every
// exception runs one logging handler: it records IPSR, LR and SP at entry, calls the action the
// test set for that exception (0: none), records its exit, and spoils R0-R3, R12 and the flags
// before it returns, so that only the return can bring them back.
#pragma once

#include <cstdint>

namespace probe {

// Where the program's pieces are (from its listing).
inline constexpr uint32_t kThread = 0x08000100, kLoop = 0x08000120, kLoopEnd = 0x0800013E;
// Thread routines: each ends by going back to the loop.
inline constexpr uint32_t kCpsid = 0x0800013E, kCpsie = 0x08000142, kSvc = 0x08000146,
                          kMisalignStack = 0x0800014A, kBkpt = 0x0800014E, kUdf = 0x08000152,
                          kLdrUnaligned = 0x08000156, kLdrhUnaligned = 0x0800015C,
                          kStrUnaligned = 0x08000162, kUseProcessStack = 0x08000168,
                          kJump = 0x0800017A;
// Handlers: the logging one, and a bare BX LR.
inline constexpr uint32_t kHandler = 0x080001BC, kBareHandler = 0x08000206;
// Actions the logging handler calls (with BLX; they return with BX LR): pend the interrupts in
// the exception's parameter word (through ISPR), spin, SVC, an undefined instruction, return
// with the parameter word as EXC_RETURN, and (for HardFault) note the stacked return address and
// xPSR, then resume the thread at its loop in Thumb state.
inline constexpr uint32_t kPendParam = 0x08000208, kSpin = 0x08000218, kSvcInHandler = 0x0800021A,
                          kUdfInHandler = 0x0800021E, kReturnWithParam = 0x08000222,
                          kRecover = 0x0800022E;

// RAM shared with the test.
inline constexpr uint32_t kNextRoutine = 0x20000000;  // where the loop branches
inline constexpr uint32_t kLogCursor = 0x20000004;
inline constexpr uint32_t kJumpTarget = 0x2000000C;  // where kJump branches
inline constexpr uint32_t kSnapshot = 0x20000010;    // R0-R3, R12, LR, SP, APSR
inline constexpr uint32_t kFaultFrame = 0x20000030;  // stacked PC and xPSR, noted by kRecover
inline constexpr uint32_t kActions = 0x20000040;     // a word per exception number
inline constexpr uint32_t kParams = 0x20000100;      // a word per exception number
inline constexpr uint32_t kLog = 0x20000200;         // IPSR (| 0x100 at exit), LR, SP
// The values the thread keeps in its registers.
inline constexpr uint32_t kR0 = 0x0A0A0A0A, kR1 = 0x1B1B1B1B, kR2 = 0x2C2C2C2C, kR3 = 0x3D3D3D3D,
                          kR12 = 0xC0C0C0C0, kLr = 0x1E1E1E1F, kFlags = 0x60000000;

// clang-format off
inline constexpr uint16_t kProgram[] = {
    // thread:
    0x4F20,         // ldr r7, =0x20000000
    0x4D21,         // ldr r5, =0x08000121 (loop)
    0x603D,         // str r5, [r7, #0]
    0x4821,         // ldr r0, =0x20000200
    0x6078,         // str r0, [r7, #4]
    0x4821,         // ldr r0, =0x0A0A0A0A
    0x4921,         // ldr r1, =0x1B1B1B1B
    0x4A22,         // ldr r2, =0x2C2C2C2C
    0x4B22,         // ldr r3, =0x3D3D3D3D
    0x4C23,         // ldr r4, =0xC0C0C0C0
    0x46A4,         // mov r12, r4
    0x4C23,         // ldr r4, =0x1E1E1E1F
    0x46A6,         // mov lr, r4
    0x4C23,         // ldr r4, =0x60000000
    0xF384, 0x8800, // msr APSR_nzcvq, r4
    // loop:
    0x6138,         // str r0, [r7, #0x10]
    0x6179,         // str r1, [r7, #0x14]
    0x61BA,         // str r2, [r7, #0x18]
    0x61FB,         // str r3, [r7, #0x1C]
    0x4666,         // mov r6, r12
    0x623E,         // str r6, [r7, #0x20]
    0x4676,         // mov r6, lr
    0x627E,         // str r6, [r7, #0x24]
    0x466E,         // mov r6, sp
    0x62BE,         // str r6, [r7, #0x28]
    0xF3EF, 0x8600, // mrs r6, APSR
    0x62FE,         // str r6, [r7, #0x2C]
    0x683E,         // ldr r6, [r7, #0]
    0x4730,         // bx r6
    // t_cpsid:
    0xB672,         // cpsid i
    0xE01D,         // b done
    // t_cpsie:
    0xB662,         // cpsie i
    0xE01B,         // b done
    // t_svc:
    0xDF00,         // svc #0
    0xE019,         // b done
    // t_misalign:
    0xB081,         // sub sp, #4
    0xE017,         // b done
    // t_bkpt:
    0xBE00,         // bkpt #0
    0xE015,         // b done
    // t_udf:
    0xDE00,         // udf #0
    0xE013,         // b done
    // t_ldr_unaligned:
    0x4E15,         // ldr r6, =0x20000011
    0x6836,         // ldr r6, [r6, #0]
    0xE010,         // b done
    // t_ldrh_unaligned:
    0x4E13,         // ldr r6, =0x20000011
    0x8836,         // ldrh r6, [r6, #0]
    0xE00D,         // b done
    // t_str_unaligned:
    0x4E13,         // ldr r6, =0x20000102
    0x6036,         // str r6, [r6, #0]
    0xE00A,         // b done
    // t_use_psp:
    0x4E12,         // ldr r6, =0x20001800
    0xF386, 0x8809, // msr PSP, r6
    0x4E12,         // ldr r6, =0x00000002
    0xF386, 0x8814, // msr CONTROL, r6
    0xF3BF, 0x8F6F, // isb sy
    0xE001,         // b done
    // t_jump:
    0x68FE,         // ldr r6, [r7, #12]
    0x4730,         // bx r6
    // done:
    0x603D,         // str r5, [r7, #0]
    0xE7CE,         // b loop
    0x0000,         // .short 0x0000
    0x0000, 0x2000, // .word 0x20000000
    0x0121, 0x0800, // .word 0x08000121
    0x0200, 0x2000, // .word 0x20000200
    0x0A0A, 0x0A0A, // .word 0x0A0A0A0A
    0x1B1B, 0x1B1B, // .word 0x1B1B1B1B
    0x2C2C, 0x2C2C, // .word 0x2C2C2C2C
    0x3D3D, 0x3D3D, // .word 0x3D3D3D3D
    0xC0C0, 0xC0C0, // .word 0xC0C0C0C0
    0x1E1F, 0x1E1E, // .word 0x1E1E1E1F
    0x0000, 0x6000, // .word 0x60000000
    0x0011, 0x2000, // .word 0x20000011
    0x0102, 0x2000, // .word 0x20000102
    0x1800, 0x2000, // .word 0x20001800
    0x0002, 0x0000, // .word 0x00000002
    // handler:
    0x4668,         // mov r0, sp
    0x4671,         // mov r1, lr
    0xB510,         // push {r4, lr}
    0x4C20,         // ldr r4, =0x20000000
    0x6863,         // ldr r3, [r4, #4]
    0xF3EF, 0x8205, // mrs r2, IPSR
    0x601A,         // str r2, [r3, #0]
    0x6059,         // str r1, [r3, #4]
    0x6098,         // str r0, [r3, #8]
    0x330C,         // adds r3, #12
    0x6063,         // str r3, [r4, #4]
    0x0092,         // lsls r2, r2, #2
    0x3240,         // adds r2, #64
    0x58A0,         // ldr r0, [r4, r2]
    0x2800,         // cmp r0, #0
    0xD000,         // beq 1f
    0x4780,         // blx r0
    0x6863,         // ldr r3, [r4, #4]  ; 1:
    0xF3EF, 0x8205, // mrs r2, IPSR
    0x2101,         // movs r1, #1
    0x0209,         // lsls r1, r1, #8
    0x430A,         // orrs r2, r1
    0x601A,         // str r2, [r3, #0]
    0x4668,         // mov r0, sp
    0x6098,         // str r0, [r3, #8]
    0x2000,         // movs r0, #0
    0x6058,         // str r0, [r3, #4]
    0x330C,         // adds r3, #12
    0x6063,         // str r3, [r4, #4]
    0x4813,         // ldr r0, =0xBAD0BAD0
    0x4684,         // mov r12, r0
    0x0001,         // movs r1, r0
    0x0002,         // movs r2, r0
    0x0003,         // movs r3, r0
    0xBD10,         // pop {r4, pc}
    // bare_handler:
    0x4770,         // bx lr
    // a_pend:
    0xF3EF, 0x8005, // mrs r0, IPSR
    0x0080,         // lsls r0, r0, #2
    0x490F,         // ldr r1, =0x20000100
    0x5809,         // ldr r1, [r1, r0]
    0x480F,         // ldr r0, =0xE000E200
    0x6001,         // str r1, [r0, #0]
    0x4770,         // bx lr
    // a_spin:
    0xE7FE,         // b a_spin
    // a_svc:
    0xDF00,         // svc #0
    0x4770,         // bx lr
    // a_udf:
    0xDE00,         // udf #0
    0x4770,         // bx lr
    // a_return_with:
    0xF3EF, 0x8005, // mrs r0, IPSR
    0x0080,         // lsls r0, r0, #2
    0x4908,         // ldr r1, =0x20000100
    0x5808,         // ldr r0, [r1, r0]
    0x4700,         // bx r0
    // a_recover:
    0x9808,         // ldr r0, [sp, #0x20]
    0x6338,         // str r0, [r7, #0x30]
    0x9809,         // ldr r0, [sp, #0x24]
    0x6378,         // str r0, [r7, #0x34]
    0x9508,         // str r5, [sp, #0x20]
    0x2101,         // movs r1, #1
    0x0609,         // lsls r1, r1, #24
    0x4308,         // orrs r0, r1
    0x9009,         // str r0, [sp, #0x24]
    0x603D,         // str r5, [r7, #0]
    0x4770,         // bx lr
    0x0000, 0x2000, // .word 0x20000000
    0xBAD0, 0xBAD0, // .word 0xBAD0BAD0
    0x0100, 0x2000, // .word 0x20000100
    0xE200, 0xE000, // .word 0xE000E200

};
// clang-format on

}  // namespace probe
