#include "learner.h"

#include <math.h>
#include <string.h>

#include "ai/gru_nn.h"

namespace {

constexpr float GRAD_LIMIT = 3.0f;  // element-wise clip of the window's gradient
constexpr float ADAM_BETA1 = 0.9f, ADAM_BETA2 = 0.999f, ADAM_EPSILON = 1e-8f;

// mean <- mean + (v - mean) / count
void mean_add(RunningMean *m, float v) {
    m->count += 1;
    m->mean = m->mean + (v - m->mean) / static_cast<float>(m->count);
}

// Beyond +-GRAD_LIMIT becomes +-GRAD_LIMIT; everything else, NaN included, stays.
float clipped(float g) {
    if (g > GRAD_LIMIT) return GRAD_LIMIT;
    if (g < -GRAD_LIMIT) return -GRAD_LIMIT;
    return g;
}

// a / s, or 0 while there is no spread to scale by
float scaled(float a, float s) { return s > 0.0f ? a / s : 0.0f; }

float value_spread(const StreamState *s) { return sqrtf(s->value_square.mean); }
float change_scale(const StreamState *s) { return sqrtf(s->change_square.mean); }

// The network's input for a sample, and its target for a change.
float input_of(const StreamState *s, float value) { return scaled(value - s->value.mean, value_spread(s)); }
float target_of(const StreamState *s, float change) { return scaled(change, change_scale(s)); }

void add_to_scaling(StreamState *s, float value) {
    if (s->samples > 0) {
        const float change = value - s->window[s->window_length - 1];
        mean_add(&s->change_square, change * change);
    }
    // Welford: the squared deviation from the old and the new mean.
    const float deviation = value - s->value.mean;
    mean_add(&s->value, value);
    mean_add(&s->value_square, deviation * (value - s->value.mean));
}

void add_to_window(StreamState *s, float value) {
    if (s->window_length == STREAM_WINDOW + 1) {
        memmove(s->window, s->window + 1, sizeof(float) * STREAM_WINDOW);
        s->window_length -= 1;
    }
    s->window[s->window_length++] = value;
}

// One epoch over the window: forward through its steps, each predicting the
// next change, back-propagation through all of them, clip, one Adam step.
void train_epoch(Learner *l, int steps) {
    StreamState *s = &l->state;
    memset(l->grad, 0, sizeof l->grad);
    memset(l->h_seq[0], 0, sizeof l->h_seq[0]);
    for (int t = 0; t < steps; ++t) {
        memcpy(l->h_seq[t + 1], l->h_seq[t], sizeof l->h_seq[t]);
        gru_forward(s->params, STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS, l->x_seq[t], l->h_seq[t + 1],
                    l->y_seq[t], l->z_seq[t], l->r_seq[t], l->ht_seq[t]);
        l->err_seq[t][0] = l->y_seq[t][0] - target_of(s, s->window[t + 1] - s->window[t]);
    }
    memset(l->dh, 0, sizeof l->dh);
    for (int t = steps - 1; t >= 0; --t)
        gru_backward(s->params, STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS, l->x_seq[t], l->h_seq[t],
                     l->z_seq[t], l->r_seq[t], l->ht_seq[t], l->err_seq[t], l->dh, l->grad, l->dh);
    for (int k = 0; k < STREAM_PARAMS; ++k) l->grad[k] = clipped(l->grad[k]);
    adam_update(l->optimizer, s->params, l->grad);
    s->adam_t = l->optimizer->t;
}

void learn_window(Learner *l) {
    const StreamState *s = &l->state;
    const int steps = static_cast<int>(s->window_length) - 1;
    if (steps < 1) return;
    for (int t = 0; t < steps; ++t) l->x_seq[t][0] = input_of(s, s->window[t]);
    for (int epoch = 0; epoch < STREAM_EPOCHS; ++epoch) train_epoch(l, steps);
}

// The next sample: the last one plus the change the network expects, from the
// latest STREAM_WINDOW samples (all of them, while there are fewer).
float forecast_next(Learner *l) {
    const StreamState *s = &l->state;
    const int first = s->window_length > STREAM_WINDOW ? 1 : 0;
    float *h = l->h_seq[0], y[STREAM_OUTPUTS] = {};
    memset(h, 0, sizeof l->h_seq[0]);
    for (uint32_t t = first; t < s->window_length; ++t) {
        const float x[STREAM_INPUTS] = {input_of(s, s->window[t])};
        gru_infer(s->params, STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS, x, h, y);
    }
    return s->window[s->window_length - 1] + y[0] * change_scale(s);
}

void score(StreamState *s, float value, Scored *result) {
    const float last = s->window[s->window_length - 1];
    result->forecast_made = true;
    result->forecast = s->forecast;
    result->error = value - s->forecast;
    const double model = static_cast<double>(result->error), naive = static_cast<double>(value - last);
    s->model_square_sum += model * model;
    s->naive_square_sum += naive * naive;
    s->scored += 1;
}

}  // namespace

void learner_create(Learner *learner) {
    learner->optimizer = adam_init(STREAM_PARAMS, STREAM_RATE, ADAM_BETA1, ADAM_BETA2, ADAM_EPSILON);
    learner_start_fresh(learner);
}

void learner_start_fresh(Learner *learner) {
    memset(&learner->state, 0, sizeof learner->state);
    gru_rand_reset();
    gru_fanin_init(learner->state.params, STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS);
    AdamOptimizer *opt = learner->optimizer;
    memset(opt->m, 0, sizeof(float) * STREAM_PARAMS);
    memset(opt->v, 0, sizeof(float) * STREAM_PARAMS);
    opt->t = 0;
    opt->alpha = STREAM_RATE;
}

Scored learner_add(Learner *learner, float value) {
    StreamState *s = &learner->state;
    Scored result = {false, 0.0f, 0.0f};
    if (s->samples > 0) score(s, value, &result);
    add_to_scaling(s, value);
    add_to_window(s, value);
    s->samples += 1;
    learn_window(learner);
    s->forecast = forecast_next(learner);
    return result;
}

double learner_model_mse(const StreamState *state) {
    return state->scored ? state->model_square_sum / state->scored : 0.0;
}

double learner_naive_mse(const StreamState *state) {
    return state->scored ? state->naive_square_sum / state->scored : 0.0;
}
