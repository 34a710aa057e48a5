// The emulated-board target (QEMU mps2-an505): console output on semihosting,
// console input from UART 0, time from the main clock, halt in a breakpoint.
//
// Console: every byte goes to the emulator's semihosting console, byte for byte
// (tools/mps2-run puts that on its standard output).
//
// Time: the processor runs at the board's 20 MHz main clock. The clock the
// firmware reads is timer 0 of the SSE-200 subsystem, free-running on that
// clock and widened to 64 bits in software; SysTick, on the processor clock,
// interrupts once a millisecond to wake sleeping code and to see every wrap of
// timer 0 (one per 214 s). SysTick alone would not do for the clock: QEMU
// starts each SysTick period when its timer callback gets to run, so a 1 ms
// tick count loses that delay every millisecond (0.5 to 5 % slow, depending
// on the host's load). Without -icount the emulator's clock follows the
// host's, so sleeps last as long as on the board; with -icount shift=0 an
// instruction takes 1 ns of emulated time.
//
// Halt: a breakpoint in an endless loop, as on the board. Without a debugger
// the breakpoint escalates to HardFault, whose handler stops SysTick and waits
// for an interrupt that never comes: QEMU idles rather than spinning a host
// core. Under a debugger (qemu -s) it stops at the breakpoint instead.
//
// Faults other than that breakpoint print one "*** FAULT ***" line with the
// fault status registers and the faulting PC, then end the emulator with
// status MPS2_FAULT_STATUS.
#include <stdio.h>
#include <string.h>

#include "mps2_internal.h"
#include "newlib_console.h"
#include "platform_model.h"
#include "semihost.h"

namespace {

constexpr uint32_t MAIN_CLOCK_HZ = 20'000'000;
constexpr uint32_t CYCLES_PER_MS = MAIN_CLOCK_HZ / 1000;

volatile uint32_t &reg(uintptr_t address) { return *reinterpret_cast<volatile uint32_t *>(address); }

// SysTick, the core's own timer.
constexpr uintptr_t SYST_CSR = 0xE000E010;
constexpr uintptr_t SYST_RVR = 0xE000E014;
constexpr uintptr_t SYST_CVR = 0xE000E018;
constexpr uint32_t SYST_ENABLE = 1u << 0;
constexpr uint32_t SYST_TICKINT = 1u << 1;
constexpr uint32_t SYST_CLKSOURCE_CPU = 1u << 2;

// Timer 0 of the SSE-200 (a CMSDK APB timer), secure alias: counts down from
// its reload value once per main-clock cycle.
constexpr uintptr_t TIMER0_CTRL = 0x50000000;
constexpr uintptr_t TIMER0_VALUE = 0x50000004;
constexpr uintptr_t TIMER0_RELOAD = 0x50000008;
constexpr uint32_t TIMER_ENABLE = 1u << 0;

// UART 0, a CMSDK APB UART (secure alias): the console's input.
constexpr uintptr_t UART0_DATA = 0x50200000;
constexpr uintptr_t UART0_STATE = 0x50200004;
constexpr uintptr_t UART0_CTRL = 0x50200008;
constexpr uintptr_t UART0_BAUDDIV = 0x50200010;
constexpr uint32_t UART_RX_FULL = 1u << 1;
constexpr uint32_t UART_RX_ENABLE = 1u << 1;
constexpr uint32_t UART_BAUDDIV_MIN = 16;

constexpr uintptr_t SCB_ICSR = 0xE000ED04;
constexpr uint32_t ICSR_PENDSTCLR = 1u << 25;
constexpr uintptr_t SCB_CFSR = 0xE000ED28;
constexpr uintptr_t SCB_HFSR = 0xE000ED2C;

// The code SRAM, where every instruction of ours lives.
constexpr uintptr_t CODE_START = 0x10000000;
constexpr uintptr_t CODE_END = 0x10400000;

// The 64-bit clock: wraps of timer 0 seen so far, in cycles, and the timer's
// value at the last look. Touched only with interrupts masked or from the
// SysTick handler.
uint64_t clock_wraps = 0;
uint32_t clock_last_value = 0xFFFFFFFFu;

uint64_t clock_read_masked() {
    const uint32_t value = reg(TIMER0_VALUE);
    if (value > clock_last_value) clock_wraps += uint64_t{1} << 32;  // it counts down
    clock_last_value = value;
    return clock_wraps + (0xFFFFFFFFu - value);
}

void stop_clock() {
    reg(SYST_CSR) = 0;
    reg(SCB_ICSR) = ICSR_PENDSTCLR;
}

void semihost_print(const char *text) { semihost_call(SYS_WRITE0, text); }

void print_hex(const char *label, uint32_t value) {
    char text[24];
    snprintf(text, sizeof text, " %s=0x%08lx", label, static_cast<unsigned long>(value));
    semihost_print(text);
}

// True when the faulting instruction is a BKPT: without a debugger the
// emulator escalates a breakpoint to HardFault (HFSR.FORCED, nothing else).
bool at_breakpoint(const uint32_t *frame) {
    if (!frame) return false;
    const uintptr_t pc = frame[6];
    if (pc < CODE_START || pc >= CODE_END || pc % 2 != 0) return false;
    const uint16_t instruction = *reinterpret_cast<const volatile uint16_t *>(pc);
    return (instruction & 0xFF00u) == 0xBE00u;
}

}  // namespace

extern "C" void SysTick_Handler(void) { clock_read_masked(); }

void mps2_clock_start(void) {
    reg(TIMER0_CTRL) = 0;
    reg(TIMER0_RELOAD) = 0xFFFFFFFFu;
    reg(TIMER0_VALUE) = 0xFFFFFFFFu;
    reg(TIMER0_CTRL) = TIMER_ENABLE;

    reg(SYST_CSR) = 0;
    reg(SYST_RVR) = CYCLES_PER_MS - 1;
    reg(SYST_CVR) = 0;
    reg(SYST_CSR) = SYST_CLKSOURCE_CPU | SYST_TICKINT | SYST_ENABLE;
}

uint32_t mps2_clock_hz(void) { return MAIN_CLOCK_HZ; }

uint64_t mps2_cycles(void) {
    uint32_t primask;
    __asm__ volatile("mrs %0, primask\n\tcpsid i" : "=r"(primask) : : "memory");
    const uint64_t cycles = clock_read_masked();
    __asm__ volatile("msr primask, %0" : : "r"(primask) : "memory");
    return cycles;
}

void mps2_clock_jump_to_wrap(uint32_t cycles_before_wrap) {
    uint32_t primask;
    __asm__ volatile("mrs %0, primask\n\tcpsid i" : "=r"(primask) : : "memory");
    clock_read_masked();
    reg(TIMER0_VALUE) = cycles_before_wrap;
    __asm__ volatile("msr primask, %0" : : "r"(primask) : "memory");
}

uint64_t mps2_host_ns(void) {
    uint32_t elapsed[2] = {0, 0};
    if (semihost_call(SYS_ELAPSED, elapsed) != 0) return 0;
    const int32_t hz = semihost_call(SYS_TICKFREQ, nullptr);
    if (hz <= 0) return 0;
    const uint64_t count = (uint64_t{elapsed[1]} << 32) | elapsed[0];
    return count / static_cast<uint64_t>(hz) * 1'000'000'000u +
           count % static_cast<uint64_t>(hz) * 1'000'000'000u / static_cast<uint64_t>(hz);
}

void mps2_exit(int status) {
    fflush(stdout);
    fflush(stderr);
    const uint32_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, static_cast<uint32_t>(status)};
    semihost_call(SYS_EXIT_EXTENDED, block);
    // An emulator without the extended call: success or failure only.
    const uintptr_t reason =
        status == 0 ? ADP_STOPPED_APPLICATION_EXIT : ADP_STOPPED_RUN_TIME_ERROR_UNKNOWN;
    semihost_call(SYS_EXIT, reinterpret_cast<const void *>(reason));
    mps2_idle_forever();
}

void mps2_idle_forever(void) {
    __asm__ volatile("cpsid i" ::: "memory");
    stop_clock();
    for (;;) __asm__ volatile("wfi");
}

void mps2_fault(const uint32_t *frame) {
    stop_clock();
    // The breakpoint of platform_halt: the halt it was meant to be.
    if (at_breakpoint(frame)) mps2_idle_forever();

    // Anything else is a crash: say where, and end the emulator as a crashed
    // process ends, so that a test run fails at once instead of timing out.
    semihost_print("\r\n*** FAULT ***");
    print_hex("CFSR", reg(SCB_CFSR));
    print_hex("HFSR", reg(SCB_HFSR));
    if (frame) print_hex("PC", frame[6]);
    semihost_print("\r\n");
    const uint32_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, MPS2_FAULT_STATUS};
    semihost_call(SYS_EXIT_EXTENDED, block);
    semihost_call(SYS_EXIT, reinterpret_cast<const void *>(uintptr_t{ADP_STOPPED_RUN_TIME_ERROR_UNKNOWN}));
    mps2_idle_forever();
}

// ---- target hooks ----

void platform_console_out(const char *bytes, size_t length) {
    // SYS_WRITE0 takes NUL-terminated text: the bytes go in chunks, and a NUL
    // byte on its own with SYS_WRITEC.
    char chunk[129];
    size_t used = 0;
    for (size_t i = 0; i <= length; ++i) {
        const bool end = (i == length) || bytes[i] == '\0' || used == sizeof chunk - 1;
        if (end && used > 0) {
            chunk[used] = '\0';
            semihost_call(SYS_WRITE0, chunk);
            used = 0;
        }
        if (i == length) break;
        if (bytes[i] == '\0') semihost_call(SYS_WRITEC, &bytes[i]);
        else chunk[used++] = bytes[i];
    }
}

// Console input comes from UART 0 (tools/mps2-run feeds it its standard
// input): the receiver holds one byte, and the emulator delivers the next one
// once it has been read. Polled: no interrupt is enabled.
int platform_console_in(uint32_t timeout_us) {
    if (!(reg(UART0_CTRL) & UART_RX_ENABLE)) {
        reg(UART0_BAUDDIV) = UART_BAUDDIV_MIN;
        reg(UART0_CTRL) = UART_RX_ENABLE;
    }
    const uint64_t until = mps2_cycles() + uint64_t{timeout_us} * (MAIN_CLOCK_HZ / 1'000'000);
    while (!(reg(UART0_STATE) & UART_RX_FULL))
        if (mps2_cycles() >= until) return PICO_ERROR_TIMEOUT;
    return static_cast<int>(reg(UART0_DATA) & 0xFFu);
}

void platform_console_attach(void) { newlib_console_setup(); }

uint64_t platform_time_ms(void) { return mps2_cycles() / CYCLES_PER_MS; }

void platform_sleep_ms(uint32_t ms) {
    const uint64_t until = mps2_cycles() + uint64_t{ms} * CYCLES_PER_MS;
    while (mps2_cycles() < until) __asm__ volatile("wfi");
}

void platform_halt(void) {
    fflush(stdout);
    stop_clock();
    for (;;) __asm__ volatile("bkpt #0");
}

void platform_trace(const char *) {}

int board_cores(void) { return 1; }

void board_start_core1(void (*)(void)) { panic("the emulated board has one core"); }
