// Start-up of the emulated boards of this folder (Cortex-M4F, M7, M55, M33):
// the exception vectors, the reset handler that prepares the FPU and memory
// before main, the fault handler, and the end of a run.
//
// Each board's linker script puts the vector table where its core reads it at
// reset, the initial stack pointer first (the script writes that word), then
// the handlers below. Nothing here knows which board it runs on: the code
// differs only by architecture (the stack limit register of Armv8-M).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "semihost.h"

extern "C" {
// From the linker script.
extern uint32_t __data_start[], __data_end[], __data_load[];
extern uint32_t __bss_start[], __bss_end[];
extern uint32_t __stack_limit[];

void __libc_init_array(void);
int main(void);

[[noreturn]] void Reset_Handler(void);
void Fault_Handler(void);
[[noreturn]] void core_fault(const uint32_t *frame);
void Default_Handler(void);
[[noreturn]] void core_exit(int status);

// With -nostartfiles there are no crti/crtn sections to run; everything to
// construct is in .init_array.
void _init(void) {}
void _fini(void) {}
}

namespace {

using Handler = void (*)(void);

volatile uint32_t &reg(uintptr_t address) { return *reinterpret_cast<volatile uint32_t *>(address); }

// System control block, the same addresses on every M-profile core.
constexpr uintptr_t SCB_CPACR = 0xE000ED88;
constexpr uintptr_t SCB_CFSR = 0xE000ED28;
constexpr uintptr_t SCB_HFSR = 0xE000ED2C;
// Full access to coprocessors 10 and 11: the FPU (and on the M55 the vector
// extension, which shares its registers).
constexpr uint32_t CPACR_CP10_CP11_FULL = 0xFu << 20;

// What a run that faulted exits with.
constexpr int FAULT_STATUS = 3;

#if defined(__ARM_ARCH_8M_MAIN__) || defined(__ARM_ARCH_8_1M_MAIN__)
constexpr bool HAS_STACK_LIMIT = true;
#else
constexpr bool HAS_STACK_LIMIT = false;
#endif

void print(const char *text) { semihost_call(SYS_WRITE0, text); }

void print_hex(const char *name, uint32_t value) {
    char text[20] = "  ";
    size_t at = 2;
    while (*name) text[at++] = *name++;
    text[at++] = '=';
    for (int shift = 28; shift >= 0; shift -= 4) text[at++] = "0123456789abcdef"[(value >> shift) & 0xF];
    text[at] = '\0';
    print(text);
}

[[noreturn]] void end_emulator(int status) {
    const uint32_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, static_cast<uint32_t>(status)};
    semihost_call(SYS_EXIT_EXTENDED, block);
    // An emulator without the extended call: success or failure only.
    const uintptr_t reason = status == 0 ? ADP_STOPPED_APPLICATION_EXIT : ADP_STOPPED_RUN_TIME_ERROR_UNKNOWN;
    semihost_call(SYS_EXIT, reinterpret_cast<const void *>(reason));
    for (;;) __asm__ volatile("wfi");
}

}  // namespace

// Exceptions 1..15 of the M profile. No device interrupt is ever enabled, so
// the table stops at SysTick.
extern "C" const Handler core_exception_vectors[15];
extern "C" __attribute__((section(".isr_vector"), used)) const Handler core_exception_vectors[15] = {
    Reset_Handler,    // 1  reset
    Default_Handler,  // 2  NMI
    Fault_Handler,    // 3  HardFault
    Fault_Handler,    // 4  MemManage
    Fault_Handler,    // 5  BusFault
    Fault_Handler,    // 6  UsageFault
    Fault_Handler,    // 7  SecureFault (Armv8-M; reserved before)
    nullptr,          // 8  reserved
    nullptr,          // 9  reserved
    nullptr,          // 10 reserved
    Default_Handler,  // 11 SVCall
    Default_Handler,  // 12 DebugMonitor
    nullptr,          // 13 reserved
    Default_Handler,  // 14 PendSV
    Default_Handler,  // 15 SysTick
};

// No float instruction may run before the FPU is on, and the C library may use
// one in any copy (memcpy, memset): the FPU comes first.
void Reset_Handler(void) {
    reg(SCB_CPACR) = reg(SCB_CPACR) | CPACR_CP10_CP11_FULL;
    __asm__ volatile("dsb\n\tisb" ::: "memory");

    if constexpr (HAS_STACK_LIMIT) {
        // A stack that grows past its region faults instead of eating the heap.
        __asm__ volatile("msr msplim, %0" : : "r"(__stack_limit) : "memory");
    }

    memcpy(__data_start, __data_load,
           reinterpret_cast<uintptr_t>(__data_end) - reinterpret_cast<uintptr_t>(__data_start));
    memset(__bss_start, 0, reinterpret_cast<uintptr_t>(__bss_end) - reinterpret_cast<uintptr_t>(__bss_start));

    __libc_init_array();
    exit(main());
}

// The frame the fault pushed (on the main or the process stack) goes to
// core_fault. On Armv8-M the stack limit is lifted first: a stack overflow
// would fault again on the handler's own pushes.
__attribute__((naked)) void Fault_Handler(void) {
    __asm__ volatile(
#if defined(__ARM_ARCH_8M_MAIN__) || defined(__ARM_ARCH_8_1M_MAIN__)
        "movs r0, #0\n\t"
        "msr msplim, r0\n\t"
#endif
        "tst lr, #4\n\t"
        "ite eq\n\t"
        "mrseq r0, msp\n\t"
        "mrsne r0, psp\n\t"
        "b core_fault\n\t");
}

void Default_Handler(void) { core_fault(nullptr); }

// A fault is a crash: say where, straight through semihosting (the C library
// may be what broke), and end the emulator with a failure.
void core_fault(const uint32_t *frame) {
    print("\r\n*** FAULT ***");
    print_hex("CFSR", reg(SCB_CFSR));
    print_hex("HFSR", reg(SCB_HFSR));
    if (frame) print_hex("PC", frame[6]);
    print("\r\n");
    end_emulator(FAULT_STATUS);
}

// The end of every run (exit, a return from main): the C library's buffers
// out, then the emulator ends with the status.
void core_exit(int status) {
    fflush(stdout);
    fflush(stderr);
    end_emulator(status);
}
