// The demo's sizes and one step's worth of data, for the benchmarks.
#pragma once

#include "ai/adam_optim.h"
#include "ai/gru_nn.h"

struct StepData {
    static constexpr int I = 1, H = 16, O = 1, N = gru_param_size(1, 16, 1);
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
