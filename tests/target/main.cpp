// Test firmware for the emulated board: runs every case, prints the failures
// and "N passed, N failed", and ends the emulator with status 0 when none
// failed, 1 otherwise.
#include "checks.h"
#include "mps2.h"
#include "platform.h"

int main(void) {
    stdio_init_all();
    check::run(board_cases, board_case_count);
    check::run(core_cases, core_case_count);
    check::run(float_math_cases, float_math_case_count);
    mps2_exit(check::finish() == 0 ? 0 : 1);
}
