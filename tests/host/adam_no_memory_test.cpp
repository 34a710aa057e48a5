// adam_init on a heap that returns null. The platform's allocator never does
// (it panics with "Out of memory" itself), so this test compiles the
// optimiser's source with allocation hooks of its own (-Wl,--wrap=malloc,
// --wrap=calloc,--wrap=free) that can refuse one chosen request, and a panic of
// its own that throws: the test then sees adam_init's message and which of its
// blocks are still held. (The sanitizer build's LeakSanitizer checks the same
// at exit.)
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "ai/adam_optim.h"

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void __real_free(void *block);
void *__wrap_malloc(size_t size);
void *__wrap_calloc(size_t count, size_t size);
void __wrap_free(void *block);
}

namespace {

// While watching: the requests counted from 1, the one to refuse (0: none), and
// the blocks handed out and not yet freed.
struct Heap {
    bool watching = false;
    int requests = 0;
    int refuse = 0;
    void *held[8] = {};
    int held_count() const {
        int n = 0;
        for (const void *block : held) n += block != nullptr;
        return n;
    }
} heap;

void *handed_out(void *block) {
    for (void *&slot : heap.held)
        if (!slot) {
            slot = block;
            break;
        }
    return block;
}

// True when this request is the one to refuse.
bool refused() { return heap.watching && ++heap.requests == heap.refuse; }

struct Panic {
    std::string text;
};

}  // namespace

void *__wrap_malloc(size_t size) {
    if (refused()) return nullptr;
    void *block = __real_malloc(size);
    return heap.watching ? handed_out(block) : block;
}

void *__wrap_calloc(size_t count, size_t size) {
    if (refused()) return nullptr;
    void *block = __real_calloc(count, size);
    return heap.watching ? handed_out(block) : block;
}

void __wrap_free(void *block) {
    for (void *&slot : heap.held)
        if (block && slot == block) slot = nullptr;
    __real_free(block);
}

// The firmware's panic, for this test: the formatted text as an exception.
extern "C" [[noreturn]] void panic(const char *fmt, ...) {
    heap.watching = false;
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    throw Panic{text};
}

namespace {

// adam_init(881, ...) with the given request refused; the panic's text, or "" if none.
std::string init_refusing(int request, AdamOptimizer **made) {
    heap = Heap{};
    heap.refuse = request;
    heap.watching = true;
    std::string text;
    try {
        *made = adam_init(881, 1e-4f, 0.9f, 0.999f, 1e-8f);
    } catch (const Panic &panic) {
        text = panic.text;
    }
    heap.watching = false;
    return text;
}

TEST(AdamNoMemory, EveryAllocationComesFromTheHooks) {
    AdamOptimizer *made = nullptr;
    EXPECT_EQ(init_refusing(0, &made), "");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(heap.requests, 3);  // the record, m and v
    EXPECT_EQ(heap.held_count(), 3);
    EXPECT_EQ(made->m[880], 0.0f);
    EXPECT_EQ(made->v[880], 0.0f);
    adam_free(made);
    EXPECT_EQ(heap.held_count(), 0);
}

class AdamNoMemoryRefusing : public testing::TestWithParam<int> {};

TEST_P(AdamNoMemoryRefusing, PanicsHavingFreedWhatItTook) {
    AdamOptimizer *made = nullptr;
    EXPECT_EQ(init_refusing(GetParam(), &made), "adam_init: out of memory for an optimiser of 881 parameters");
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(heap.held_count(), 0);
}

// Request 1 is the record, 2 the first moments, 3 the second moments.
INSTANTIATE_TEST_SUITE_P(Request, AdamNoMemoryRefusing, testing::Values(1, 2, 3));

}  // namespace
