// The RP2350's second core, through the SDK's multicore library: its own stack
// here (the SDK's default one has no room beside the main stack, see
// CMakeLists.txt), and the lockout set up first, so that a flash write on the
// first core (flash_safe_execute) pauses it off flash.
#include <stdint.h>

#include "config/board_config.h"
#include "pico/multicore.h"

namespace {

constexpr uint32_t CORE1_STACK_BYTES = 4096;
alignas(8) uint32_t core1_stack[CORE1_STACK_BYTES / 4];
void (*core1_entry)(void);

void core1_main(void) {
    multicore_lockout_victim_init();
    core1_entry();
}

}  // namespace

int board_cores(void) { return 2; }

void board_start_core1(void (*entry)(void)) {
    core1_entry = entry;
    multicore_launch_core1_with_stack(core1_main, core1_stack, sizeof core1_stack);
}
