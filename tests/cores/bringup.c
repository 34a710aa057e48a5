/* The bring-up program of the emulated cores: float results that IEEE 754
 * single precision defines to the last bit, and the library's network and
 * optimiser on fixed weights, printed as the bits of each float (newlib's and
 * glibc's printf need not agree on decimal digits; the bits must).
 *
 * Every core and the host print the same lines, byte for byte
 * (tests/cores/CMakeLists.txt). What a wrong core would get wrong:
 *   sums in index order        a reordered or vectorised sum
 *   fused multiply-adds        a*b+c contracted where it is written apart,
 *                              or fmaf rounded twice (a library call)
 *   divisions, square roots    a reciprocal estimate, a library sqrtf
 *   subnormals                 flushing to zero (a vector unit, FPSCR.FZ)
 *   conversions                the rounding of int to float, float to int
 *   the network and Adam       any of these inside the library, and its own
 *                              expf, tanhf and powf
 * The compute functions are named bringup_*, so that tests/cores/check_code.py
 * can find them in the image. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ai/adam_optim.h"
#include "ai/gru_nn.h"

#define NOINLINE __attribute__((noinline))

/* The library's panic: a misuse is a failed run. */
void panic(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    printf("panic: ");
    vprintf(fmt, args);
    printf("\n");
    va_end(args);
    exit(1);
}

static uint32_t bits_of(float x) {
    uint32_t u;
    memcpy(&u, &x, sizeof u);
    return u;
}

static float float_of(uint32_t u) {
    float x;
    memcpy(&x, &u, sizeof x);
    return x;
}

static void show(const char *name, float x) { printf("%-36s %08lx\n", name, (unsigned long)bits_of(x)); }

/* FNV-1a over the bits of n floats: one line stands for a whole vector. */
static uint32_t digest(const float *v, int n) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < n; ++i) {
        const uint32_t u = bits_of(v[i]);
        for (int k = 0; k < 32; k += 8) h = (h ^ ((u >> k) & 0xFFu)) * 16777619u;
    }
    return h;
}

static void show_digest(const char *name, const float *v, int n) {
    printf("%-36s %08lx (%d floats)\n", name, (unsigned long)digest(v, n), n);
}

/* Inputs from a 32-bit xorshift: every target draws the same integers and
 * builds the same floats from their bits. */
static uint32_t state = 2463534242u;
static uint32_t next_u32(void) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

/* Sign, mantissa and a biased exponent field from lo to hi, all drawn: a
 * field of 0 is a subnormal, 127 the binade of 1. */
static float draw_field(uint32_t lo, uint32_t hi, int sign) {
    const uint32_t u = next_u32();
    const uint32_t field = lo + (u >> 8) % (hi - lo + 1u);
    const uint32_t negative = sign ? (u & 1u) << 31 : 0u;
    return float_of(negative | field << 23 | (next_u32() & 0x7FFFFFu));
}

/* A normal float from [2^lo, 2^(hi+1)), -126 <= lo <= hi <= 127. */
static float draw(int lo, int hi, int sign) { return draw_field((uint32_t)(127 + lo), (uint32_t)(127 + hi), sign); }

#define N 1000
static float a[N], b[N], c[N], out[N];

NOINLINE float bringup_sum(const float *v, int n) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i) s += v[i];
    return s;
}

NOINLINE float bringup_dot_fma(const float *x, const float *y, int n) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i) s = __builtin_fmaf(x[i], y[i], s);
    return s;
}

/* Written apart: one rounding after the product, one after the sum. */
NOINLINE float bringup_dot_apart(const float *x, const float *y, int n) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i) s = x[i] * y[i] + s;
    return s;
}

NOINLINE void bringup_fma(const float *x, const float *y, const float *z, float *r, int n) {
    for (int i = 0; i < n; ++i) r[i] = __builtin_fmaf(x[i], y[i], z[i]);
}

NOINLINE void bringup_div(const float *x, const float *y, float *r, int n) {
    for (int i = 0; i < n; ++i) r[i] = x[i] / y[i];
}

NOINLINE void bringup_sqrt(const float *x, float *r, int n) {
    for (int i = 0; i < n; ++i) r[i] = __builtin_sqrtf(x[i]);
}

NOINLINE void bringup_mul_add(const float *x, const float *y, float *r, int n) {
    for (int i = 0; i < n; ++i) r[i] = x[i] * y[i] + x[i];
}

static void arithmetic(void) {
    for (int i = 0; i < N; ++i) {
        a[i] = draw(-12, 12, 1);
        b[i] = draw(-12, 12, 1);
        c[i] = draw(-24, 0, 1);
    }
    show("sum of 10, index order", bringup_sum(a, 10));
    show("sum of 100, index order", bringup_sum(a, 100));
    show("sum of 1000, index order", bringup_sum(a, N));
    show("dot 1000, fused", bringup_dot_fma(a, b, N));
    show("dot 1000, product then sum", bringup_dot_apart(a, b, N));

    /* (1 + 2^-12)^2 - (1 + 2^-11) = 2^-24 exactly: fused it is that; apart,
     * the product rounds to 1 + 2^-11 first (a tie, to even) and it is 0. */
    volatile float up = 1.0f + 0x1p-12f, square = 1.0f + 0x1p-11f, one = 1.0f;
    show("fmaf(1+2^-12, 1+2^-12, -(1+2^-11))", __builtin_fmaf(up, up, -square));
    show("(1+2^-12)*(1+2^-12) - (1+2^-11)", up * up - square);

    bringup_fma(a, b, c, out, N);
    show_digest("fmaf of 1000", out, N);
    bringup_mul_add(a, b, out, N);
    show_digest("a*b + a of 1000", out, N);
    bringup_div(a, b, out, N);
    show_digest("a/b of 1000", out, N);
    volatile float two = 2.0f, three = 3.0f, ten = 10.0f;
    show("1/3", one / three);
    show("2/3", two / three);
    show("1/10", one / ten);
    for (int i = 0; i < N; ++i) c[i] = draw(-40, 40, 0);
    bringup_sqrt(c, out, N);
    show_digest("sqrtf of 1000", out, N);
    show("sqrtf(2)", __builtin_sqrtf(two));
    show("sqrtf(3)", __builtin_sqrtf(three));
}

static void subnormals(void) {
    volatile float least = 0x1p-149f, small = 0x1.8p-127f, normal_min = 0x1p-126f, half = 0.5f, third = 1.0f / 3.0f;
    show("2^-149 + 2^-149", least + least);
    show("1.5*2^-127 * 0.5", small * half);
    show("2^-126 / 3", normal_min / 3.0f);
    show("2^-126 - 1.5*2^-127", normal_min - small);
    show("fmaf(2^-126, 1/3, 2^-149)", __builtin_fmaf(normal_min, third, least));
    show("sqrtf(2^-149)", __builtin_sqrtf(least));
    for (int i = 0; i < N; ++i) {
        a[i] = draw_field(0, 4, 1); /* subnormals and the least normals */
        b[i] = draw(-3, 3, 1);
    }
    show("sum of 1000 tiny", bringup_sum(a, N));
    bringup_mul_add(a, b, out, N);
    show_digest("tiny*b + tiny of 1000", out, N);
}

static void conversions(void) {
    volatile int32_t big = 16777217, bigger = 2147483647, negative = -33554435;
    volatile float f = 12345.678f, g = -0.99999994f;
    show("(float)16777217", (float)big);
    show("(float)2147483647", (float)bigger);
    show("(float)-33554435", (float)negative);
    printf("%-36s %ld %ld\n", "(int)12345.678f, (int)-0.99999994f", (long)(int32_t)f, (long)(int32_t)g);
}

/* ---- the library ---- */

enum { I1 = 2, H1 = 16, O1 = 1, I2 = 1, H2 = 5, O2 = 2, T = 12 };
#define P1 GRU_PARAM_SIZE(I1, H1, O1)
#define P2 GRU_PARAM_SIZE(I2, H2, O2)

static float p1[P1], g1[P1], p2[P2];
static float xs[T * I1], targets[T];
static float seq_store[GRU_SEQUENCE_FLOATS(T, H1, O1)];

struct Targets {
    const float *next;
};

/* Half the squared error of the step's one output. */
static float half_square(void *context, int t, const float *y, float *dy, float total) {
    const struct Targets *targets_of = (const struct Targets *)context;
    const float e = y[0] - targets_of->next[t];
    dy[0] = e;
    return __builtin_fmaf(e * e, 0.5f, total);
}

static void network(void) {
    char name[40];
    /* Inputs in [-1, 1]: a drawn walk, no sinf (the C libraries' differ). */
    for (int i = 0; i < T * I1; ++i) xs[i] = draw(-6, -1, 1);
    for (int t = 0; t < T; ++t) targets[t] = draw(-4, -1, 1);

    gru_rand_seed(20240601u);
    gru_fanin_init(p1, I1, H1, O1);
    show_digest("fan-in init 2-16-1", p1, P1);

    float h[H1] = {0}, h_infer[H1] = {0}, y[O1], y_infer[O1], z[H1], r[H1], ht[H1];
    int same = 1;
    for (int t = 0; t < T; ++t) {
        gru_forward(p1, I1, H1, O1, &xs[t * I1], h, y, z, r, ht);
        gru_infer(p1, I1, H1, O1, &xs[t * I1], h_infer, y_infer);
        same = same && bits_of(y[0]) == bits_of(y_infer[0]) && memcmp(h, h_infer, sizeof h) == 0;
        snprintf(name, sizeof name, "gru_forward 2-16-1 y[%d]", t);
        show(name, y[0]);
    }
    show_digest("gru_forward 2-16-1 h after 12", h, H1);
    show_digest("gru_forward 2-16-1 z, step 12", z, H1);
    printf("%-36s %s\n", "gru_infer as gru_forward", same ? "same bits" : "DIFFERENT");

    /* A shape with no fast path of its own, and two outputs. */
    gru_rand_seed(7u);
    gru_xavier_init(p2, I2, H2, O2);
    float h2[H2] = {0}, y2[O2];
    for (int t = 0; t < T; ++t) gru_infer(p2, I2, H2, O2, &xs[t], h2, y2);
    show_digest("gru_infer 1-5-2 h after 12", h2, H2);
    show("gru_infer 1-5-2 y[0]", y2[0]);
    show("gru_infer 1-5-2 y[1]", y2[1]);

    /* One pass of training through the 12 steps, then Adam. */
    GruSequence seq = {seq_store, seq_store + (T + 1) * H1, seq_store + (T + 1) * H1 + T * H1,
                       seq_store + (T + 1) * H1 + 2 * T * H1, seq_store + (T + 1) * H1 + 3 * T * H1};
    memset(seq_store, 0, sizeof seq_store);
    memset(g1, 0, sizeof g1);
    float dy[T * O1], dh[H1];
    struct Targets targets_of = {targets};
    const float loss = gru_train_sequence(p1, I1, H1, O1, T, xs, &seq, half_square, &targets_of, dy, g1, dh);
    show("gru_train_sequence loss", loss);
    show_digest("gradient", g1, P1);
    show_digest("gradient at the starting state", dh, H1);

    AdamOptimizer *adam = adam_init(P1, 0.01f, 0.9f, 0.999f, 1e-8f);
    for (int step = 0; step < 3; ++step) adam_update(adam, p1, g1);
    show_digest("parameters after 3 Adam steps", p1, P1);
    show_digest("first moments", adam->m, P1);
    show_digest("second moments", adam->v, P1);
    show("parameter 0 after Adam", p1[0]);
    show("last parameter after Adam", p1[P1 - 1]);
    adam_free(adam);
}

int main(void) {
    printf("larkspur bring-up: float bits, then the library on fixed weights\n");
    arithmetic();
    subnormals();
    conversions();
    network();
    printf("end\n");
    return 0;
}
