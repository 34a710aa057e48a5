#include "bench_other_shape.h"

#include <math.h>
#include <string.h>

#include "ai/adam_optim.h"
#include "ai/gru_nn.h"

namespace {
constexpr int I = OTHER_INPUTS, H = OTHER_HIDDEN, O = OTHER_OUTPUTS, T = OTHER_STEPS;
constexpr int N = gru_param_size(I, H, O);

float params[N], grad[N];
float x[T][I], target[T][O];
float h[T + 1][H], z[T][H], r[T][H], ht[T][H], y[T][O], dy[T][O], dh[H];
AdamOptimizer *optimizer = nullptr;
}  // namespace

void other_shape_set_up(void) {
    gru_rand_reset();
    gru_xavier_init(params, I, H, O);
    optimizer = adam_init(N, 1e-3f, 0.9f, 0.999f, 1e-8f);
    for (int t = 0; t < T; ++t) {
        x[t][0] = sinf(0.2f * static_cast<float>(t));
        x[t][1] = cosf(0.3f * static_cast<float>(t));
        target[t][0] = sinf(0.2f * static_cast<float>(t + 1));
    }
}

void other_shape_epoch(void) {
    memset(h[0], 0, sizeof h[0]);
    for (int t = 0; t < T; ++t) {
        memcpy(h[t + 1], h[t], sizeof h[t]);
        gru_forward(params, I, H, O, x[t], h[t + 1], y[t], z[t], r[t], ht[t]);
        dy[t][0] = y[t][0] - target[t][0];
    }
    memset(grad, 0, sizeof grad);
    memset(dh, 0, sizeof dh);
    for (int t = T - 1; t >= 0; --t)
        gru_backward(params, I, H, O, x[t], h[t], z[t], r[t], ht[t], dy[t], dh, grad, dh);
    adam_update(optimizer, params, grad);
}
