// Start-up of the emulated board: the exception vectors, the reset handler
// that prepares memory and the FPU before main, and the fault handlers.
//
// The core comes out of reset in secure state and reads its vector table at
// 0x10000000 (the code SRAM, where the linker script puts it): the initial
// stack pointer, which the linker script writes as the table's first word,
// then the handlers below.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "mps2_internal.h"

extern "C" {
// From the linker script.
extern uint32_t __vector_table[];
extern uint32_t __data_start[], __data_end[], __data_load[];
extern uint32_t __bss_start[], __bss_end[];
extern uint32_t __stack_limit[];

void __libc_init_array(void);
int main(void);

[[noreturn]] void Reset_Handler(void);
void Fault_Handler(void);
void Default_Handler(void);
void SysTick_Handler(void);

// With -nostartfiles there are no crti/crtn sections to run; everything to
// construct is in .init_array.
void _init(void) {}
void _fini(void) {}
}

namespace {

using Handler = void (*)(void);

volatile uint32_t &reg(uintptr_t address) { return *reinterpret_cast<volatile uint32_t *>(address); }

constexpr uintptr_t SCB_VTOR = 0xE000ED08;
constexpr uintptr_t SCB_CPACR = 0xE000ED88;
constexpr uint32_t CPACR_CP10_CP11_FULL = 0xFu << 20;

}  // namespace

// Exceptions 1..15 of the Armv8-M mainline profile. No device interrupt is
// ever enabled, so the table stops at SysTick.
extern "C" const Handler mps2_exception_vectors[15];
extern "C" __attribute__((section(".isr_vector"), used)) const Handler mps2_exception_vectors[15] = {
    Reset_Handler,    // 1  reset
    Default_Handler,  // 2  NMI
    Fault_Handler,    // 3  HardFault
    Fault_Handler,    // 4  MemManage
    Fault_Handler,    // 5  BusFault
    Fault_Handler,    // 6  UsageFault (stack overflow among them)
    Fault_Handler,    // 7  SecureFault
    nullptr,          // 8  reserved
    nullptr,          // 9  reserved
    nullptr,          // 10 reserved
    Default_Handler,  // 11 SVCall
    Default_Handler,  // 12 DebugMonitor
    nullptr,          // 13 reserved
    Default_Handler,  // 14 PendSV
    SysTick_Handler,  // 15 SysTick
};

void Reset_Handler(void) {
    // The FPU first: the C library and our code use it from here on.
    reg(SCB_CPACR) = reg(SCB_CPACR) | CPACR_CP10_CP11_FULL;
    __asm__ volatile("dsb\n\tisb" ::: "memory");

    // A stack that grows past its region faults instead of eating the heap.
    __asm__ volatile("msr msplim, %0" : : "r"(__stack_limit) : "memory");
    reg(SCB_VTOR) = reinterpret_cast<uintptr_t>(__vector_table);

    const uintptr_t data_bytes =
        reinterpret_cast<uintptr_t>(__data_end) - reinterpret_cast<uintptr_t>(__data_start);
    memcpy(__data_start, __data_load, data_bytes);
    const uintptr_t bss_bytes =
        reinterpret_cast<uintptr_t>(__bss_end) - reinterpret_cast<uintptr_t>(__bss_start);
    memset(__bss_start, 0, bss_bytes);

    mps2_clock_start();
    __libc_init_array();
    exit(main());
}

// Faults lift the stack limit first (a stack overflow would otherwise fault
// again on the handler's own pushes), then hand the stacked frame to C++.
__attribute__((naked)) void Fault_Handler(void) {
    __asm__ volatile(
        "movs r0, #0\n\t"
        "msr msplim, r0\n\t"
        "tst lr, #4\n\t"
        "ite eq\n\t"
        "mrseq r0, msp\n\t"
        "mrsne r0, psp\n\t"
        "b mps2_fault\n\t");
}

void Default_Handler(void) { mps2_fault(nullptr); }
