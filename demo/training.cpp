#include "training.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "ai/gru_nn.h"
#include "demo_model.h"
#include "training_rules.h"

namespace {

float series[SERIES_LENGTH];          // sample k = sin(0.2 k)
float params[PARAM_COUNT];            // parameter vector
float grad[PARAM_COUNT];              // gradient vector, same layout
float h_seq[STEPS + 1][DEMO_HIDDEN];  // row s: hidden state entering step s; last row: after the last
float z_seq[STEPS][DEMO_HIDDEN];      // update gate of step s
float r_seq[STEPS][DEMO_HIDDEN];      // reset gate of step s
float ht_seq[STEPS][DEMO_HIDDEN];     // candidate state of step s
float x_seq[STEPS][DEMO_INPUTS];      // input of step s
float y_seq[STEPS][DEMO_OUTPUTS];     // prediction of step s
float err_seq[STEPS][DEMO_OUTPUTS];   // prediction minus target of step s
float dh_next[DEMO_HIDDEN];           // hidden-state gradient carried back through time

// What the forward pass keeps for the backward pass, in the buffers above.
const GruSequence sequence = {h_seq[0], z_seq[0], r_seq[0], ht_seq[0], y_seq[0]};

// Step s predicts series[s + 1]: the error is d(loss)/dy, the loss the sum of
// half the squared errors.
float step_loss(void * /*context*/, int s, const float *y, float *dy, float total_loss) {
    const float e = y[0] - series[s + 1];
    dy[0] = e;
    return add_half_square(total_loss, e);
}

}  // namespace

void make_series(void) {
    for (int k = 0; k < SERIES_LENGTH; ++k) series[k] = sinf(static_cast<float>(k) * 0.2f);
}

AdamOptimizer *set_up_model(void) {
    gru_xavier_init(params, DEMO_INPUTS, DEMO_HIDDEN, DEMO_OUTPUTS);
    return adam_init(PARAM_COUNT, LEARNING_RATE, ADAM_BETA1, ADAM_BETA2, ADAM_EPSILON);
}

float train_epoch(AdamOptimizer *opt, int epoch) {
    memset(grad, 0, sizeof grad);
    memset(h_seq[0], 0, sizeof h_seq[0]);
    for (int s = 0; s < STEPS; ++s) x_seq[s][0] = series[s];
    const float total_loss = gru_train_sequence(params, DEMO_INPUTS, DEMO_HIDDEN, DEMO_OUTPUTS, STEPS, x_seq[0],
                                                &sequence, step_loss, nullptr, err_seq[0], grad, dh_next);
    clip_gradient(grad, PARAM_COUNT);
    if (halves_learning_rate(epoch)) opt->alpha = halved(opt->alpha);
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
    for (int t = 0; t < STEPS; ++t) {
        float x[DEMO_INPUTS] = {series[t]};
        float y[DEMO_OUTPUTS];
        gru_forward(params, DEMO_INPUTS, DEMO_HIDDEN, DEMO_OUTPUTS, x, h_seq[0], y, z_seq[0],
                    r_seq[0], ht_seq[0]);
        printf("t=%2d  x=%+.3f  true=%+.3f  pred=%+.3f\n", t, static_cast<double>(series[t]),
               static_cast<double>(series[t + 1]), static_cast<double>(y[0]));
    }
}
