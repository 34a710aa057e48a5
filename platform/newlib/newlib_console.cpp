// newlib's standard output on the boards, set up once before the first line.
//
// Buffering: newlib would give stdout a buffer from the heap at its first use
// (1 KiB, and fully buffered where the target's fstat does not say "terminal",
// as on the pico2: lines would wait for 1 KiB of text), and it formats for an
// unbuffered stream through a 1 KiB buffer on the stack (__sbprintf). Line
// buffers of static memory do neither: each line goes out whole once its '\n'
// is written, as the console shows lines.
//
// Float conversion: printf converts a float through _dtoa_r, whose big
// integers (newlib's Bigints, 2^k words each) come from one free list per size
// and from the heap only while that list is empty; once used they go back to
// the list, never to the heap. Lists filled with static Bigints at start-up
// hold all that the conversion of any float takes (tests/target checks it
// over every binade), so printing never allocates.
#include "newlib_console.h"

#include <reent.h>
#include <stddef.h>
#include <stdio.h>

namespace {
char stdout_line[256];
char stderr_line[128];

// newlib's lists, one per size 2^0 .. 2^_Kmax words (_Kmax: the bits of a size_t).
constexpr int FREE_LISTS = sizeof(size_t) * 8 + 1;
_Bigint *free_lists[FREE_LISTS];

// A float's conversion takes Bigints of 1 to 8 words (up to 256 bits): at most
// 7 of one size at a time, the cached powers of 5 among them.
constexpr int POOLED_SIZES = 4;
constexpr int POOLED_PER_SIZE = 8;
constexpr int HEADER_WORDS = sizeof(_Bigint) / sizeof(__ULong) - 1;  // all but _x[0]
__ULong pool[POOLED_SIZES * POOLED_PER_SIZE][HEADER_WORDS + (1 << (POOLED_SIZES - 1))];

void pool_float_conversion(void) {
    struct _reent *reent = _REENT;
    if (!reent->_freelist) reent->_freelist = free_lists;
    int slot = 0;
    for (int k = 0; k < POOLED_SIZES; ++k)
        for (int n = 0; n < POOLED_PER_SIZE; ++n) {
            auto *bigint = reinterpret_cast<_Bigint *>(pool[slot++]);
            bigint->_k = k;
            bigint->_maxwds = 1 << k;
            bigint->_next = reent->_freelist[k];
            reent->_freelist[k] = bigint;
        }
}
}  // namespace

void newlib_console_setup(void) {
    setvbuf(stdout, stdout_line, _IOLBF, sizeof stdout_line);
    setvbuf(stderr, stderr_line, _IOLBF, sizeof stderr_line);
    pool_float_conversion();
}
