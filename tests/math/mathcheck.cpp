// Exhaustive check of the library's own expf, tanhf and powf against a
// higher-precision reference: long double (64-bit significand) expl, tanhl
// and powl, and MPFR at 200 bits wherever the long double value lies too close
// to a midpoint between two floats to decide the rounding.
//
//   mathcheck [exp] [tanh] [pow] [--threads N] [--pow-samples N] [--list-wrong]
//
// exp and tanh: all 2^32 inputs. pow: the bases 0.9 and 0.999 with every
// float exponent in [1, 2^31], then random pairs over every binade of both
// arguments, then the special cases of C's pow. Prints, per function, the
// inputs checked, the largest error in ulps, the results not correctly
// rounded, the special values that differ and the wall time. Exits 1 when a
// result is not faithful (off by an ulp or more) or a special value differs.
// --list-wrong prints every result not correctly rounded.
#include <math.h>
#include <mpfr.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/float_math.h"
#include "float_bits.h"

namespace {

enum class Fn { exp, tanh, pow };

// The correctly rounded float from MPFR: 200 bits, then one rounding to
// float's precision with float's exponent range (subnormals included).
float mpfr_reference(Fn fn, float x, float y) {
    mpfr_t a, b, r;
    mpfr_inits2(200, a, b, r, static_cast<mpfr_ptr>(nullptr));
    mpfr_set_flt(a, x, MPFR_RNDN);
    mpfr_set_flt(b, y, MPFR_RNDN);
    switch (fn) {
        case Fn::exp: mpfr_exp(r, a, MPFR_RNDN); break;
        case Fn::tanh: mpfr_tanh(r, a, MPFR_RNDN); break;
        case Fn::pow: mpfr_pow(r, a, b, MPFR_RNDN); break;
    }
    const mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
    mpfr_t f;
    mpfr_init2(f, 24);
    mpfr_set_emin(-148);
    mpfr_set_emax(128);
    const int t = mpfr_set(f, r, MPFR_RNDN);
    mpfr_subnormalize(f, mpfr_check_range(f, t, MPFR_RNDN), MPFR_RNDN);
    const float out = mpfr_get_flt(f, MPFR_RNDN);
    mpfr_set_emin(emin);
    mpfr_set_emax(emax);
    mpfr_clears(a, b, r, f, static_cast<mpfr_ptr>(nullptr));
    return out;
}

long double reference_ld(Fn fn, float x, float y) {
    switch (fn) {
        case Fn::exp: return expl(x);
        case Fn::tanh: return tanhl(x);
        case Fn::pow: return powl(x, y);
    }
    return 0;
}

float ours(Fn fn, float x, float y) {
    switch (fn) {
        case Fn::exp: return lk_expf(x);
        case Fn::tanh: return lk_tanhf(x);
        case Fn::pow: return lk_powf(x, y);
    }
    return 0;
}

bool same(float a, float b) { return bits_of(a) == bits_of(b) || (isnan(a) && isnan(b)); }

// One comparison's outcome.
struct Verdict {
    bool correct, faithful;
    double ulps;
    float expected;
};

// Distance of v (finite) from y in units of the last place of floats at v.
double ulp_error(long double v, float y) {
    if (isinf(y)) return isinf(v) && (v > 0) == (y > 0) ? 0.0 : INFINITY;
    int e;
    frexpl(v, &e);  // v = m 2^e, 0.5 <= |m| < 1
    const int exponent = std::max(e - 1, -126);
    return static_cast<double>(fabsl(v - static_cast<long double>(y)) / ldexpl(1.0L, exponent - 23));
}

Verdict judge(Fn fn, float x, float y, float got) {
    const long double v = reference_ld(fn, x, y);
    // NaN, 0 and inf from long double are the float results too: long double
    // has a far wider exponent range
    float expected = static_cast<float>(v);
    if (isnan(v) || isinf(v) || v == 0) {
        const bool ok = same(got, expected);
        return {ok, ok, ok ? 0.0 : INFINITY, expected};
    }
    // too near a midpoint between two floats for the long double value to
    // decide? (above FLT_MAX the midpoint is FLT_MAX + half an ulp)
    const float other = nextafterf(expected, static_cast<long double>(expected) < v ? INFINITY : -INFINITY);
    const long double mid = isinf(expected) || isinf(other)
                                ? copysignl(0x1.ffffffp127L, v)
                                : (static_cast<long double>(expected) + other) / 2;
    if (fabsl(v - mid) <= fabsl(v) * 0x1p-58L) expected = mpfr_reference(fn, x, y);
    const bool correct = same(got, expected);
    // faithful: got is one of the two floats around v
    const float below = static_cast<long double>(expected) <= v ? expected : nextafterf(expected, -INFINITY);
    const float above = static_cast<long double>(expected) >= v ? expected : nextafterf(expected, INFINITY);
    const bool faithful = same(got, below) || same(got, above);
    return {correct, faithful, ulp_error(v, got), expected};
}

struct Stats {
    uint64_t checked = 0, wrong = 0, unfaithful = 0, special_bad = 0;
    double max_ulps = 0;
    float worst_x = 0, worst_y = 0;
    std::vector<std::string> listed;
    void merge(const Stats &o) {
        checked += o.checked;
        wrong += o.wrong;
        unfaithful += o.unfaithful;
        special_bad += o.special_bad;
        if (o.max_ulps > max_ulps) {
            max_ulps = o.max_ulps;
            worst_x = o.worst_x;
            worst_y = o.worst_y;
        }
        listed.insert(listed.end(), o.listed.begin(), o.listed.end());
    }
};

bool list_wrong = false;
int threads = 2;

bool special_input(float v) { return isnan(v) || isinf(v) || v == 0; }

void check_one(Fn fn, float x, float y, Stats &s) {
    const float got = ours(fn, x, y);
    const Verdict v = judge(fn, x, y, got);
    ++s.checked;
    if (!v.correct) {
        ++s.wrong;
        if (list_wrong && s.listed.size() < 100000) {
            char line[160];
            snprintf(line, sizeof line, "    {0x%08xu, 0x%08xu},  // x=%a y=%a got %a", bits_of(x),
                     bits_of(v.expected), x, y, got);
            s.listed.push_back(line);
        }
    }
    if (!v.faithful) {
        ++s.unfaithful;
        if (special_input(x) || (fn == Fn::pow && special_input(y))) ++s.special_bad;
        if (s.unfaithful <= 10)
            fprintf(stderr, "  NOT FAITHFUL: x=%a y=%a got %a expected %a\n", x, y, got, v.expected);
    }
    if (v.ulps > s.max_ulps && !isinf(v.ulps)) {
        s.max_ulps = v.ulps;
        s.worst_x = x;
        s.worst_y = y;
    }
}

// Runs body(first, last, stats) over [0, count) in chunks on the threads.
template <class Body>
Stats run_chunks(uint64_t count, Body body) {
    std::atomic<uint64_t> next{0};
    std::mutex m;
    Stats total;
    const uint64_t chunk = 1 << 20;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            Stats s;
            for (;;) {
                const uint64_t first = next.fetch_add(chunk);
                if (first >= count) break;
                body(first, std::min(count, first + chunk), s);
                const uint64_t step = std::max<uint64_t>(chunk, count / 16 / chunk * chunk);
                if ((first + chunk) % step == 0 && count > step)
                    fprintf(stderr, "  ... %.0f%%\n", std::min(100.0, 100.0 * static_cast<double>(first + chunk) / count));
            }
            std::lock_guard<std::mutex> lock(m);
            total.merge(s);
        });
    }
    for (auto &th : pool) th.join();
    return total;
}

bool report(const char *what, const Stats &s, double seconds) {
    printf("%-44s checked %12llu  max error %.3f ulp (x=%a y=%a)  not correctly rounded %llu  "
           "not faithful %llu  special values wrong %llu  %.0f s\n",
           what, static_cast<unsigned long long>(s.checked), s.max_ulps, s.worst_x, s.worst_y,
           static_cast<unsigned long long>(s.wrong), static_cast<unsigned long long>(s.unfaithful),
           static_cast<unsigned long long>(s.special_bad), seconds);
    if (list_wrong) {
        std::vector<std::string> sorted = s.listed;
        std::sort(sorted.begin(), sorted.end());
        for (const auto &l : sorted) printf("%s\n", l.c_str());
    }
    fflush(stdout);
    return s.unfaithful == 0 && s.special_bad == 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool all_inputs(Fn fn, const char *what) {
    const auto t0 = std::chrono::steady_clock::now();
    const Stats s = run_chunks(1ull << 32, [fn](uint64_t first, uint64_t last, Stats &st) {
        for (uint64_t i = first; i < last; ++i) check_one(fn, float_of(static_cast<uint32_t>(i)), 0.0f, st);
    });
    return report(what, s, seconds_since(t0));
}

// powf(base, y) for every float y in [1, 2^31]
bool pow_base(float base, const char *what) {
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t lo = bits_of(1.0f), hi = bits_of(0x1p31f);
    const Stats s = run_chunks(hi - lo + 1ull, [base, lo](uint64_t first, uint64_t last, Stats &st) {
        for (uint64_t i = first; i < last; ++i) check_one(Fn::pow, base, float_of(lo + static_cast<uint32_t>(i)), st);
    });
    return report(what, s, seconds_since(t0));
}

// A small generator of our own (xorshift64*), seeded per chunk: the same
// pairs on every run.
struct Random {
    uint64_t s;
    uint32_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return static_cast<uint32_t>((s * 0x2545F4914F6CDD1Dull) >> 32);
    }
};

// Random pairs: x with random bits (positive and negative, every binade),
// y either random bits or an integer, or drawn so that |y ln x| lands
// where the results are neither 1 nor overflow nor underflow.
bool pow_random(uint64_t count) {
    const auto t0 = std::chrono::steady_clock::now();
    const Stats s = run_chunks(count, [](uint64_t first, uint64_t last, Stats &st) {
        Random rng{first * 0x9E3779B97F4A7C15ull + 1};
        for (uint64_t i = first; i < last; ++i) {
            const float x = float_of(rng.next());
            float y;
            switch (i % 4) {
                case 0: y = float_of(rng.next()); break;
                case 1: y = static_cast<float>(static_cast<int32_t>(rng.next()) >> (rng.next() % 32)); break;
                default: {
                    // |y ln|x|| spread over (2^-30, 2^7]
                    const float lx = logf(fabsf(x));
                    const float target = ldexpf(1.0f + (rng.next() >> 9) * 0x1p-23f, 7 - static_cast<int>(rng.next() % 37));
                    y = (rng.next() & 1 ? target : -target) / lx;
                    if (!isfinite(y)) y = float_of(rng.next());
                    if (x < 0 && i % 8 < 4) y = nearbyintf(y);
                    break;
                }
            }
            check_one(Fn::pow, x, y, st);
        }
    });
    return report("powf: random pairs", s, seconds_since(t0));
}

// C's special cases of pow, each with its required result.
bool pow_specials() {
    const float inf = INFINITY, nan = NAN;
    struct Case {
        float x, y, want;
    };
    const Case cases[] = {
        {nan, 0.0f, 1.0f},      {nan, -0.0f, 1.0f},     {inf, 0.0f, 1.0f},       {-3.0f, -0.0f, 1.0f},
        {1.0f, nan, 1.0f},      {1.0f, inf, 1.0f},      {1.0f, -inf, 1.0f},      {1.0f, 1e30f, 1.0f},
        {-1.0f, inf, 1.0f},     {-1.0f, -inf, 1.0f},    {nan, 1.0f, nan},        {2.0f, nan, nan},
        {-1.0f, nan, nan},      {0.0f, -3.0f, inf},     {-0.0f, -3.0f, -inf},    {0.0f, -2.0f, inf},
        {-0.0f, -2.0f, inf},    {-0.0f, -0.5f, inf},    {-0.0f, -inf, inf},      {0.0f, -inf, inf},
        {0.0f, 3.0f, 0.0f},     {-0.0f, 3.0f, -0.0f},   {-0.0f, 2.0f, 0.0f},     {-0.0f, 0.5f, 0.0f},
        {-0.0f, inf, 0.0f},     {0.5f, inf, 0.0f},      {-0.5f, inf, 0.0f},      {0.5f, -inf, inf},
        {-0.5f, -inf, inf},     {2.0f, inf, inf},       {-2.0f, inf, inf},       {2.0f, -inf, 0.0f},
        {-2.0f, -inf, 0.0f},    {-inf, -3.0f, -0.0f},   {-inf, -2.0f, 0.0f},     {-inf, -0.5f, 0.0f},
        {-inf, 3.0f, -inf},     {-inf, 2.0f, inf},      {-inf, 0.5f, inf},       {inf, -1.0f, 0.0f},
        {inf, 0.5f, inf},       {inf, 1e-30f, inf},     {-2.0f, 0.5f, nan},      {-2.0f, -1.5f, nan},
        {-1.0f, 0.5f, nan},     {-2.0f, 3.0f, -8.0f},   {-2.0f, 2.0f, 4.0f},     {-2.0f, -1.0f, -0.5f},
        {-1.0f, 0x1p30f, 1.0f}, {-1.0f, 3.0f, -1.0f},   {-0x1p-149f, 1.0f, -0x1p-149f},
        {2.0f, 128.0f, inf},    {-2.0f, 129.0f, -inf},  {2.0f, -150.0f, 0.0f},   {-2.0f, -151.0f, -0.0f},
        {2.0f, -149.0f, 0x1p-149f}, {-2.0f, -149.0f, -0x1p-149f}, {0.5f, 149.0f, 0x1p-149f},
        {0x1p-149f, 1.0f, 0x1p-149f}, {0x1p-149f, -1.0f, inf}, {0x1p-149f, 0.5f, 0x1.6a09e6p-75f},
        {16.0f, 0.5f, 4.0f},    {-0x1p-149f, 2.0f, 0.0f}, {3.0f, 0.5f, 1.7320508f},
    };
    Stats s;
    for (const Case &c : cases) {
        const float got = lk_powf(c.x, c.y);
        ++s.checked;
        if (!same(got, c.want)) {
            ++s.special_bad;
            ++s.unfaithful;
            fprintf(stderr, "  powf(%a, %a) = %a, want %a\n", c.x, c.y, got, c.want);
        }
    }
    return report("powf: special cases", s, 0);
}

bool exp_tanh_specials() {
    const float inf = INFINITY, nan = NAN;
    struct Case {
        Fn fn;
        float x, want;
    };
    const Case cases[] = {
        {Fn::exp, 0.0f, 1.0f},         {Fn::exp, -0.0f, 1.0f},      {Fn::exp, -inf, 0.0f},
        {Fn::exp, inf, inf},           {Fn::exp, nan, nan},         {Fn::exp, -nan, nan},
        {Fn::exp, 0x1.62e42ep+6f, 0x1.ffff08p+127f}, {Fn::exp, 0x1.62e43p+6f, inf},
        {Fn::exp, -103.972084f, 0.0f}, {Fn::exp, -103.97207f, 0x1p-149f},
        {Fn::tanh, 0.0f, 0.0f},        {Fn::tanh, -0.0f, -0.0f},    {Fn::tanh, inf, 1.0f},
        {Fn::tanh, -inf, -1.0f},       {Fn::tanh, nan, nan},        {Fn::tanh, 0x1p-149f, 0x1p-149f},
        {Fn::tanh, -0x1p-149f, -0x1p-149f}, {Fn::tanh, 9.0109139f, 1.0f}, {Fn::tanh, 9.0109129f, 0x1.fffffep-1f},
    };
    Stats s;
    for (const Case &c : cases) {
        const float got = ours(c.fn, c.x, 0.0f);
        ++s.checked;
        if (!same(got, c.want)) {
            ++s.special_bad;
            ++s.unfaithful;
            fprintf(stderr, "  %s(%a) = %a, want %a\n", c.fn == Fn::exp ? "expf" : "tanhf", c.x, got, c.want);
        }
    }
    return report("expf, tanhf: special values", s, 0);
}

}  // namespace

int main(int argc, char **argv) {
    bool want_exp = false, want_tanh = false, want_pow = false;
    uint64_t pow_samples = 50000000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "exp") {
            want_exp = true;
        } else if (a == "tanh") {
            want_tanh = true;
        } else if (a == "pow") {
            want_pow = true;
        } else if (a == "--list-wrong") {
            list_wrong = true;
        } else if (a == "--threads" && i + 1 < argc) {
            threads = std::max(1, atoi(argv[++i]));
        } else if (a == "--pow-samples" && i + 1 < argc) {
            pow_samples = strtoull(argv[++i], nullptr, 10);
        } else {
            fprintf(stderr, "usage: %s [exp] [tanh] [pow] [--threads N] [--pow-samples N] [--list-wrong]\n", argv[0]);
            return 2;
        }
    }
    if (!want_exp && !want_tanh && !want_pow) want_exp = want_tanh = want_pow = true;

    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    if (want_exp || want_tanh) ok &= exp_tanh_specials();
    if (want_exp) ok &= all_inputs(Fn::exp, "expf: all 2^32 inputs");
    if (want_tanh) ok &= all_inputs(Fn::tanh, "tanhf: all 2^32 inputs");
    if (want_pow) {
        ok &= pow_specials();
        ok &= pow_base(0.9f, "powf(0.9f, y): every float y in [1, 2^31]");
        ok &= pow_base(0.999f, "powf(0.999f, y): every float y in [1, 2^31]");
        ok &= pow_random(pow_samples);
    }
    printf("total wall time %.0f s: %s\n", seconds_since(t0), ok ? "every result faithful, special values right"
                                                                 : "FAILED");
    return ok ? 0 : 1;
}
