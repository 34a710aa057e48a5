/* larkspur's library from C: a GRU with 2 inputs, 8 hidden units and 1 output
 * learns to predict the next sample of a sine from the sine and the cosine of
 * now. Each epoch runs the whole series forward, back-propagates through every
 * step, clips the gradient and takes one Adam step. */
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ai/adam_optim.h"
#include "ai/gru_nn.h"

enum {
    I = 2,                          /* inputs per step: sin and cos of the phase */
    H = 8,                          /* hidden units */
    O = 1,                          /* outputs per step: the next sine sample */
    T = 32,                         /* steps per sequence */
    N = GRU_PARAM_SIZE(I, H, O),    /* floats in the parameter vector */
    EPOCHS = 1000,
    LOG_EVERY = 100,
};
static const float PHASE_STEP = 0.25f;  /* radians per step */
static const float LEARNING_RATE = 0.01f;
static const float GRAD_LIMIT = 1.0f;   /* each gradient entry is clipped to +-1 */

static float x[T][I], target[T];  /* the series: input and wanted output of each step */
static float params[N], grad[N];
/* What the forward pass keeps for the backward pass: the state entering each
 * step (row T: after the last), the gates, the candidate and the output. */
static float h[T + 1][H], z[T][H], r[T][H], ht[T][H], y[T][O];
static float dy[T][O];  /* d(loss)/dy of each step */
static float dh[H];     /* d(loss)/dh, carried back through time */

/* The library stops through this on misuse (a bad shape, no heap left): it
 * must not return. Firmware SDKs usually have one; a host program writes its own. */
_Noreturn void panic(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    fputs("panic: ", stderr);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fputc('\n', stderr);
    exit(EXIT_FAILURE);
}

static void make_series(void) {
    for (int t = 0; t < T; ++t) {
        const float phase = PHASE_STEP * (float)t;
        x[t][0] = sinf(phase);
        x[t][1] = cosf(phase);
        target[t] = sinf(phase + PHASE_STEP);
    }
}

/* Runs the series from a zero state; returns the loss, the sum over the steps
 * of half the squared error. */
static float forward(void) {
    float loss = 0.0f;
    memset(h[0], 0, sizeof h[0]);
    for (int t = 0; t < T; ++t) {
        memcpy(h[t + 1], h[t], sizeof h[t]);  /* gru_forward updates the state in place */
        gru_forward(params, I, H, O, x[t], h[t + 1], y[t], z[t], r[t], ht[t]);
        const float e = y[t][0] - target[t];
        dy[t][0] = e;
        loss += 0.5f * e * e;
    }
    return loss;
}

/* Back-propagation through time, last step first; grad gets the sum over steps. */
static void backward(void) {
    memset(grad, 0, sizeof grad);
    memset(dh, 0, sizeof dh);
    for (int t = T - 1; t >= 0; --t)
        gru_backward(params, I, H, O, x[t], h[t], z[t], r[t], ht[t], dy[t], dh, grad, dh);
}

/* Entries beyond +-limit become +-limit; a NaN stays NaN, and shows in the loss. */
static void clip(float *g, int n, float limit) {
    for (int i = 0; i < n; ++i) {
        if (g[i] > limit) g[i] = limit;
        if (g[i] < -limit) g[i] = -limit;
    }
}

int main(void) {
    make_series();
    gru_xavier_init(params, I, H, O);
    AdamOptimizer *adam = adam_init(N, LEARNING_RATE, 0.9f, 0.999f, 1e-8f);

    for (int epoch = 0; epoch < EPOCHS; ++epoch) {
        const float loss = forward();
        if (epoch % LOG_EVERY == 0) printf("epoch %4d  loss %.6f\n", epoch, (double)loss);
        backward();
        clip(grad, N, GRAD_LIMIT);
        adam_update(adam, params, grad);
    }
    printf("final loss %.6f after %d epochs\n", (double)forward(), EPOCHS);

    adam_free(adam);
    return 0;
}
