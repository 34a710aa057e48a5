/* larkspur's library on a Raspberry Pi Pico 2: a GRU with 1 input, 12 hidden
 * units and 2 outputs learns, on the board, to predict the next two samples of
 * a triangle wave from the current one. Each epoch runs the whole series
 * forward, back-propagates through every step, clips the gradient and takes
 * one Adam step; the loss goes to the USB serial console. */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ai/adam_optim.h"
#include "ai/gru_nn.h"
#include "gru_shapes.h"
#include "pico/stdio_usb.h"
#include "pico/stdlib.h"

enum {
    I = MODEL_INPUTS,
    H = MODEL_HIDDEN,
    O = MODEL_OUTPUTS,
    T = 32,                        /* steps per sequence: two periods of the wave */
    PERIOD = 16,                   /* samples per period */
    N = GRU_PARAM_SIZE(I, H, O),   /* floats in the parameter vector */
    EPOCHS = 1500,
    LOG_EVERY = 100,
};
static const float LEARNING_RATE = 0.01f;
static const float GRAD_LIMIT = 1.0f;  /* each gradient entry is clipped to +-1 */

static float x[T][I], target[T][O];  /* the series: input and wanted outputs of each step */
static float params[N], grad[N];
/* What the forward pass keeps for the backward pass: the state entering each
 * step (row T: after the last), the gates, the candidate and the output. */
static float h[T + 1][H], z[T][H], r[T][H], ht[T][H], y[T][O];
static float dy[T][O];  /* d(loss)/dy of each step */
static float dh[H];     /* d(loss)/dh, carried back through time */
static const GruSequence sequence = {h[0], z[0], r[0], ht[0], y[0]};

/* Sample k of a triangle wave from -1 up to +1 and back down, PERIOD samples long. */
static float triangle(int k) {
    const int phase = k % PERIOD;
    const int rise = phase < PERIOD / 2 ? phase : PERIOD - phase;  /* 0 .. PERIOD/2 */
    return (float)rise * (4.0f / PERIOD) - 1.0f;
}

static void make_series(void) {
    for (int t = 0; t < T; ++t) {
        x[t][0] = triangle(t);
        for (int o = 0; o < O; ++o) target[t][o] = triangle(t + 1 + o);
    }
}

/* Step t's loss: half the squared error of each output; its gradient, the error. */
static float step_loss(void *context, int t, const float *out, float *d, float total) {
    (void)context;
    for (int o = 0; o < O; ++o) {
        const float e = out[o] - target[t][o];
        d[o] = e;
        total += 0.5f * e * e;
    }
    return total;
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
    stdio_init_all();
    while (!stdio_usb_connected()) sleep_ms(100);  /* until a terminal opens the port */
    printf("GRU (%d, %d, %d) learning a triangle wave\n", I, H, O);

    make_series();
    gru_xavier_init(params, I, H, O);
    /* From the heap; the SDK's malloc panics when it runs out. */
    AdamOptimizer *adam = adam_init(N, LEARNING_RATE, 0.9f, 0.999f, 1e-8f);

    const uint64_t start = time_us_64();
    for (int epoch = 0; epoch < EPOCHS; ++epoch) {
        const float loss = train_pass();
        if (epoch % LOG_EVERY == 0) printf("epoch %4d  loss %.6f\n", epoch, (double)loss);
        clip(grad, N, GRAD_LIMIT);
        adam_update(adam, params, grad);
    }
    const uint32_t elapsed_ms = (uint32_t)((time_us_64() - start) / 1000);
    printf("final loss %.6f after %d epochs (%lu ms)\n", (double)train_pass(), EPOCHS,
           (unsigned long)elapsed_ms);

    adam_free(adam);
    while (true) sleep_ms(1000);
}
