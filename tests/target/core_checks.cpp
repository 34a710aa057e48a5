// The numeric library on the board's own code generation: generator, weight
// initialisation, forward and backward steps, Adam.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "ai/adam_optim.h"
#include "ai/gru_nn.h"
#include "check.h"
#include "checks.h"
#include "reference/gru_reference.h"

namespace {

// ---- generator and initialisation ----

void rand_sequence() {
    gru_rand_reset();
    CHECK_INT(gru_rand(), 1481765933);
    CHECK_INT(gru_rand(), 1085377743);
    CHECK_INT(gru_rand(), 1270216262);
    // The 1000th and 10000th values: 64-bit state arithmetic all the way.
    for (int k = 4; k < 1000; ++k) gru_rand();
    CHECK_INT(gru_rand(), 760913949);
    for (int k = 1001; k < 10000; ++k) gru_rand();
    CHECK_INT(gru_rand(), 335536706);
    // Reset starts the sequence over.
    gru_rand_reset();
    CHECK_INT(gru_rand(), 1481765933);
}

void xavier_init_values() {
    constexpr int P = gru_param_size(1, 16, 1);
    static float p[P];
    memset(p, 0x7f, sizeof p);
    gru_rand_reset();
    gru_xavier_init(p, 1, 16, 1);
    CHECK_NEAR(p[0], 0.38000202, 1e-7);
    CHECK_NEAR(p[1], 0.010836840, 1e-8);
    CHECK_NEAR(p[2], 0.18298113, 1e-7);
    CHECK_BITS(p[880], 0.0f);  // b_y cleared

    // Every element from its own draw: (draw * 2^-31 - 1/2) * 2 sqrt(1/I), I = 1.
    uint64_t state = 1;
    for (int k = 0; k < P - 1; ++k) {
        state = state * 6364136223846793005ULL + 1;
        const int draw = static_cast<int>((state >> 32) & 0x7FFFFFFF);
        const float want = (static_cast<float>(draw) * 0x1p-31f - 0.5f) * 2.0f;
        if (!CHECK_BITS(p[k], want)) break;
    }
}

// ---- forward ----

void forward_zero_params() {
    constexpr int P = gru_param_size(1, 16, 1);
    static float p[P];
    memset(p, 0, sizeof p);
    const float x[1] = {0.7f};
    float h[16], h_in[16], y[1] = {123.0f}, z[16], r[16], ht[16];
    for (int i = 0; i < 16; ++i) h_in[i] = h[i] = static_cast<float>(i - 8) * 0.37f;
    gru_forward(p, 1, 16, 1, x, h, y, z, r, ht);
    for (int i = 0; i < 16; ++i) {
        const bool ok = CHECK_BITS(z[i], 0.5f) && CHECK_BITS(r[i], 0.5f) &&
                        CHECK_BITS(ht[i], 0.0f) && CHECK_BITS(h[i], h_in[i] * 0.5f);
        if (!ok) break;
    }
    CHECK_BITS(y[0], 0.0f);
}

void forward_without_hidden_units() {
    // H = 0: the vector is b_y alone and y = b_y.
    static_assert(gru_param_size(3, 0, 2) == 2);
    const float p[2] = {1.5f, -2.25f};
    const float x[3] = {0.1f, 0.2f, 0.3f};
    float h[1] = {9.0f}, y[2] = {0.0f, 0.0f}, z[1], r[1], ht[1];
    gru_forward(p, 3, 0, 2, x, h, y, z, r, ht);
    CHECK_BITS(y[0], 1.5f);
    CHECK_BITS(y[1], -2.25f);
    CHECK_BITS(h[0], 9.0f);  // no state to touch
}

// A small network (I = 2, H = 3, O = 2) with fixed inputs, shared by the
// forward reference and the gradient checks.
constexpr int I = 2, H = 3, O = 2;
constexpr int P = gru_param_size(I, H, O);
const float X[I] = {0.5f, -0.8f};
const float H_PREV[H] = {0.3f, -0.2f, 0.6f};
const float DLY[O] = {0.7f, -1.1f};
const float DH_NEXT[H] = {0.4f, 0.25f, -0.5f};

void small_params(float *p) {
    gru_rand_reset();
    gru_xavier_init(p, I, H, O);
    p[P - 2] = 0.15f;  // non-zero b_y
    p[P - 1] = -0.05f;
}

// The reference cell's step in double from the float parameters, input and state.
void reference_forward(const float *p, const float *x, const float *h, double *h_new, double *y) {
    double pd[P], xd[I], hd[H], z[H], r[H], ht[H];
    for (int k = 0; k < P; ++k) pd[k] = p[k];
    for (int c = 0; c < I; ++c) xd[c] = x[c];
    for (int c = 0; c < H; ++c) hd[c] = h[c];
    gru_reference_step(pd, I, H, O, xd, hd, z, r, ht, h_new, y);
}

void forward_matches_equations() {
    float p[P];
    small_params(p);
    float h[H], y[O], z[H], r[H], ht[H];
    memcpy(h, H_PREV, sizeof h);
    gru_forward(p, I, H, O, X, h, y, z, r, ht);
    double h_want[H], y_want[O];
    reference_forward(p, X, H_PREV, h_want, y_want);
    for (int i = 0; i < H; ++i) CHECK_NEAR(h[i], h_want[i], 1e-6);
    for (int o = 0; o < O; ++o) CHECK_NEAR(y[o], y_want[o], 1e-6);
}

void infer_matches_forward() {
    // The demo's shape (the firmware's named shape, its compiled path) and the
    // small network (run-time sizes), over a few steps each.
    constexpr int DH = 16, DP = gru_param_size(1, DH, 1);
    static float demo[DP];
    gru_rand_reset();
    gru_xavier_init(demo, 1, DH, 1);
    float small[P];
    small_params(small);
    struct Net {
        const float *p;
        int I, H, O;
    };
    const Net nets[] = {{demo, 1, DH, 1}, {small, I, H, O}};
    for (const Net &net : nets) {
        float h[DH] = {}, h_infer[DH] = {}, y[2], y_infer[2], z[DH], r[DH], ht[DH];
        for (int t = 0; t < 6; ++t) {
            const float x[2] = {0.3f * static_cast<float>(t) - 0.7f, 0.5f};
            gru_forward(net.p, net.I, net.H, net.O, x, h, y, z, r, ht);
            gru_infer(net.p, net.I, net.H, net.O, x, h_infer, y_infer);
            bool same = true;
            for (int i = 0; i < net.H && same; ++i) same = CHECK_BITS(h_infer[i], h[i]);
            for (int o = 0; o < net.O && same; ++o) same = CHECK_BITS(y_infer[o], y[o]);
            if (!same) {
                printf("  H=%d, step %d\n", net.H, t);
                break;
            }
        }
    }
}

// ---- backward ----

// L = sum dly . y + sum dh_next . h', one forward step from h_prev.
double step_loss(const float *p, const float *h_prev) {
    float h[H], y[O], z[H], r[H], ht[H];
    memcpy(h, h_prev, sizeof h);
    gru_forward(p, I, H, O, X, h, y, z, r, ht);
    double loss = 0.0;
    for (int o = 0; o < O; ++o) loss += double{DLY[o]} * y[o];
    for (int i = 0; i < H; ++i) loss += double{DH_NEXT[i]} * h[i];
    return loss;
}

// The step's gradient from gru_backward, added onto g.
void backward_step(const float *p, float *g, float *dh_prev) {
    float h[H], y[O], z[H], r[H], ht[H];
    memcpy(h, H_PREV, sizeof h);
    gru_forward(p, I, H, O, X, h, y, z, r, ht);
    gru_backward(p, I, H, O, X, H_PREV, z, r, ht, DLY, DH_NEXT, g, dh_prev);
}

// Central differences in float with a step of 1e-2: truncation and rounding
// stay below 1e-5, far below a missing or wrong term.
constexpr float STEP = 1e-2f;
constexpr double TOLERANCE = 5e-5;

void backward_matches_finite_differences() {
    float p[P], g[P] = {}, dh_prev[H];
    small_params(p);
    backward_step(p, g, dh_prev);

    for (int k = 0; k < P; ++k) {
        float plus[P], minus[P];
        memcpy(plus, p, sizeof p);
        memcpy(minus, p, sizeof p);
        plus[k] += STEP;
        minus[k] -= STEP;
        const double want =
            (step_loss(plus, H_PREV) - step_loss(minus, H_PREV)) / (double{plus[k]} - minus[k]);
        if (!CHECK_NEAR(g[k], want, TOLERANCE)) {
            printf("  at parameter %d\n", k);
            break;
        }
    }
    for (int i = 0; i < H; ++i) {
        float plus[H], minus[H];
        memcpy(plus, H_PREV, sizeof plus);
        memcpy(minus, H_PREV, sizeof minus);
        plus[i] += STEP;
        minus[i] -= STEP;
        const double want = (step_loss(p, plus) - step_loss(p, minus)) / (double{plus[i]} - minus[i]);
        if (!CHECK_NEAR(dh_prev[i], want, TOLERANCE)) printf("  at hidden unit %d\n", i);
    }
}

void backward_adds_to_gradient() {
    float p[P], g_zero[P] = {}, g_one[P], dh_prev[H];
    small_params(p);
    for (float &v : g_one) v = 1.0f;
    backward_step(p, g_zero, dh_prev);
    backward_step(p, g_one, dh_prev);
    for (int k = 0; k < P; ++k)
        if (!CHECK_NEAR(g_one[k], 1.0 + g_zero[k], 1e-6)) break;
}

void backward_in_place_state_gradient() {
    // dh_prev written over dh_next gives the same bits as two arrays.
    float p[P], g_apart[P] = {}, g_shared[P] = {}, dh_apart[H], dh_shared[H];
    small_params(p);
    float h[H], y[O], z[H], r[H], ht[H];
    memcpy(h, H_PREV, sizeof h);
    gru_forward(p, I, H, O, X, h, y, z, r, ht);
    gru_backward(p, I, H, O, X, H_PREV, z, r, ht, DLY, DH_NEXT, g_apart, dh_apart);
    memcpy(dh_shared, DH_NEXT, sizeof dh_shared);
    gru_backward(p, I, H, O, X, H_PREV, z, r, ht, DLY, dh_shared, g_shared, dh_shared);
    for (int i = 0; i < H; ++i)
        if (!CHECK_BITS(dh_shared[i], dh_apart[i])) break;
    for (int k = 0; k < P; ++k)
        if (!CHECK_BITS(g_shared[k], g_apart[k])) break;
}

// ---- Adam ----

void adam_starts_at_zero() {
    AdamOptimizer *opt = adam_init(3, 1e-4f, 0.9f, 0.999f, 1e-8f);
    CHECK_INT(opt->t, 0);
    CHECK_INT(opt->param_size, 3);
    for (int i = 0; i < 3; ++i) CHECK(opt->m[i] == 0.0f && opt->v[i] == 0.0f);
    adam_free(opt);
}

void adam_first_update() {
    AdamOptimizer *opt = adam_init(3, 1e-4f, 0.9f, 0.999f, 1e-8f);
    float params[3] = {0.25f, 1.0f, -1.0f};
    float grads[3] = {0.0f, 0.5f, -2.0f};
    adam_update(opt, params, grads);
    CHECK_INT(opt->t, 1);
    CHECK_BITS(params[0], 0.25f);  // no gradient, no step
    // The first step is alpha * sign(g), whatever the gradient's size.
    CHECK_NEAR(params[1], 0.9999, 2e-7);
    CHECK_NEAR(params[2], -0.9999, 2e-7);
    // m = (1 - beta1) g, v = (1 - beta2) g^2, with the float constants.
    CHECK_NEAR(opt->m[2], -2.0 * (1.0 - double{0.9f}), 1e-8);
    CHECK_NEAR(opt->v[2], 4.0 * (1.0 - double{0.999f}), 1e-10);
    adam_free(opt);
}

void adam_empty_vector() {
    AdamOptimizer *opt = adam_init(0, 1e-4f, 0.9f, 0.999f, 1e-8f);
    float untouched[1] = {42.0f};
    adam_update(opt, untouched, untouched);
    adam_update(opt, untouched, untouched);
    CHECK_INT(opt->t, 2);
    CHECK_BITS(untouched[0], 42.0f);
    adam_free(opt);
}

}  // namespace

const check::Case core_cases[] = {
    {"gru_rand sequence", rand_sequence},
    {"gru_xavier_init values", xavier_init_values},
    {"gru_forward with zero parameters", forward_zero_params},
    {"gru_forward without hidden units", forward_without_hidden_units},
    {"gru_forward against the equations", forward_matches_equations},
    {"gru_infer same bits as gru_forward", infer_matches_forward},
    {"gru_backward against finite differences", backward_matches_finite_differences},
    {"gru_backward adds onto the gradient", backward_adds_to_gradient},
    {"gru_backward with dh_prev over dh_next", backward_in_place_state_gradient},
    {"adam_init starts at zero", adam_starts_at_zero},
    {"adam_update first step", adam_first_update},
    {"adam_update on an empty vector", adam_empty_vector},
};
const int core_case_count = sizeof core_cases / sizeof core_cases[0];
