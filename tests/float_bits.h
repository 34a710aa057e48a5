// A float's bit pattern and back, for checks that compare results to the
// last bit and for tables that name floats by their bits.
#pragma once

#include <stdint.h>
#include <string.h>

inline uint32_t bits_of(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

inline float float_of(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}
