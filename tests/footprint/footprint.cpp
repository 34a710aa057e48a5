// The firmware as it is, measured on the emulated board: the stack it uses over
// a whole run and the heap it holds. The link routes the firmware's first and
// last platform calls through here (-Wl,--wrap): the first paints the unused
// stack, the idle loop's first sleep reads back how deep the paint was
// overwritten, prints the figures and ends the emulator.
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>

#include "mps2.h"
#include "platform.h"

extern "C" {
extern uint32_t __stack_limit[], __stack_top[], __heap_start[];
bool __real_check_sys_clock_khz(uint32_t freq_khz, uint *vco, uint *postdiv1, uint *postdiv2);
bool __wrap_check_sys_clock_khz(uint32_t freq_khz, uint *vco, uint *postdiv1, uint *postdiv2);
void __real_sleep_ms(uint32_t ms);
void __wrap_sleep_ms(uint32_t ms);
}

namespace {
constexpr uint32_t PAINT = 0x5AFEC0DEu;

// Everything below the caller's frame, down to the stack's limit.
__attribute__((noinline)) void paint_stack(void) {
    uint32_t *here = static_cast<uint32_t *>(__builtin_frame_address(0));
    for (uint32_t *word = __stack_limit; word < here - 16; ++word) *word = PAINT;
}

size_t stack_high_water(void) {
    const uint32_t *word = __stack_limit;
    while (word < __stack_top && *word == PAINT) ++word;
    return static_cast<size_t>(reinterpret_cast<uintptr_t>(__stack_top) - reinterpret_cast<uintptr_t>(word));
}
}  // namespace

bool __wrap_check_sys_clock_khz(uint32_t freq_khz, uint *vco, uint *postdiv1, uint *postdiv2) {
    paint_stack();
    return __real_check_sys_clock_khz(freq_khz, vco, postdiv1, postdiv2);
}

void __wrap_sleep_ms(uint32_t ms) {
    if (ms == 1000) {
        const struct mallinfo heap = mallinfo();
        printf("footprint stack_high_water=%u heap_in_use=%u heap_arena=%u stack_size=%u\n",
               static_cast<unsigned>(stack_high_water()), static_cast<unsigned>(heap.uordblks),
               static_cast<unsigned>(heap.arena),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(__stack_top) -
                                     reinterpret_cast<uintptr_t>(__stack_limit)));
        mps2_exit(0);
    }
    __real_sleep_ms(ms);
}
