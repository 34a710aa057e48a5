// The firmware's malloc and calloc never return null: running out of memory is
// a panic. The link routes our calls here (-Wl,--wrap=malloc,--wrap=calloc) and
// the C library's allocator does the work.
#include <stdint.h>
#include <stdlib.h>

#include "platform_model.h"

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__wrap_malloc(size_t size);
void *__wrap_calloc(size_t count, size_t size);
}

namespace {
size_t limit = SIZE_MAX;
size_t allocated = 0;

// Counts the request against the limit; false when it does not fit.
bool reserve(size_t bytes) {
    if (bytes > limit - allocated) return false;
    allocated += bytes;
    return true;
}
}  // namespace

void heap_set_limit(size_t bytes) { limit = bytes; }
size_t heap_allocated(void) { return allocated; }

void *__wrap_malloc(size_t size) {
    void *block = reserve(size) ? __real_malloc(size) : nullptr;
    if (!block && size != 0) panic("Out of memory");
    return block;
}

void *__wrap_calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) panic("Out of memory");
    void *block = reserve(count * size) ? __real_calloc(count, size) : nullptr;
    if (!block && count * size != 0) panic("Out of memory");
    return block;
}
