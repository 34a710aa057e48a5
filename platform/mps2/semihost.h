// Arm semihosting: a request to the emulator (or an attached debugger) made
// with BKPT 0xAB, operation in r0, argument in r1, result back in r0. QEMU
// serves it when started with -semihosting-config enable=on.
#pragma once

#include <stdint.h>

enum SemihostOp : uint32_t {
    SYS_OPEN = 0x01,           // r1: {name, mode, name length}; result: a handle or -1
    SYS_WRITEC = 0x03,         // r1: address of one character
    SYS_WRITE0 = 0x04,         // r1: NUL-terminated string
    SYS_WRITE = 0x05,          // r1: {handle, data, length}; result: bytes not written
    SYS_READ = 0x06,           // r1: {handle, buffer, length}; result: bytes not read
    SYS_SEEK = 0x0A,           // r1: {handle, position}; result: 0 or negative
    SYS_FLEN = 0x0C,           // r1: {handle}; result: the file's length or -1
    SYS_GET_CMDLINE = 0x15,    // r1: {buffer, length in/out}; result: 0 on success
    SYS_EXIT = 0x18,           // r1: reason code
    SYS_EXIT_EXTENDED = 0x20,  // r1: {reason code, status}
    SYS_ELAPSED = 0x30,        // r1: 64-bit tick count out
    SYS_TICKFREQ = 0x31,       // result: ticks per second of SYS_ELAPSED
};

// Modes of SYS_OPEN, as fopen's.
inline constexpr uint32_t SEMIHOST_OPEN_READ_UPDATE_BINARY = 3;   // "r+b"
inline constexpr uint32_t SEMIHOST_OPEN_WRITE_UPDATE_BINARY = 7;  // "w+b"

// Reason codes for SYS_EXIT.
inline constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;
inline constexpr uint32_t ADP_STOPPED_RUN_TIME_ERROR_UNKNOWN = 0x20023;

inline int32_t semihost_call(uint32_t op, const void *arg) {
    register uint32_t r0 __asm__("r0") = op;
    register const void *r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return static_cast<int32_t>(r0);
}
