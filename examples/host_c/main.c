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
static const GruSequence sequence = {h[0], z[0], r[0], ht[0], y[0]};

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

/* Step t's loss: half the squared error; its gradient, the error. */
static float step_loss(void *context, int t, const float *out, float *d, float total) {
    (void)context;
    const float e = out[0] - target[t];
    d[0] = e;
    return total + 0.5f * e * e;
}

/* One pass of training through time from a zero state: the forward pass, the
 * loss of every step, back-propagation from the last step to the first; grad
 * gets the gradient. Returns the loss. */
static float train_pass(void) {
    memset(grad, 0, sizeof grad);
    memset(h[0], 0, sizeof h[0]);
    return gru_train_sequence(params, I, H, O, T, x[0], &sequence, step_loss, NULL, dy[0], grad, dh);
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
        const float loss = train_pass();
        if (epoch % LOG_EVERY == 0) printf("epoch %4d  loss %.6f\n", epoch, (double)loss);
        clip(grad, N, GRAD_LIMIT);
        adam_update(adam, params, grad);
    }
    printf("final loss %.6f after %d epochs\n", (double)train_pass(), EPOCHS);

    adam_free(adam);
    return 0;
}
