// The library's own expf, tanhf and powf on the board's code generation:
// results against correctly rounded values from mpmath (float_math_cases.h),
// and the special values. The host's test takes the same table.
#include <math.h>

#include "ai/float_math.h"
#include "check.h"
#include "checks.h"
#include "float_bits.h"
#include "float_math_cases.h"

namespace {

void exp_correctly_rounded() {
    for (const UnaryCase &c : EXP_CASES)
        if (!CHECK_BITS(lk_expf(float_of(c.x)), float_of(c.want))) break;
}

void tanh_correctly_rounded() {
    for (const UnaryCase &c : TANH_CASES) {
        if (!CHECK_BITS(lk_tanhf(float_of(c.x)), float_of(c.want))) break;
        if (!CHECK_BITS(lk_tanhf(-float_of(c.x)), -float_of(c.want))) break;
    }
}

void pow_correctly_rounded() {
    for (const BinaryCase &c : POW_CASES)
        if (!CHECK_BITS(lk_powf(float_of(c.x), float_of(c.y)), float_of(c.want))) break;
}

void special_values() {
    CHECK_BITS(lk_expf(-0.0f), 1.0f);
    CHECK_BITS(lk_expf(-INFINITY), 0.0f);
    CHECK_BITS(lk_expf(INFINITY), INFINITY);
    CHECK(isnan(lk_expf(NAN)));
    CHECK_BITS(lk_expf(89.0f), INFINITY);
    CHECK_BITS(lk_expf(-100.0f), 27 * 0x1p-149f);  // 26.547 2^-149, a subnormal rounded once
    CHECK_BITS(lk_tanhf(-0.0f), -0.0f);
    CHECK_BITS(lk_tanhf(-INFINITY), -1.0f);
    CHECK_BITS(lk_tanhf(0x1p-149f), 0x1p-149f);
    CHECK(isnan(lk_tanhf(NAN)));
    CHECK_BITS(lk_powf(NAN, -0.0f), 1.0f);
    CHECK_BITS(lk_powf(1.0f, NAN), 1.0f);
    CHECK_BITS(lk_powf(-0.0f, -3.0f), -INFINITY);
    CHECK_BITS(lk_powf(-INFINITY, 3.0f), -INFINITY);
    CHECK(isnan(lk_powf(-2.0f, 0.5f)));
    CHECK_BITS(lk_powf(2.0f, -150.0f), 0.0f);  // the tie between 0 and 2^-149
    CHECK_BITS(lk_powf(4097.0f, 2.0f), 16785408.0f);  // 4097^2 is a tie too: to even
}

}  // namespace

extern const check::Case float_math_cases[] = {
    {"expf correctly rounded", exp_correctly_rounded},
    {"tanhf correctly rounded", tanh_correctly_rounded},
    {"powf correctly rounded", pow_correctly_rounded},
    {"float maths special values", special_values},
};
extern const int float_math_case_count = sizeof float_math_cases / sizeof float_math_cases[0];
