// The real board counts processor cycles with the Cortex-M33's cycle counter
// (DWT CYCCNT, 32 bits: it wraps every 28 s at 150 MHz; every measurement here
// takes far less). The figures repeat every ten seconds on the USB console.
#include <stdint.h>

#include "bench_board.h"
#include "platform.h"

const char *const bench_board_name = "pico2";
const char *const bench_unit = "cycles";

namespace {
volatile uint32_t &reg(uintptr_t address) { return *reinterpret_cast<volatile uint32_t *>(address); }
constexpr uintptr_t DEMCR = 0xE000EDFC, DWT_CTRL = 0xE0001000, DWT_CYCCNT = 0xE0001004;
constexpr uint32_t DEMCR_TRCENA = 1u << 24, DWT_CTRL_CYCCNTENA = 1u << 0;
uint32_t last = 0;
uint64_t total = 0;
}  // namespace

void bench_counter_init(void) {
    reg(DEMCR) |= DEMCR_TRCENA;
    reg(DWT_CYCCNT) = 0;
    reg(DWT_CTRL) |= DWT_CTRL_CYCCNTENA;
    sleep_ms(2000);  // time for a terminal to open the port
}

// Widened to 64 bits: called at least once per wrap by every measurement.
double bench_counter(void) {
    const uint32_t now = reg(DWT_CYCCNT);
    total += now - last;
    last = now;
    return static_cast<double>(total);
}

void bench_finished(void) { sleep_ms(10000); }
