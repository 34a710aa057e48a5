// Private to the library's sources: single-precision exp, tanh and pow of
// the library's own, the same bits on every target and compiler.
//
// Built from float +, -, *, /, fused multiply-adds, comparisons and integer
// operations on the float's bits, in a fixed order: no double, no C library
// maths. Every result is correctly rounded (to nearest, ties to even) as far
// as the exhaustive checks reach (tests/math/mathcheck.cpp, make mathcheck): all inputs of
// lk_expf and lk_tanhf; for lk_powf the bases 0.9 and 0.999 with every
// exponent in [1, 2^31], and a sample of the rest. Special values follow
// IEEE 754: NaN in gives NaN out, overflow gives +inf, underflow rounds
// gradually through the subnormals, and powf's special cases are C's.
#pragma once

float lk_expf(float x);
float lk_tanhf(float x);
float lk_powf(float x, float y);

// What the library's steps call: the C library's functions, or, built with
// LARKSPUR_AI_OWN_MATH (LARKSPUR_AI_MATH=own), these.
#include <math.h>
#if defined(LARKSPUR_AI_OWN_MATH)
inline float ai_expf(float x) { return lk_expf(x); }
inline float ai_tanhf(float x) { return lk_tanhf(x); }
inline float ai_powf(float x, float y) { return lk_powf(x, y); }
#else
inline float ai_expf(float x) { return expf(x); }
inline float ai_tanhf(float x) { return tanhf(x); }
inline float ai_powf(float x, float y) { return powf(x, y); }
#endif
