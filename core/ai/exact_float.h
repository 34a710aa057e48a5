// Private to the library's sources: what keeps every result bit defined,
// whatever flags the firmware compiles them with.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "larkspur's library sources are C++17: compile them with -std=c++17 or later (its headers are plain C and C++11)"
#endif

// -ffast-math lets the compiler reorder sums, contract products into fused
// multiply-adds and assume no NaN: the results would no longer be the ones the
// library defines, and NaN could not flow through. It implies
// -ffinite-math-only, whose message would only repeat half of its own.
#if defined(__FAST_MATH__)
#error "larkspur's library must not be compiled with -ffast-math: it reorders the float arithmetic, so no result bit would be the defined one"
#elif defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "larkspur's library must not be compiled with -ffinite-math-only: NaN and infinities flow through its steps by design"
#endif

// Every float operation is rounded to float. A target that evaluates float
// arithmetic in a wider format (the x87 unit: -mfpmath=387, or 32-bit x86 by
// default) rounds elsewhere, and the results differ from the first epoch on.
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
#error "larkspur's library needs float arithmetic evaluated in float (FLT_EVAL_METHOD 0): this target evaluates it in a wider format, so results would be rounded differently (on x86, compile with -msse2 -mfpmath=sse)"
#endif

// Contraction of a*b + c into a fused multiply-add is off in these sources,
// whatever the command line says: every fused multiply-add is written out.
// (-fno-math-errno lets sqrtf be one instruction; it changes no bit.) Clang
// honours the standard pragma, except under its own -ffp-contract=fast, which
// overrides every pragma: the library's CMake target passes -ffp-contract=off
// after the firmware's flags for that reason.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off", "no-math-errno", "no-associative-math", "no-reciprocal-math")
#endif

#include <math.h>

// A C library whose fmaf rounds twice (newlib's computes in double) must never
// be called; the compiler's built-in is the processor's instruction wherever
// there is one, at every optimisation level.
#if !defined(__FP_FAST_FMAF) && defined(__NEWLIB__)
#error "this target has no fused multiply-add instruction and newlib's fmaf rounds twice: larkspur's results would not be exact here"
#endif

// The M-profile vector extension's float instructions flush subnormal
// numbers to zero: a loop the compiler vectorises with them gives other bits
// than the scalar one wherever a subnormal comes up.
#if defined(__ARM_FEATURE_MVE) && (__ARM_FEATURE_MVE & 2)
#error "larkspur's library must not be compiled with the vector extension's float instructions (they flush subnormals to zero): use -mcpu=cortex-m55+nomve.fp (or +nomve)"
#endif

// a*b + c with a single rounding.
inline float fmadd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
