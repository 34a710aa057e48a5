#include "training.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "ai/gru_nn.h"
#include "training_rules.h"

static_assert(gru_param_size(1, 16, 1) == 881);

namespace {

// The network is called with I = 1 input, H = 16 hidden units, O = 1 output.
float series[25];      // sample k = sin(0.2 k)
float params[881];     // parameter vector
float grad[881];       // gradient vector, same layout
float h_seq[25][16];   // row s: hidden state entering step s; row 24: after the last
float z_seq[24][16];   // update gate of step s
float r_seq[24][16];   // reset gate of step s
float ht_seq[24][16];  // candidate state of step s
float x_seq[24][1];    // input of step s
float y_seq[24][1];    // prediction of step s
float err_seq[24][1];  // prediction minus target of step s
float dh_next[16];     // hidden-state gradient carried back through time

// Forward over the series: step s predicts series[s + 1] from series[s].
// Returns the loss, the sum of half the squared errors.
float forward_pass(void) {
    float total_loss = 0.0f;
    memset(h_seq[0], 0, sizeof h_seq[0]);
    for (int s = 0; s < 24; ++s) {
        x_seq[s][0] = series[s];
        memcpy(h_seq[s + 1], h_seq[s], sizeof h_seq[s]);
        gru_forward(params, 1, 16, 1, x_seq[s], h_seq[s + 1], y_seq[s], z_seq[s], r_seq[s],
                    ht_seq[s]);
        const float e = y_seq[s][0] - series[s + 1];
        err_seq[s][0] = e;
        total_loss = add_half_square(total_loss, e);
    }
    return total_loss;
}

// Back-propagation through all 24 steps, last to first; grad gets their sum.
void backward_pass(void) {
    memset(dh_next, 0, sizeof dh_next);
    for (int s = 23; s >= 0; --s) {
        gru_backward(params, 1, 16, 1, x_seq[s], h_seq[s], z_seq[s], r_seq[s], ht_seq[s],
                     err_seq[s], dh_next, grad, dh_next);
    }
}

}  // namespace

void make_series(void) {
    for (int k = 0; k < 25; ++k) series[k] = sinf(static_cast<float>(k) * 0.2f);
}

AdamOptimizer *set_up_model(void) {
    gru_xavier_init(params, 1, 16, 1);
    return adam_init(881, 0.0001f, 0.9f, 0.999f, 1e-8f);
}

float train_epoch(AdamOptimizer *opt, int epoch) {
    memset(grad, 0, sizeof grad);
    const float total_loss = forward_pass();
    backward_pass();
    clip_gradient(grad, 881);
    if (halves_learning_rate(epoch)) opt->alpha = opt->alpha * 0.5f;
    adam_update(opt, params, grad);
    return total_loss;
}

void train(AdamOptimizer *opt) {
    for (int epoch = 0; epoch < MAX_EPOCHS; ++epoch) {
        const float total_loss = train_epoch(opt, epoch);
        if (logs_epoch(epoch, total_loss))
            printf("Epoch %5d  loss=%.6f\n", epoch, static_cast<double>(total_loss));
        if (converged(total_loss)) break;
    }
}

// The trained network over the series once more, from a zero state. Row 0 of
// h_seq is the running state; row 0 of the caches takes the step's gates.
void report(void) {
    puts("\nTest:");
    memset(h_seq[0], 0, sizeof h_seq[0]);
    for (int t = 0; t < 24; ++t) {
        float x[1] = {series[t]};
        float y[1];
        gru_forward(params, 1, 16, 1, x, h_seq[0], y, z_seq[0], r_seq[0], ht_seq[0]);
        printf("t=%2d  x=%+.3f  true=%+.3f  pred=%+.3f\n", t, static_cast<double>(series[t]),
               static_cast<double>(series[t + 1]), static_cast<double>(y[0]));
    }
}
