// The emulated board's start-up, C library and clock, as the firmware relies
// on them.
#include <errno.h>
#include <malloc.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "checks.h"
#include "mps2.h"
#include "platform_model.h"

extern "C" {
extern char __heap_start[], __heap_end[];
extern char __stack_limit[], __stack_top[];
void *_sbrk(ptrdiff_t increment);
void *__real_malloc(size_t size);
}

namespace {

// ---- start-up ----

uint32_t initialised_word = 0x12345678u;
uint32_t zeroed_words[64];

struct Constructed {
    int value;
    Constructed() : value(7) {}
};
Constructed constructed;

void startup_prepares_memory() {
    CHECK_INT(initialised_word, 0x12345678);
    bool all_zero = true;
    for (uint32_t w : zeroed_words) all_zero = all_zero && w == 0;
    CHECK(all_zero);
    CHECK_INT(constructed.value, 7);  // static constructors ran before main

    uint32_t limit;
    __asm__ volatile("mrs %0, msplim" : "=r"(limit));
    CHECK_INT(limit, reinterpret_cast<uintptr_t>(__stack_limit));
    char local;
    CHECK(&local > __stack_limit && &local < __stack_top);
}

void float_printf_and_fpu() {
    // The full C library: nano's printf would print nothing for %f.
    char text[32];
    snprintf(text, sizeof text, "%.3f|%+.6f|%5d", 1.5, -0.0000125, 42);
    CHECK(strcmp(text, "1.500|-0.000013|   42") == 0);
    volatile float a = 1.0f, b = 3.0f;
    CHECK_BITS(a / b, 0x1.555556p-2f);
}

// Once the console is up (stdio_init_all), standard output and error are
// line-buffered, never unbuffered (newlib would format through a 1 KiB buffer
// on the stack: tools/stack_usage.py counts on this).
void console_streams_are_line_buffered() {
    FILE *const streams[] = {stdout, stderr};
    for (FILE *stream : streams) {
        CHECK(stream->_flags & __SLBF);
        CHECK(!(stream->_flags & __SNBF));
    }
}

// Once the console is up, printing takes no heap memory: not for the line
// (static buffers), not for converting a float (static big integers). Every
// binade of float, subnormals included, both signs, 16 mantissas each, in the
// conversions the firmwares print with.
void printing_floats_takes_no_heap() {
    constexpr const char *formats[] = {"%.6f", "%+.3f", "%.4f", "%f", "%g", "%+g", "%.6g", "%e"};
    float mantissas[16];  // 1, 1 + 1/16, ..., and the largest (every mantissa bit set)
    for (int m = 0; m < 16; ++m) mantissas[m] = m < 15 ? 1.0f + static_cast<float>(m) / 16.0f : 0x1.fffffep0f;
    constexpr float signs[] = {1.0f, -1.0f};
    int conversions = 0;
    char text[64];
    for (int exponent = -149; exponent <= 127; ++exponent)
        for (const float mantissa : mantissas)
            for (const float sign : signs) {
                const float value = sign * ldexpf(mantissa, exponent);
                if (value == 0.0f || isinf(value)) continue;  // below the subnormals, above FLT_MAX
                for (const char *format : formats) {
                    snprintf(text, sizeof text, format, static_cast<double>(value));
                    ++conversions;
                }
            }
    const size_t in_use = mallinfo().uordblks;  // nothing so far has kept heap memory
    CHECK(conversions > 70000);
    CHECK(strcmp(text, "-3.402823e+38") == 0);
    CHECK_INT(in_use, 0);
}

// ---- heap ----

void heap_region_ends_with_enomem() {
    const char *heap_start = __heap_start, *heap_end = __heap_end;
    CHECK(heap_start < heap_end && heap_end <= __stack_limit);
    // All moves of the break first, the checks after: a failed check prints,
    // and printing may allocate.
    void *const failed = reinterpret_cast<void *>(-1);
    char *start = static_cast<char *>(_sbrk(0));
    const ptrdiff_t room = __heap_end - start, used = start - __heap_start;
    errno = 0;
    void *too_much = _sbrk(room + 1);
    const int too_much_errno = errno;
    void *unmoved = _sbrk(0);
    void *all = _sbrk(room);  // up to the last byte
    errno = 0;
    void *one_more = _sbrk(1);
    const int one_more_errno = errno;
    void *given_back = _sbrk(-room);
    void *restored = _sbrk(0);
    void *below_start = _sbrk(-used - 1);
    void *still = _sbrk(0);

    CHECK(start >= __heap_start && start <= __heap_end);
    CHECK(too_much == failed);
    CHECK_INT(too_much_errno, ENOMEM);
    CHECK(unmoved == start);
    CHECK(all == start);
    CHECK(one_more == failed);
    CHECK_INT(one_more_errno, ENOMEM);
    CHECK(given_back == __heap_end);
    CHECK(restored == start);
    CHECK(below_start == failed);
    CHECK(still == start);
}

void malloc_beyond_heap_is_null() {
    // The C library's allocator itself returns null (our wrapper then panics).
    const size_t heap_bytes = static_cast<size_t>(__heap_end - __heap_start);
    errno = 0;
    CHECK(__real_malloc(heap_bytes + 1) == nullptr);
    CHECK_INT(errno, ENOMEM);
    void *small = malloc(64);
    CHECK(small != nullptr);
    free(small);
}

// ---- clock ----

void clock_runs_and_sleeps() {
    const uint64_t c0 = mps2_cycles();
    const uint64_t c1 = mps2_cycles();
    CHECK(c1 >= c0);

    // Across several ticks the cycle count never goes back.
    uint64_t previous = mps2_cycles();
    bool monotonic = true;
    const uint64_t until = previous + 20 * uint64_t{mps2_clock_hz() / 1000};
    while (previous < until) {
        const uint64_t now = mps2_cycles();
        monotonic = monotonic && now >= previous;
        previous = now;
    }
    CHECK(monotonic);

    const uint64_t host0 = mps2_host_ns();
    const uint64_t cycles0 = mps2_cycles();
    const uint64_t ms0 = platform_time_ms();
    sleep_ms(200);
    const uint64_t ms1 = platform_time_ms();
    const uint64_t cycles1 = mps2_cycles();
    const uint64_t host1 = mps2_host_ns();
    CHECK(ms1 - ms0 >= 200);
    // Without -icount the emulator's clock is the host's, so the board's clock
    // runs at its stated rate against the host clock whatever the host's load,
    // and a sleep lasts at least its length in real time.
    if (host0 != 0) {
        const double host_seconds = static_cast<double>(host1 - host0) * 1e-9;
        const double rate = static_cast<double>(cycles1 - cycles0) / host_seconds;
        CHECK_NEAR(rate / mps2_clock_hz(), 1.0, 0.02);
        CHECK(host_seconds >= 0.195);
    }
}

void clock_across_timer_wrap() {
    // The 32-bit timer under the clock wraps every 214 s; bring the wrap close.
    mps2_clock_jump_to_wrap(mps2_clock_hz() / 1000);  // 1 ms before it
    const uint64_t before = mps2_cycles();
    for (int tick = 0; tick < 5; ++tick) __asm__ volatile("wfi");  // 1 ms each
    const uint64_t after = mps2_cycles();
    CHECK(after > before);
    CHECK(after - before >= 3 * uint64_t{mps2_clock_hz() / 1000});
    CHECK(after - before < uint64_t{mps2_clock_hz()});
}

}  // namespace

const check::Case board_cases[] = {
    {"start-up prepares memory and stack", startup_prepares_memory},
    {"float printf and FPU", float_printf_and_fpu},
    {"console streams are line-buffered", console_streams_are_line_buffered},
    {"printing floats takes no heap", printing_floats_takes_no_heap},
    {"heap region ends with ENOMEM", heap_region_ends_with_enomem},
    {"malloc beyond the heap is null", malloc_beyond_heap_is_null},
    {"clock runs and sleeps", clock_runs_and_sleeps},
    {"clock across a wrap of its timer", clock_across_timer_wrap},
};
const int board_case_count = sizeof board_cases / sizeof board_cases[0];
