// The second Cortex-M33 of the SSE-200 (QEMU mps2-an521): held in wait at
// reset (CPUWAIT bit 1) until the first sets where its vector table is
// (INITSVTOR1) and lets it go. It starts from a table of its own: its stack,
// then a reset handler that turns its FPU on and runs the entry the first
// core gave. Memory is shared and coherent; the cores hand data over with
// acquire and release.
#include <stdint.h>

#include "second_core.h"

extern "C" [[noreturn]] void core_fault(const uint32_t *frame);

namespace {

using Handler = void (*)(void);

volatile uint32_t &reg(uintptr_t address) { return *reinterpret_cast<volatile uint32_t *>(address); }

// The SSE-200's system control registers (secure alias).
constexpr uintptr_t SYSCTL_INITSVTOR1 = 0x50021114;
constexpr uintptr_t SYSCTL_CPUWAIT = 0x50021118;
constexpr uint32_t CPUWAIT_CPU1 = 1u << 1;
constexpr uintptr_t SCB_CPACR = 0xE000ED88;
constexpr uint32_t CPACR_CP10_CP11_FULL = 0xFu << 20;

constexpr uint32_t STACK_BYTES = 16 * 1024;
alignas(8) uint8_t stack[STACK_BYTES];
void (*entry_point)(void);

[[noreturn]] void second_reset(void) {
    reg(SCB_CPACR) = reg(SCB_CPACR) | CPACR_CP10_CP11_FULL;
    __asm__ volatile("dsb\n\tisb" ::: "memory");
    __asm__ volatile("msr msplim, %0" : : "r"(stack) : "memory");
    __atomic_load_n(&entry_point, __ATOMIC_ACQUIRE)();
    for (;;) __asm__ volatile("wfi");
}

void second_fault(void) { core_fault(nullptr); }

// The stack pointer and the first exceptions (reset, NMI, HardFault); the
// table is aligned as VTOR requires.
struct alignas(128) Vectors {
    uintptr_t stack_top;
    Handler handlers[3];
};
const Vectors vectors = {0, {second_reset, second_fault, second_fault}};

}  // namespace

int second_core_start(void (*entry)(void)) {
    static Vectors table;
    table = vectors;
    table.stack_top = reinterpret_cast<uintptr_t>(stack + STACK_BYTES);
    __atomic_store_n(&entry_point, entry, __ATOMIC_RELEASE);
    reg(SYSCTL_INITSVTOR1) = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&table));
    __asm__ volatile("dsb" ::: "memory");
    reg(SYSCTL_CPUWAIT) = reg(SYSCTL_CPUWAIT) & ~CPUWAIT_CPU1;
    return 0;
}
