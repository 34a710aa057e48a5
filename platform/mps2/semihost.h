// Arm semihosting: a request to the emulator (or an attached debugger) made
// with BKPT 0xAB, operation in r0, argument in r1, result back in r0. QEMU
// serves it when started with -semihosting-config enable=on.
#pragma once

#include <stdint.h>

enum SemihostOp : uint32_t {
    SYS_WRITEC = 0x03,         // r1: address of one character
    SYS_WRITE0 = 0x04,         // r1: NUL-terminated string
    SYS_EXIT = 0x18,           // r1: reason code
    SYS_EXIT_EXTENDED = 0x20,  // r1: {reason code, status}
    SYS_ELAPSED = 0x30,        // r1: 64-bit tick count out
    SYS_TICKFREQ = 0x31,       // result: ticks per second of SYS_ELAPSED
};

// Reason codes for SYS_EXIT.
inline constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;
inline constexpr uint32_t ADP_STOPPED_RUN_TIME_ERROR_UNKNOWN = 0x20023;

inline int32_t semihost_call(uint32_t op, const void *arg) {
    register uint32_t r0 __asm__("r0") = op;
    register const void *r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return static_cast<int32_t>(r0);
}
