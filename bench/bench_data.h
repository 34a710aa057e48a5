// The demo's sizes and one step's worth of data, for the benchmarks: the
// shape from demo_model.h, the optimiser's settings from training_rules.h.
#pragma once

#include "ai/adam_optim.h"
#include "ai/gru_nn.h"
#include "demo_model.h"
#include "training_rules.h"

struct StepData {
    static constexpr int I = DEMO_INPUTS, H = DEMO_HIDDEN, O = DEMO_OUTPUTS, N = PARAM_COUNT;
    float p[N], g[N];
    float x[I] = {0.3f}, h_prev[H], h[H], y[O], z[H], r[H], ht[H], dly[O] = {0.05f}, dh[H];

    StepData() {
        gru_rand_reset();
        gru_xavier_init(p, I, H, O);
        for (int i = 0; i < H; ++i) h_prev[i] = h[i] = 0.1f * static_cast<float>(i % 5) - 0.2f;
        for (int k = 0; k < N; ++k) g[k] = 0.0f;
        for (float &v : dh) v = 0.01f;
        forward();
    }
    void forward() {
        for (int i = 0; i < H; ++i) h[i] = h_prev[i];
        gru_forward(p, I, H, O, x, h, y, z, r, ht);
    }
    void backward() { gru_backward(p, I, H, O, x, h_prev, z, r, ht, dly, dh, g, dh); }
};

// An optimiser for the demo's parameter vector, with the demo's settings.
inline AdamOptimizer *demo_optimizer() {
    return adam_init(PARAM_COUNT, LEARNING_RATE, ADAM_BETA1, ADAM_BETA2, ADAM_EPSILON);
}
