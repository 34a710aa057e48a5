#include "float_math.h"

#include <stdint.h>
#include <string.h>

#include "exact_float.h"

// How the three functions work.
//
// exp: x = k ln2/64 + r with |r| <= ln2/128, so e^x = 2^(k/64) e^r = 2^e T_j e^r
// (k = 64 e + j), T_j = 2^(j/64) from a table, e^r - 1 from a short series.
// A fast path does it with a few single roundings, then checks that its error
// bound cannot change the rounded result (Ziv's test: the sum with the bound
// added and subtracted rounds to the same float). Otherwise an accurate path
// redoes it in float-float (pairs hi + lo of floats, kept exact with
// TwoSum/TwoProd) to about 2^-53, and rounds once: the low part rounded to
// odd, then added to the high part, or for a subnormal result the
// significand's integer rounded with the low part breaking ties.
//
// tanh: |x| < 2^-12 gives x; |x| >= 9.0109... gives +-1; in between
// tanh|x| = E/(E + 2) with E = e^(2|x|) - 1 from the same reduction, the
// quotient as a float-float, and the same kind of test (|x| in [8, 9.01)
// takes the accurate path at once).
//
// pow: x^y = e^(y ln x) for x > 0, ln x from a table of 64 pieces and a
// series. Results that are exactly a float or a midpoint between two
// (powers of two, small odd integers times one) are found and rounded
// exactly first. The fast path takes ln x as a float-float with its error
// bound and exp as above, the bound grown by |y| times ln's; the accurate
// path takes ln x in three floats (about 2^-61), y ln x as an unevaluated
// sum, and the accurate exp.
//
// Over every float input (tests/math/mathcheck.cpp) no result of expf or
// tanhf is off the correctly rounded one: no list of exceptions is needed.

namespace {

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

inline float magnitude(float v) { return __builtin_fabsf(v); }

// An unevaluated sum hi + lo of two floats.
struct ff {
    float hi, lo;
};

// a + b = hi + lo exactly, whatever the sizes (Knuth).
inline ff two_sum(float a, float b) {
    const float s = a + b;
    const float bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// a + b = hi + lo exactly when a's exponent is at least b's, or a is 0 (Dekker).
inline ff fast_two_sum(float a, float b) {
    const float s = a + b;
    return {s, b - (s - a)};
}

// a b = hi + lo exactly (the product neither underflows nor overflows).
inline ff two_prod(float a, float b) {
    const float p = a * b;
    return {p, fmadd(a, b, -p)};
}

// (a.hi + a.lo) b, relative error about 2^-47
inline ff mul_ff_f(ff a, float b) {
    ff p = two_prod(a.hi, b);
    p.lo = fmadd(a.lo, b, p.lo);
    return fast_two_sum(p.hi, p.lo);
}

// (a.hi + a.lo) (b.hi + b.lo), relative error about 2^-46
inline ff mul_ff(ff a, ff b) {
    ff p = two_prod(a.hi, b.hi);
    p.lo = fmadd(a.hi, b.lo, fmadd(a.lo, b.hi, p.lo));
    return fast_two_sum(p.hi, p.lo);
}

// a + b, relative error about 2^-47 when there is no cancellation
inline ff add_ff(ff a, ff b) {
    ff s = two_sum(a.hi, b.hi);
    s.lo = s.lo + (a.lo + b.lo);
    return fast_two_sum(s.hi, s.lo);
}

// b + c rounded to odd: the float next to b + c whose last bit is 1 when the
// sum is inexact. Added to a float a far larger, it gives a + b + c rounded
// once to nearest: the odd last bit keeps it off the midpoints.
inline float sum_round_odd(float b, float c) {
    const ff s = two_sum(b, c);
    uint32_t u = bits_of(s.hi);
    if (s.lo != 0.0f && (u & 1u) == 0) {
        // one step toward the exact sum: up in magnitude if lo has hi's sign
        u = ((bits_of(s.lo) ^ u) & 0x80000000u) ? u - 1u : u + 1u;
    }
    return float_of(u);
}

// (y + s) 2^e rounded to nearest, for y in [0.5, 4) and s a round-to-odd
// residual below half an ulp of y: normal results by adding e to the
// exponent, subnormal ones by rounding the significand's integer once, the
// residual breaking the ties. Overflow gives +inf.
float scale_round(float yh, float s, int32_t e) {
    const float y = yh + s;
    const uint32_t b = bits_of(y);
    const int32_t field = static_cast<int32_t>(b >> 23) + e;
    if (field >= 255) return float_of(0x7f800000u);
    if (field >= 1) return float_of(b + (static_cast<uint32_t>(e) << 23));
    const float rest = s - (y - yh);  // exact: y + rest = yh + s
    const int32_t shift = 1 - field;
    if (shift > 25) return 0.0f;
    const uint32_t m = (b & 0x7fffffu) | 0x800000u;
    uint32_t n = m >> shift;
    const uint32_t dropped = m & ((1u << shift) - 1u);
    const uint32_t half = 1u << (shift - 1);
    if (dropped > half || (dropped == half && (rest > 0.0f || (rest == 0.0f && (n & 1u))))) n += 1u;
    return float_of(n);
}

// ---------------------------------------------------------------------------
// Constants (tools/float_math_tables.py)

constexpr float SHIFTER = 0x1.8p23f;    // adding it rounds to an integer
constexpr float INV_C = 0x1.715476p+6f;  // 64/ln2
// ln2/64 = C1 + C2 + C3; k C1 is exact in a fused multiply-add for |k| < 2^15
constexpr float C1 = 0x1.62e43p-7f;
constexpr float C2 = -0x1.05c61p-35f;
constexpr float C3 = -0x1.950d88p-60f;

// 2^(j/64) = hi + mid + lo
constexpr float EXP2_J[64][3] = {
    {0x1p+0f, 0x0p+0f, 0x0p+0f},
    {0x1.02c9a4p+0f, -0x1.887fap-28f, 0x1.dcdefap-53f},
    {0x1.059b0ep+0f, -0x1.9d4f52p-25f, 0x1.0eb9f2p-50f},
    {0x1.087452p+0f, -0x1.e2990ep-26f, 0x1.186be4p-57f},
    {0x1.0b5586p+0f, 0x1.9f3122p-25f, -0x1.3ace8ep-53f},
    {0x1.0e3ec4p+0f, -0x1.a585ccp-25f, 0x1.0103a2p-51f},
    {0x1.11301ep+0f, -0x1.fdb496p-25f, 0x1.49d77ep-53f},
    {0x1.1429aap+0f, 0x1.d525bcp-25f, -0x1.32fbfap-54f},
    {0x1.172b84p+0f, -0x1.c15742p-27f, -0x1.232084p-52f},
    {0x1.1a35bep+0f, 0x1.6df96ep-25f, 0x1.4f2da6p-50f},
    {0x1.1d4874p+0f, -0x1.d2e8cap-25f, -0x1.61fe92p-50f},
    {0x1.2063b8p+0f, 0x1.0c519ap-25f, 0x1.8ee3bap-50f},
    {0x1.2387a6p+0f, 0x1.ceac48p-25f, -0x1.e64f82p-50f},
    {0x1.26b456p+0f, 0x1.789f38p-26f, -0x1.6d42ccp-51f},
    {0x1.29e9ep+0f, -0x1.5c0424p-25f, 0x1.2c25d2p-52f},
    {0x1.2d285ap+0f, 0x1.b900c2p-26f, 0x1.a0048ep-51f},
    {0x1.306fep+0f, 0x1.4636e2p-25f, 0x1.4b7a36p-50f},
    {0x1.33c08cp+0f, -0x1.b37d2p-25f, -0x1.66c6f4p-53f},
    {0x1.371a74p+0f, -0x1.18aac6p-25f, -0x1.563aeap-50f},
    {0x1.3a7db4p+0f, -0x1.634c02p-25f, 0x1.ba86f2p-50f},
    {0x1.3dea64p+0f, 0x1.824684p-25f, 0x1.1ada0ap-51f},
    {0x1.4160a2p+0f, 0x1.f72e2ap-28f, -0x1.ef3692p-58f},
    {0x1.44e086p+0f, 0x1.8624b4p-30f, 0x1.89b7ap-59f},
    {0x1.486a2cp+0f, -0x1.47d866p-25f, 0x1.3c1a3cp-56f},
    {0x1.4bfdaep+0f, -0x1.593abcp-25f, 0x1.c750e6p-50f},
    {0x1.4f9b28p+0f, -0x1.2c5a6cp-25f, 0x1.ab4cf6p-50f},
    {0x1.5342b6p+0f, -0x1.2c561p-25f, 0x1.df0a84p-52f},
    {0x1.56f474p+0f, -0x1.295b04p-25f, -0x1.6644d4p-50f},
    {0x1.5ab07ep+0f, -0x1.5bd5ecp-27f, 0x1.58c93p-52f},
    {0x1.5e76f2p+0f, -0x1.4a5bd6p-25f, -0x1.e45906p-50f},
    {0x1.6247ecp+0f, -0x1.f8b55p-25f, 0x1.2c7c3ep-50f},
    {0x1.662388p+0f, 0x1.2a9112p-27f, 0x1.224fb4p-53f},
    {0x1.6a09e6p+0f, 0x1.9fcef4p-26f, -0x1.b7ba68p-51f},
    {0x1.6dfb24p+0f, -0x1.cd72e8p-27f, -0x1.0ddf1ep-52f},
    {0x1.71f75ep+0f, 0x1.1d8beep-25f, 0x1.ee91b8p-51f},
    {0x1.75feb6p+0f, -0x1.37b306p-25f, -0x1.d0245ap-50f},
    {0x1.7a1148p+0f, -0x1.829fdp-25f, 0x1.b5f544p-50f},
    {0x1.7e2f34p+0f, -0x1.261634p-25f, 0x1.082e82p-51f},
    {0x1.82589ap+0f, -0x1.accc7cp-26f, 0x1.4567c4p-51f},
    {0x1.868d9ap+0f, -0x1.2edb44p-26f, -0x1.bf8df2p-51f},
    {0x1.8ace54p+0f, 0x1.15506ep-27f, -0x1.48b076p-53f},
    {0x1.8f1aeap+0f, -0x1.baa232p-26f, -0x1.d467d8p-52f},
    {0x1.93737cp+0f, -0x1.e64744p-25f, 0x1.3d1408p-50f},
    {0x1.97d82ap+0f, -0x1.0d8d84p-31f, 0x1.73d242p-57f},
    {0x1.9c4918p+0f, 0x1.51f848p-27f, 0x1.c7c46cp-56f},
    {0x1.a0c668p+0f, -0x1.2886a6p-26f, -0x1.a6b292p-51f},
    {0x1.a5503cp+0f, -0x1.b83b54p-25f, -0x1.ba5edep-51f},
    {0x1.a9e6b6p+0f, -0x1.50c048p-25f, -0x1.7829b8p-53f},
    {0x1.ae89fap+0f, -0x1.a94b14p-26f, -0x1.50bc66p-51f},
    {0x1.b33a2cp+0f, -0x1.ec3a82p-26f, 0x1.7b5fe8p-51f},
    {0x1.b7f77p+0f, -0x1.a09438p-25f, 0x1.baa9ecp-50f},
    {0x1.bcc1eap+0f, -0x1.f687c6p-25f, 0x1.123ddp-51f},
    {0x1.c199bep+0f, -0x1.3d56b2p-27f, 0x1.110658p-55f},
    {0x1.c67f12p+0f, 0x1.cafa2ap-25f, -0x1.2d77b2p-50f},
    {0x1.cb720ep+0f, -0x1.8837ccp-27f, 0x1.1503ccp-52f},
    {0x1.d072d4p+0f, 0x1.40f13p-25f, -0x1.1cbc38p-50f},
    {0x1.d5818ep+0f, -0x1.822dbcp-27f, -0x1.b44bf4p-53f},
    {0x1.da9e6p+0f, 0x1.ed9942p-27f, 0x1.708c02p-52f},
    {0x1.dfc974p+0f, -0x1.908c94p-25f, -0x1.469736p-52f},
    {0x1.e502eep+0f, 0x1.e2cffep-26f, -0x1.d8c2ecp-52f},
    {0x1.ea4afap+0f, 0x1.52486cp-27f, 0x1.858f74p-52f},
    {0x1.efa1bep+0f, 0x1.cc2b44p-25f, 0x1.ddc7f4p-50f},
    {0x1.f50766p+0f, -0x1.246ebp-26f, 0x1.9d3e12p-54f},
    {0x1.fa7c18p+0f, 0x1.9e90d8p-28f, 0x1.74854p-55f},
};

// ln2 = LN2_1 + LN2_2 + LN2_3 + LN2_4; the first two have 15 bits, so E times
// them is exact for |E| < 2^9.
constexpr float LN2_1 = 0x1.62e4p-1f;
constexpr float LN2_2 = 0x1.7f7cp-20f;
constexpr float LN2_3 = 0x1.1cf79ap-36f;
constexpr float LN2_4 = 0x1.793c76p-61f;

// ln: m in [sqrt(1/2), sqrt(2)) in 64 pieces by its bits. Per piece: inv, a
// float of at most 9 bits near 1/m for which u = m inv - 1 is exact
// (|u| < 0.0102), and -ln(inv) = hi + mid + lo.
constexpr float LOG_INV[64][4] = {
    {0x1.68p+0f, -0x1.5d1bdcp-2f, 0x1.4fec6cp-31f, -0x1.423638p-56f},
    {0x1.64p+0f, -0x1.51aad8p-2f, -0x1.cb7e0cp-28f, 0x1.7b1b62p-53f},
    {0x1.6p+0f, -0x1.4618bcp-2f, -0x1.0e2f62p-29f, 0x1.82f484p-54f},
    {0x1.5cp+0f, -0x1.3a64c6p-2f, 0x1.52d742p-27f, 0x1.8e3432p-52f},
    {0x1.58p+0f, -0x1.2e8e2cp-2f, 0x1.47b8b4p-28f, -0x1.385992p-55f},
    {0x1.56p+0f, -0x1.2895a2p-2f, 0x1.842f2cp-27f, -0x1.af5a4ap-53f},
    {0x1.52p+0f, -0x1.1c898cp-2f, -0x1.6999fap-30f, -0x1.f78d1cp-55f},
    {0x1.4ep+0f, -0x1.1058cp-2f, 0x1.946d4ap-28f, 0x1.73b03p-53f},
    {0x1.4cp+0f, -0x1.0a324ep-2f, -0x1.39c872p-29f, 0x1.41181p-55f},
    {0x1.48p+0f, -0x1.fb9186p-3f, -0x1.abc7c6p-28f, 0x1.5caaaep-53f},
    {0x1.44p+0f, -0x1.e27076p-3f, -0x1.c55e5cp-28f, -0x1.7a7aa2p-53f},
    {0x1.42p+0f, -0x1.d5c216p-3f, -0x1.69f772p-28f, -0x1.5b910ep-55f},
    {0x1.3ep+0f, -0x1.bc2868p-3f, 0x1.7a4e66p-28f, -0x1.8a7e74p-53f},
    {0x1.3cp+0f, -0x1.af3c94p-3f, -0x1.d017fep-28f, -0x1.6c673p-54f},
    {0x1.38p+0f, -0x1.9525aap-3f, 0x1.85d4a6p-30f, -0x1.d904c2p-57f},
    {0x1.36p+0f, -0x1.87fa06p-3f, -0x1.483244p-29f, -0x1.204012p-56f},
    {0x1.32p+0f, -0x1.6d60fep-3f, -0x1.c67488p-29f, 0x1.b955c4p-54f},
    {0x1.3p+0f, -0x1.5ff308p-3f, 0x1.eb0d86p-28f, -0x1.e439f2p-54f},
    {0x1.2cp+0f, -0x1.44d2b6p-3f, -0x1.996fa4p-28f, 0x1.982c26p-55f},
    {0x1.2ap+0f, -0x1.371fc2p-3f, -0x1.e8f744p-35f, 0x1.0c9a4ep-61f},
    {0x1.28p+0f, -0x1.29553p-3f, 0x1.f802b8p-29f, -0x1.a602eep-54f},
    {0x1.24p+0f, -0x1.0d77e8p-3f, 0x1.97b8d4p-30f, -0x1.669772p-55f},
    {0x1.22p+0f, -0x1.fec914p-4f, 0x1.c482a8p-29f, 0x1.55746cp-54f},
    {0x1.2p+0f, -0x1.e27076p-4f, -0x1.c55e5cp-29f, -0x1.7a7aa2p-54f},
    {0x1.1cp+0f, -0x1.a926d4p-4f, 0x1.6d4aa8p-30f, -0x1.b285eap-55f},
    {0x1.1ap+0f, -0x1.8c345ep-4f, 0x1.39cc9cp-29f, -0x1.eb5968p-57f},
    {0x1.18p+0f, -0x1.6f0d28p-4f, -0x1.5cad6ap-29f, 0x1.1906dap-54f},
    {0x1.16p+0f, -0x1.51b074p-4f, 0x1.f3cf82p-33f, -0x1.a49e3ap-58f},
    {0x1.14p+0f, -0x1.341d7ap-4f, 0x1.3c85c6p-29f, -0x1.253306p-57f},
    {0x1.12p+0f, -0x1.16536ep-4f, -0x1.d46f5cp-29f, -0x1.d0c4b8p-57f},
    {0x1.0ep+0f, -0x1.b42dd8p-5f, 0x1.dcd1c8p-30f, 0x1.3d72ecp-57f},
    {0x1.0cp+0f, -0x1.77459p-5f, 0x1.39a46p-30f, 0x1.dce586p-56f},
    {0x1.0ap+0f, -0x1.39e87cp-5f, 0x1.8050a8p-31f, 0x1.5bfa94p-59f},
    {0x1.08p+0f, -0x1.f829bp-6f, -0x1.cf066p-31f, -0x1.33e3fp-60f},
    {0x1.06p+0f, -0x1.7b91bp-6f, -0x1.f56c46p-32f, -0x1.5493fap-57f},
    {0x1.04p+0f, -0x1.fc0a8cp-7f, 0x1.e07f84p-32f, -0x1.e7cf6ep-58f},
    {0x1.02p+0f, -0x1.fe02a6p-8f, -0x1.620cf2p-33f, 0x1.c0f226p-58f},
    {0x1p+0f, 0x0p+0f, 0x0p+0f, 0x0p+0f},
    {0x1.f8p-1f, 0x1.020566p-6f, -0x1.db29eep-32f, -0x1.6c1b8cp-59f},
    {0x1.fp-1f, 0x1.0415d8p-5f, 0x1.3ce888p-30f, 0x1.1c05dp-55f},
    {0x1.e8p-1f, 0x1.894aa2p-5f, -0x1.6c0998p-30f, 0x1.9a8beap-56f},
    {0x1.e2p-1f, 0x1.eea31cp-5f, 0x1.ae1eecp-39f, 0x1.b036c4p-67f},
    {0x1.dcp-1f, 0x1.2aa04ap-4f, 0x1.11c5eap-30f, -0x1.ba2ba8p-55f},
    {0x1.d4p-1f, 0x1.700d3p-4f, 0x1.5d581cp-29f, 0x1.e8da9ap-57f},
    {0x1.ccp-1f, 0x1.b6ac88p-4f, 0x1.b5ab64p-29f, -0x1.0802cp-54f},
    {0x1.c8p-1f, 0x1.da7276p-4f, 0x1.c22352p-31f, -0x1.aff816p-56f},
    {0x1.cp-1f, 0x1.1178e8p-3f, 0x1.13f23ep-30f, -0x1.0e63a6p-58f},
    {0x1.bcp-1f, 0x1.23d712p-3f, 0x1.49384p-28f, 0x1.a471fap-55f},
    {0x1.b4p-1f, 0x1.4913d8p-3f, 0x1.99dabp-30f, 0x1.bcaa7ep-56f},
    {0x1.bp-1f, 0x1.5bf406p-3f, 0x1.6a87b6p-28f, 0x1.fb8292p-55f},
    {0x1.aap-1f, 0x1.7898d8p-3f, 0x1.51131cp-29f, 0x1.9ef8f6p-54f},
    {0x1.a4p-1f, 0x1.95a5aep-3f, -0x1.847f4p-30f, -0x1.baf4ecp-56f},
    {0x1.ap-1f, 0x1.a93ed4p-3f, -0x1.ba930ep-30f, -0x1.21a82cp-56f},
    {0x1.9ap-1f, 0x1.c6ffbcp-3f, 0x1.bc03dcp-29f, 0x1.38d3a6p-56f},
    {0x1.94p-1f, 0x1.e530fp-3f, -0x1.8efedep-35f, -0x1.bb13f8p-60f},
    {0x1.9p-1f, 0x1.f991c6p-3f, 0x1.96767p-28f, -0x1.a099bp-53f},
    {0x1.8cp-1f, 0x1.071386p-2f, 0x1.35618ap-32f, -0x1.92748ap-59f},
    {0x1.86p-1f, 0x1.16b5ccp-2f, 0x1.759f6ep-27f, 0x1.acdf7ap-53f},
    {0x1.82p-1f, 0x1.214456p-2f, 0x1.a1d71ap-27f, 0x1.0fbd74p-52f},
    {0x1.7cp-1f, 0x1.314f1ep-2f, 0x1.d35ce4p-30f, -0x1.3d699p-56f},
    {0x1.78p-1f, 0x1.3c2528p-2f, -0x1.1999dp-27f, 0x1.daa5bp-53f},
    {0x1.74p-1f, 0x1.4718dcp-2f, 0x1.38e20ep-29f, -0x1.f3825ap-55f},
    {0x1.7p-1f, 0x1.522aep-2f, 0x1.ce28f6p-28f, -0x1.8f7e9cp-57f},
    {0x1.6cp-1f, 0x1.5d5bdep-2f, -0x1.4d41ap-31f, -0x1.654114p-56f},
};

constexpr ff THIRD = {0x1.555556p-2f, -0x1.555556p-27f};
constexpr ff FIFTH = {0x1.99999ap-3f, -0x1.99999ap-29f};

// ---------------------------------------------------------------------------
// The accurate exp

// e^z = 2^e (t + v.hi + v.lo), for z = zh + zm + zl with |zm|, |zl| < 2^-10
// and |zh| < 2^7.6; relative error about 2^-53.
struct ExpParts {
    float t;
    ff v;
    int32_t e;
};

ExpParts exp_parts(float zh, float zm, float zl) {
    const float t = fmadd(zh, INV_C, SHIFTER);
    const float kf = t - SHIFTER;
    const int32_t k = static_cast<int32_t>(bits_of(t) - bits_of(SHIFTER));

    // r = z - k ln2/64 as rh + rl, exact to about 2^-56
    const float r1 = fmadd(-kf, C1, zh);  // exact
    const ff kc2 = two_prod(kf, C2);
    const ff s1 = two_sum(r1, -kc2.hi);
    const ff s2 = two_sum(s1.hi, zm);
    float low = (s1.lo + s2.lo) - kc2.lo;
    low = fmadd(-kf, C3, low + zl);
    const ff r = two_sum(s2.hi, low);
    const float rh = r.hi, rl = r.lo;

    // q = e^r - 1 = rh + rh^2/2 + rh^3/6 + ... + rl (1 + rh + rh^2/2)
    const ff sq = two_prod(rh, rh);
    ff cube = two_prod(rh, sq.hi);
    cube.lo = fmadd(rh, sq.lo, cube.lo);
    ff c3 = two_prod(cube.hi, 0x1.555556p-3f);                         // 1/6, hi
    c3.lo = fmadd(cube.hi, -0x1.555556p-28f, fmadd(cube.lo, 0x1.555556p-3f, c3.lo));  // and lo
    const float tail = (sq.hi * sq.hi) * fmadd(rh, fmadd(rh, 0x1.6c16c2p-10f, 0x1.111112p-7f), 0x1.555556p-5f);
    const ff a = fast_two_sum(0.5f * sq.hi, c3.hi);
    const float rl_term = fmadd(rl, fmadd(0.5f * rh, rh, rh), rl);
    const float small = (((0.5f * sq.lo + c3.lo) + tail) + a.lo) + rl_term;
    const ff b = fast_two_sum(rh, a.hi);
    const ff q = fast_two_sum(b.hi, b.lo + small);

    // 2^(j/64) (1 + q) - t1 = t1 q + t2 + t2 q + t3
    const float *T = EXP2_J[k & 63];
    const ff p = two_prod(T[0], q.hi);
    const float m = p.lo + fmadd(T[0], q.lo, fmadd(T[1], q.hi, T[2]));
    const ff u = two_sum(p.hi, T[1]);
    return {T[0], fast_two_sum(u.hi, u.lo + m), k >> 6};
}

// e^z rounded once, subnormals and overflow included
float exp_round(const ExpParts &p) {
    const ff y = fast_two_sum(p.t, p.v.hi);
    return scale_round(y.hi, sum_round_odd(y.lo, p.v.lo), p.e);
}

// Out of line, so that the fast paths keep a frame-less prologue.
[[gnu::noinline]] float exp_accurate(float x) {
    return exp_round(exp_parts(x, 0.0f, 0.0f));
}

// tanh a for 2^-12 <= a < 9.02, accurate path: E/(E + 2), E = e^(2a) - 1;
// the result with the given sign bit
[[gnu::noinline]] float tanh_accurate(float a, uint32_t sign) {
    const ExpParts p = exp_parts(a + a, 0.0f, 0.0f);  // e in [0, 26]
    const float scale = float_of(static_cast<uint32_t>(p.e + 127) << 23);
    // E = (2^e t - 1) + 2^e v, with 2^e t - 1 = a + a_err exactly
    const float st = scale * p.t;
    const float a1 = st - 1.0f;
    const ff n1 = two_sum(a1, scale * p.v.hi);
    const ff n = fast_two_sum(n1.hi, fmadd(scale, p.v.lo, n1.lo + ((st - a1) - 1.0f)));
    const ff d1 = two_sum(n.hi, 2.0f);
    const ff d = fast_two_sum(d1.hi, d1.lo + n.lo);
    // n/d = q1 + q2 + q3
    const float q1 = n.hi / d.hi;
    const ff e1 = two_prod(q1, d.lo);
    const float rem1 = fmadd(-q1, d.hi, n.hi);  // exact
    const ff r1 = two_sum(rem1, n.lo);
    const ff r2 = two_sum(r1.hi, -e1.hi);
    const float rest = (r1.lo - e1.lo) + r2.lo;
    const float q2 = r2.hi / d.hi;
    const float rem2 = fmadd(-q2, d.hi, r2.hi);  // exact
    const float q3 = (fmadd(-q2, d.lo, rem2) + rest) / d.hi;
    return float_of(bits_of(q1 + sum_round_odd(q2, q3)) | sign);
}

// ---------------------------------------------------------------------------
// ln for pow

// ln x for x > 0 finite (bits ix, normal or subnormal) as three floats
struct f3 {
    float hi, mid, lo;
};

// A sum kept in three floats: hi the rounded running sum, mid and lo what
// each addition left behind.
struct Sum3 {
    float hi = 0.0f, mid = 0.0f, lo = 0.0f;
    void add(float x) {
        const ff a = two_sum(hi, x);
        hi = a.hi;
        const ff b = two_sum(mid, a.lo);
        mid = b.hi;
        lo = lo + b.lo;
    }
    f3 value() const {
        const ff a = two_sum(mid, lo);
        const ff b = two_sum(hi, a.hi);
        const ff c = two_sum(b.lo, a.lo);
        return {b.hi, c.hi, c.lo};
    }
};

f3 log3(uint32_t ix) {
    int32_t ex = 0;
    if (ix < 0x00800000u) {  // subnormal: scale by 2^23
        ix = bits_of(float_of(ix) * 0x1p23f);
        ex = -23;
    }
    const uint32_t tmp = ix - 0x3f3504f3u;  // sqrt(1/2)
    const int32_t e = static_cast<int32_t>(tmp) >> 23;
    const float *L = LOG_INV[(tmp >> 17) & 63u];
    const float m = float_of(ix - (static_cast<uint32_t>(e) << 23));  // in [sqrt(1/2), sqrt(2))
    const float u = fmadd(m, L[0], -1.0f);                             // exact
    const float ef = static_cast<float>(e + ex);

    // ln(1 + u) - u = u^2 g, g = -1/2 + u/3 - u^2/4 + ...
    const float tau =
        fmadd(u, fmadd(u, fmadd(u, fmadd(u, -0.1f, 0x1.c71c72p-4f), -0.125f), 0x1.24924ap-3f), -0x1.555556p-3f);
    ff g = add_ff(FIFTH, ff{u * tau, 0.0f});
    g = add_ff(ff{-0.25f, 0.0f}, mul_ff_f(g, u));
    g = add_ff(THIRD, mul_ff_f(g, u));
    g = add_ff(ff{-0.5f, 0.0f}, mul_ff_f(g, u));
    const ff rest = mul_ff(two_prod(u, u), g);

    const ff e3 = two_prod(ef, LN2_3);
    Sum3 sum;
    sum.add(ef * LN2_1);  // exact
    sum.add(L[1]);
    sum.add(u);
    sum.add(ef * LN2_2);  // exact
    sum.add(rest.hi);
    sum.add(L[2]);
    sum.add(e3.hi);
    sum.add(e3.lo);
    sum.add(rest.lo);
    sum.add(L[3]);
    sum.add(ef * LN2_4);
    return sum.value();
}

// 0: not an integer, 1: odd, 2: even (y finite, not zero)
int integer_kind(uint32_t ay) {
    const int32_t e = static_cast<int32_t>(ay >> 23) - 127;
    if (e < 0) return 0;
    if (e >= 24) return 2;
    const uint32_t frac = 0x7fffffu >> e;
    if (ay & frac) return 0;
    return ((ay >> (23 - e)) & 1u) ? 1 : 2;
}

// n 2^e rounded once to a float (0 < n < 2^26): ties to even, subnormals,
// overflow to +inf
float round_scaled(uint32_t n, int32_t e) {
    int32_t length = 0;
    while (length < 32 && (n >> length) != 0) ++length;
    const int32_t lead = e + length - 1;                  // exponent of n's top bit
    const int32_t q = lead - 23 > -149 ? lead - 23 : -149;  // exponent of the result's last place
    if (q > 104) return float_of(0x7f800000u);
    const int32_t drop = q - e;
    uint32_t m;
    if (drop <= 0) {
        m = n << -drop;
    } else if (drop > length) {
        return 0.0f;  // below half the smallest subnormal
    } else {
        m = drop < 32 ? n >> drop : 0u;
        const uint32_t rest = n & ((drop < 32 ? 1u << drop : 0u) - 1u);
        const uint32_t half = 1u << (drop - 1);
        if (rest > half || (rest == half && (m & 1u))) m += 1u;
    }
    const uint32_t b = (static_cast<uint32_t>(q + 149) << 23) + m;
    return b >= 0x7f800000u ? float_of(0x7f800000u) : float_of(b);
}

// x^y when it is a dyadic rational that the float rounding could meet
// exactly (a power of two, or an odd integer below 2^25 times one): those
// results are decided exactly, as the e^(y ln x) path cannot decide a tie.
// x > 0 finite, y finite and not 0; false when x^y is not such a number.
bool exact_power(uint32_t ax, float y, float *result) {
    uint32_t odd = ax < 0x00800000u ? ax : (ax & 0x7fffffu) | 0x800000u;
    int32_t ex = ax < 0x00800000u ? -149 : static_cast<int32_t>(ax >> 23) - 150;
    while ((odd & 1u) == 0) {
        odd >>= 1;
        ++ex;
    }
    if (odd == 1) {  // x = 2^ex: exact when ex y is an integer
        const ff t = two_prod(static_cast<float>(ex), y);
        const uint32_t at = bits_of(t.hi) & 0x7fffffffu;
        if (t.lo != 0.0f || at == 0 || integer_kind(at) == 0) return false;
        if (t.hi >= 128.0f) {
            *result = float_of(0x7f800000u);
        } else if (t.hi <= -150.0f) {
            *result = 0.0f;  // 2^-150 is the tie between 0 and 2^-149
        } else {
            *result = round_scaled(1u, static_cast<int32_t>(t.hi));
        }
        return true;
    }
    // odd >= 3: x^y is dyadic only for y > 0 a multiple of 1/8 with x a
    // perfect square, fourth or eighth power as needed; and it is a float or
    // a tie only below 2^25 in its odd part
    if (y < 0.0f || y > 24.0f) return false;
    float base = float_of(ax);
    float power = y;
    for (int k = 0; k < 3 && integer_kind(bits_of(power)) == 0; ++k) {
        const float root = sqrtf(base);
        if (fmadd(root, root, -base) != 0.0f) return false;
        base = root;
        power = power + power;
    }
    if (integer_kind(bits_of(power)) == 0) return false;
    const uint32_t bb = bits_of(base);
    odd = bb < 0x00800000u ? bb : (bb & 0x7fffffu) | 0x800000u;
    ex = bb < 0x00800000u ? -149 : static_cast<int32_t>(bb >> 23) - 150;
    while ((odd & 1u) == 0) {
        odd >>= 1;
        ++ex;
    }
    const int32_t n = static_cast<int32_t>(power);
    uint64_t acc = 1;
    for (int32_t i = 0; i < n; ++i) {
        acc *= odd;
        if (acc >= (1u << 25)) return false;
    }
    *result = round_scaled(static_cast<uint32_t>(acc), ex * n);
    return true;
}

float pow_fast(uint32_t ax, float y);
float pow_accurate(uint32_t ax, float y);

}  // namespace

// ---------------------------------------------------------------------------

float lk_expf(float x) {
    const uint32_t ix = bits_of(x);
    const uint32_t ax = ix & 0x7fffffffu;
    if (ax >= 0x42ae0000u) {                                        // |x| >= 87, inf, NaN
        if (ax > 0x7f800000u) return x + x;                          // NaN
        if (ix < 0x80000000u) {
            if (ix >= 0x42b17218u) return float_of(0x7f800000u);    // e^x > FLT_MAX + ulp/2
            return exp_accurate(x);
        }
        if (ix >= 0xc2cff1b5u) return 0.0f;                          // e^x <= 2^-150, -inf
        return exp_accurate(x);                                      // subnormal results
    }

    const float t = fmadd(x, INV_C, SHIFTER);
    const float kf = t - SHIFTER;
    const int32_t k = static_cast<int32_t>(bits_of(t) - bits_of(SHIFTER));
    // x - k ln2/64 = r + rl: r exact, rl = -k C2 below 2^-22 (C3 is far below)
    const float r = fmadd(-kf, C1, x);
    const float rl = kf * -C2;
    const float *T = EXP2_J[k & 63];
    // e^(r + rl) - 1 - r = r^2 (1/2 + r/6 + r^2/24) + rl (1 + r), to 2^-40
    const float h = fmadd(r, fmadd(r, 0x1.555556p-5f, 0x1.555556p-3f), 0.5f);
    const float w = fmadd(r * r, h, fmadd(rl, r, rl));
    // T e^r - T_hi = T_hi r + (T_hi w + T_mid (1 + r)), one rounding of size
    // 2^-31 at most and about 2^-36 of others: 2^-29.98 covers them and the
    // roundings of s +- bound.
    const float c = fmadd(T[0], w, fmadd(T[1], r, T[1]));
    const float s = fmadd(T[0], r, c);
    const float y = T[0] + (s + 0x1.03p-30f);
    if (y != T[0] + (s - 0x1.03p-30f)) return exp_accurate(x);
    return float_of(bits_of(y) + (static_cast<uint32_t>(k >> 6) << 23));
}

float lk_tanhf(float x) {
    const uint32_t ix = bits_of(x);
    const uint32_t ax = ix & 0x7fffffffu;
    const uint32_t sign = ix & 0x80000000u;
    if (ax < 0x39800000u) return x;  // |x| < 2^-12: x - x^3/3 rounds to x
    if (ax >= 0x41000000u) {         // |x| >= 8
        if (ax > 0x7f800000u) return x + x;                                    // NaN
        if (ax >= 0x41102cb4u) return float_of(sign | 0x3f800000u);            // 1 - tanh|x| < 2^-25, inf
        return tanh_accurate(float_of(ax), sign);                              // rare: no fast path
    }
    const float a = float_of(ax);
    const float z = a + a;

    const float t = fmadd(z, INV_C, SHIFTER);
    const float kf = t - SHIFTER;
    const int32_t k = static_cast<int32_t>(bits_of(t) - bits_of(SHIFTER));
    const float r = fmadd(-kf, C1, z);
    const float rl = kf * -C2;
    const float *T = EXP2_J[k & 63];
    const float h = fmadd(r, fmadd(r, 0x1.555556p-5f, 0x1.555556p-3f), 0.5f);
    const float w = fmadd(r * r, h, fmadd(rl, r, rl));
    // e^z = 2^e T e^r; E = e^z - 1 = (2^e T_hi - 1) + P + c, the first term
    // exact (2^e T_hi < 2^24), P = 2^e T_hi r exactly as a pair
    const float scale = float_of(static_cast<uint32_t>((k >> 6) + 127) << 23);
    const float ts = scale * T[0];
    const ff p = two_prod(ts, r);
    const float c = scale * fmadd(T[0], w, fmadd(T[1], r, T[1]));
    const ff n0 = fast_two_sum(ts - 1.0f, p.hi);
    const ff n = fast_two_sum(n0.hi, n0.lo + (p.lo + c));
    const float nl = n.lo;
    // tanh a = E/(E + 2) = q1 + q2
    const ff d = two_sum(n.hi, 2.0f);
    const float dl = d.lo + nl;
    const float q1 = n.hi / d.hi;
    const float q2 = fmadd(-q1, dl, fmadd(-q1, d.hi, n.hi) + nl) / (d.hi + dl);
    // Error bound: E is off by 2^-37.2 2^e T_hi at most, which moves tanh by
    // that times 2/(E+2)^2 = (1 - tanh)^2/2 <= 1.006 (1 - tanh)/2^e T_hi;
    // the roundings of the quotient and its parts add a few 2^-47 relative.
    const float bound = fmadd(1.0f - q1, 0x1p-36f, q1 * 0x1p-44f);
    const float y = q1 + (q2 + bound);
    if (y != q1 + (q2 - bound)) return tanh_accurate(a, sign);
    return float_of(bits_of(y) | sign);
}

float lk_powf(float x, float y) {
    const uint32_t ix = bits_of(x), iy = bits_of(y);
    const uint32_t ax = ix & 0x7fffffffu, ay = iy & 0x7fffffffu;
    if (ay == 0 || ix == 0x3f800000u) return 1.0f;       // x^0, 1^y, NaN included
    if (ax > 0x7f800000u || ay > 0x7f800000u) return x + y;  // NaN
    const bool x_negative = ix >> 31;
    if (ay == 0x7f800000u) {  // y = +-inf
        if (ax == 0x3f800000u) return 1.0f;  // (-1)^+-inf
        return ((ax < 0x3f800000u) == (iy >> 31)) ? float_of(0x7f800000u) : 0.0f;
    }
    const int kind = integer_kind(ay);
    const uint32_t sign = (x_negative && kind == 1) ? 0x80000000u : 0u;
    if (ax == 0 || ax == 0x7f800000u) {  // +-0, +-inf: the result is 0 or inf
        const bool huge = (ax == 0) == static_cast<bool>(iy >> 31);
        return float_of(sign | (huge ? 0x7f800000u : 0u));
    }
    if (x_negative && kind == 0) return float_of(0x7fc00000u);  // NaN: a negative base, a fraction

    float exact;
    if (exact_power(ax, y, &exact)) return float_of(bits_of(exact) | sign);
    if (ax >= 0x00800000u) {
        const float fast = pow_fast(ax, y);
        if (fast == fast) return float_of(bits_of(fast) | sign);  // not NaN: decided
    }
    return float_of(bits_of(pow_accurate(ax, y)) | sign);
}

namespace {

// |x|^y = e^(y ln|x|), accurate path (out of line: the fast path stays small)
[[gnu::noinline]] float pow_accurate(uint32_t ax, float y) {
    const f3 l = log3(ax);
    const ff p1 = two_prod(y, l.hi);
    if (p1.hi > 89.5f) return float_of(0x7f800000u);
    if (p1.hi < -104.5f) return 0.0f;
    const ff p2 = two_prod(y, l.mid);
    const ff zm = two_sum(p1.lo, p2.hi);
    const float zl = zm.lo + fmadd(y, l.lo, p2.lo);
    return exp_round(exp_parts(p1.hi, zm.hi, zl));
}

// |x|^y for normal |x|, fast path: ln x as a float-float to about 2^-44 with
// its error bound, z = y ln x, then e^z as in lk_expf with the bound grown
// by what z carries. NaN when the rounding test cannot decide or the result
// is near overflow or underflow.
float pow_fast(uint32_t ax, float y) {
    const uint32_t tmp = ax - 0x3f3504f3u;
    const int32_t e = static_cast<int32_t>(tmp) >> 23;
    const float *L = LOG_INV[(tmp >> 17) & 63u];
    const float u = fmadd(float_of(ax - (static_cast<uint32_t>(e) << 23)), L[0], -1.0f);  // exact
    const float ef = static_cast<float>(e);
    // ln x = e ln2 - ln(inv) + ln(1 + u): the large terms summed exactly
    // (e LN2_1, e LN2_2 and u^2 as a pair are exact), in order of size
    const ff h1 = fast_two_sum(ef * LN2_1, L[1]);
    const ff h2 = fast_two_sum(h1.hi, ef * LN2_2);
    const ff h3 = two_sum(h2.hi, u);
    const ff u2 = two_prod(u, u);
    const ff h4 = fast_two_sum(h3.hi, -0.5f * u2.hi);
    // ln(1 + u) - u + u^2/2 = u^3 (1/3 - u/4 + u^2/5 - u^3/6), to 2^-22 of itself
    const float t3 = (u2.hi * u) * fmadd(u, fmadd(u, fmadd(u, -0x1.555556p-3f, 0x1.99999ap-3f), -0.25f), 0x1.555556p-2f);
    const float low = (((h1.lo + h2.lo) + (h3.lo + h4.lo)) + ((L[2] + ef * LN2_3) - 0.5f * u2.lo)) + t3;
    const ff l = fast_two_sum(h4.hi, low);
    // its error: a few roundings of 2^-48 relative and t3's
    const float err_l = fmadd(magnitude(t3), 0x1p-21f, magnitude(l.hi) * 0x1p-43f);

    // z = y ln x = zh + zl
    const ff zp = two_prod(y, l.hi);
    const float zh = zp.hi;
    if (!(magnitude(zh) < 87.0f)) {
        if (zh < -104.5f) return 0.0f;                  // below 2^-150
        if (zh > 89.5f) return float_of(0x7f800000u);   // above FLT_MAX
        return float_of(0x7fc00000u);                   // near the ends: the accurate path
    }
    const float zl = fmadd(y, l.lo, zp.lo);

    const float t = fmadd(zh, INV_C, SHIFTER);
    const float kf = t - SHIFTER;
    const int32_t k = static_cast<int32_t>(bits_of(t) - bits_of(SHIFTER));
    const float r = fmadd(-kf, C1, zh);  // exact
    const float rl = fmadd(kf, -C2, zl);  // below 2^-16
    const float *T = EXP2_J[k & 63];
    const float h = fmadd(r, fmadd(r, 0x1.555556p-5f, 0x1.555556p-3f), 0.5f);
    const float w = fmadd(r * r, h, fmadd(rl, r, rl));
    const float c = fmadd(T[0], w, fmadd(T[1], r, T[1]));
    const float s = fmadd(T[0], r, c);
    // lk_expf's bound, rl^2/2 and the rounding of zl, and T_hi |y| err_l
    const float bound = fmadd(magnitude(y), err_l * 2.1f, fmadd(magnitude(zh), 0x1p-44f, 0x1.1p-30f));
    const float y1 = T[0] + (s + bound);
    if (y1 != T[0] + (s - bound)) return float_of(0x7fc00000u);
    return float_of(bits_of(y1) + (static_cast<uint32_t>(k >> 6) << 23));
}

}  // namespace
