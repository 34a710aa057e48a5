// The library's own expf, tanhf and powf, sampled: every binade, the edges
// where a function changes regime, random inputs, and the special values.
// The reference is long double (expl, tanhl, powl: 64-bit significand),
// never the code under test. Every result must be faithful (one of the two
// floats around the true value); the count not correctly rounded is printed
// (the exhaustive check, make mathcheck, finds none for expf and tanhf).
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <random>

#include "float_math.h"
#include "float_bits.h"

namespace {

// Checks one result against the long double value v: faithful, and whether
// it is the nearest float where v is clear of a midpoint.
struct Judge {
    const char *name;
    long checked = 0, not_nearest = 0;

    void operator()(long double v, float got, float x, float y = 0.0f) {
        ++checked;
        if (isnan(v)) {
            EXPECT_TRUE(isnan(got)) << name << "(" << x << ", " << y << ")";
            return;
        }
        const float nearest = static_cast<float>(v);
        if (bits_of(got) == bits_of(nearest)) return;
        // the two floats around v
        const float lo = static_cast<long double>(nearest) <= v ? nearest : nextafterf(nearest, -INFINITY);
        const float hi = static_cast<long double>(nearest) >= v ? nearest : nextafterf(nearest, INFINITY);
        EXPECT_TRUE(got == lo || got == hi)
            << name << "(" << std::hexfloat << x << ", " << y << ") = " << got << ", true value " << v;
        const long double mid = (static_cast<long double>(lo) + hi) / 2;
        if (fabsl(v - mid) > fabsl(v) * 0x1p-58L) ++not_nearest;
    }

    ~Judge() {
        printf("%s: %ld results checked, %ld not correctly rounded\n", name, checked, not_nearest);
    }
};

TEST(FloatMath, SpecialValues) {
    const float inf = INFINITY, nan = NAN;
    struct Case {
        const char *what;
        float got, want;
    };
    const Case cases[] = {
        {"exp(+0)", lk_expf(0.0f), 1.0f},
        {"exp(-0)", lk_expf(-0.0f), 1.0f},
        {"exp(-inf)", lk_expf(-inf), 0.0f},
        {"exp(+inf)", lk_expf(inf), inf},
        {"exp(NaN)", lk_expf(nan), nan},
        {"exp(largest finite result)", lk_expf(float_of(0x42b17217)), 0x1.ffff08p+127f},
        {"exp(first overflow)", lk_expf(float_of(0x42b17218)), inf},
        {"exp(last to round up to 2^-149)", lk_expf(float_of(0xc2cff1b4)), 0x1p-149f},
        {"exp(first to round to 0)", lk_expf(float_of(0xc2cff1b5)), 0.0f},
        {"exp(-FLT_MAX)", lk_expf(-0x1.fffffep127f), 0.0f},
        {"tanh(+0)", lk_tanhf(0.0f), 0.0f},
        {"tanh(-0)", lk_tanhf(-0.0f), -0.0f},
        {"tanh(+inf)", lk_tanhf(inf), 1.0f},
        {"tanh(-inf)", lk_tanhf(-inf), -1.0f},
        {"tanh(NaN)", lk_tanhf(nan), nan},
        {"tanh(smallest subnormal)", lk_tanhf(-0x1p-149f), -0x1p-149f},
        {"tanh(last below 1)", lk_tanhf(float_of(0x41102cb3)), 0x1.fffffep-1f},
        {"tanh(first to round to 1)", lk_tanhf(float_of(0xc1102cb4)), -1.0f},
        {"pow(NaN, 0)", lk_powf(nan, 0.0f), 1.0f},
        {"pow(inf, -0)", lk_powf(inf, -0.0f), 1.0f},
        {"pow(1, NaN)", lk_powf(1.0f, nan), 1.0f},
        {"pow(1, -inf)", lk_powf(1.0f, -inf), 1.0f},
        {"pow(-1, inf)", lk_powf(-1.0f, inf), 1.0f},
        {"pow(NaN, 1)", lk_powf(nan, 1.0f), nan},
        {"pow(2, NaN)", lk_powf(2.0f, nan), nan},
        {"pow(+0, -3)", lk_powf(0.0f, -3.0f), inf},
        {"pow(-0, -3)", lk_powf(-0.0f, -3.0f), -inf},
        {"pow(-0, -2)", lk_powf(-0.0f, -2.0f), inf},
        {"pow(-0, -inf)", lk_powf(-0.0f, -inf), inf},
        {"pow(-0, 3)", lk_powf(-0.0f, 3.0f), -0.0f},
        {"pow(-0, 0.5)", lk_powf(-0.0f, 0.5f), 0.0f},
        {"pow(0.5, inf)", lk_powf(0.5f, inf), 0.0f},
        {"pow(-0.5, -inf)", lk_powf(-0.5f, -inf), inf},
        {"pow(-2, inf)", lk_powf(-2.0f, inf), inf},
        {"pow(2, -inf)", lk_powf(2.0f, -inf), 0.0f},
        {"pow(-inf, -3)", lk_powf(-inf, -3.0f), -0.0f},
        {"pow(-inf, -2)", lk_powf(-inf, -2.0f), 0.0f},
        {"pow(-inf, 3)", lk_powf(-inf, 3.0f), -inf},
        {"pow(-inf, 0.5)", lk_powf(-inf, 0.5f), inf},
        {"pow(inf, -1)", lk_powf(inf, -1.0f), 0.0f},
        {"pow(-2, 0.5)", lk_powf(-2.0f, 0.5f), nan},
        {"pow(-2, 3)", lk_powf(-2.0f, 3.0f), -8.0f},
        {"pow(-2, -1)", lk_powf(-2.0f, -1.0f), -0.5f},
        {"pow(-1, 2^30)", lk_powf(-1.0f, 0x1p30f), 1.0f},
        {"pow(-2, 129)", lk_powf(-2.0f, 129.0f), -inf},
        {"pow(2, 128)", lk_powf(2.0f, 128.0f), inf},
        {"pow(-2, -149)", lk_powf(-2.0f, -149.0f), -0x1p-149f},
        {"pow(2, -150)", lk_powf(2.0f, -150.0f), 0.0f},
        {"pow(2^-149, 1)", lk_powf(0x1p-149f, 1.0f), 0x1p-149f},
        {"pow(16, 0.5)", lk_powf(16.0f, 0.5f), 4.0f},
        {"pow(0.9, 1)", lk_powf(0.9f, 1.0f), 0.9f},
    };
    for (const Case &c : cases) {
        if (isnan(c.want)) {
            EXPECT_TRUE(isnan(c.got)) << c.what << " = " << c.got;
        } else {
            EXPECT_EQ(bits_of(c.got), bits_of(c.want)) << c.what << " = " << std::hexfloat << c.got;
        }
    }
}

// 32 significands in every binade, both signs, subnormals included.
TEST(FloatMath, EveryBinade) {
    Judge exp_judge{"expf, every binade"}, tanh_judge{"tanhf, every binade"};
    std::mt19937 rng(1);
    for (uint32_t field = 0; field < 255; ++field) {
        for (int i = 0; i < 32; ++i) {
            for (const uint32_t sign : {0u, 0x80000000u}) {
                const float x = float_of(sign | field << 23 | (rng() & 0x7fffffu));
                exp_judge(expl(x), lk_expf(x), x);
                tanh_judge(tanhl(x), lk_tanhf(x), x);
            }
        }
    }
}

// Consecutive floats where a function changes its way of computing: on both
// sides of each edge.
TEST(FloatMath, AcrossTheEdges) {
    Judge exp_judge{"expf, across the edges"}, tanh_judge{"tanhf, across the edges"};
    const uint32_t exp_edges[] = {
        0x42ae0000u, 0xc2ae0000u,  // |x| = 87: the fast path's end
        0x42b17218u,               // overflow
        0xc2aeac50u,               // results become subnormal
        0xc2cff1b5u,               // results round to 0
        0x33000000u, 0xb3000000u,  // |x| = 2^-25: results round to 1
        0x3cb17218u, 0xbcb17218u,  // |x| = ln2/64: the first table step
    };
    for (const uint32_t edge : exp_edges) {
        for (uint32_t b = edge - 20000; b != edge + 20000; ++b) exp_judge(expl(float_of(b)), lk_expf(float_of(b)), float_of(b));
    }
    const uint32_t tanh_edges[] = {0x39800000u, 0x41102cb4u, 0x3c317218u, 0x3f0c9f54u /* tanh = 1/2 */};
    for (const uint32_t edge : tanh_edges) {
        for (uint32_t b = edge - 20000; b != edge + 20000; ++b) {
            for (const uint32_t sign : {0u, 0x80000000u}) {
                const float x = float_of(b | sign);
                tanh_judge(tanhl(x), lk_tanhf(x), x);
            }
        }
    }
}

TEST(FloatMath, RandomInputs) {
    Judge exp_judge{"expf, random"}, tanh_judge{"tanhf, random"};
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> exp_range(-104.0f, 89.0f), tanh_range(-10.0f, 10.0f);
    for (int i = 0; i < 2000000; ++i) {
        const float x = exp_range(rng);
        exp_judge(expl(x), lk_expf(x), x);
        const float t = tanh_range(rng);
        tanh_judge(tanhl(t), lk_tanhf(t), t);
        // tanh is odd to the bit
        ASSERT_EQ(bits_of(lk_tanhf(-t)), bits_of(lk_tanhf(t)) ^ 0x80000000u) << t;
    }
}

// The optimiser's powers: beta^t for every step up to 2^17, and random pairs
// over every binade of both arguments, negative bases with integer exponents
// among them.
TEST(FloatMath, Powers) {
    Judge adam_judge{"powf, beta^t"}, pow_judge{"powf, random pairs"};
    for (const float beta : {0.9f, 0.999f, 0.99f, 0.5f}) {
        for (int t = 1; t <= 1 << 17; ++t) {
            const float tf = static_cast<float>(t);
            adam_judge(powl(beta, tf), lk_powf(beta, tf), beta, tf);
        }
    }
    std::mt19937 rng(3);
    for (int i = 0; i < 1000000; ++i) {
        const float x = float_of(rng() & (i % 2 ? 0xffffffffu : 0x7fffffffu));
        float y;
        if (i % 3 == 0) {
            y = float_of(rng());
        } else if (i % 3 == 1) {
            y = static_cast<float>(static_cast<int32_t>(rng()) >> (rng() % 32));
        } else {
            // |y ln x| spread over the results that are neither 1 nor 0 nor inf
            y = ldexpf(static_cast<float>(rng() % 1000000) / 1000000.0f, 7 - static_cast<int>(rng() % 30)) /
                logf(fabsf(x));
            if (x < 0) y = nearbyintf(y);
        }
        if (isnan(x) || isnan(y)) continue;
        pow_judge(powl(x, y), lk_powf(x, y), x, y);
    }
}

}  // namespace

// The emulated board's table (tests/target/float_math_cases.h, mpmath at 200
// bits): the host gives the same bits.
#include "../target/float_math_cases.h"

namespace {

TEST(FloatMath, BoardTable) {
    for (const UnaryCase &c : EXP_CASES) EXPECT_EQ(bits_of(lk_expf(float_of(c.x))), c.want) << std::hexfloat << float_of(c.x);
    for (const UnaryCase &c : TANH_CASES) EXPECT_EQ(bits_of(lk_tanhf(float_of(c.x))), c.want) << std::hexfloat << float_of(c.x);
    for (const BinaryCase &c : POW_CASES)
        EXPECT_EQ(bits_of(lk_powf(float_of(c.x), float_of(c.y))), c.want)
            << std::hexfloat << float_of(c.x) << " ^ " << float_of(c.y);
}

}  // namespace
