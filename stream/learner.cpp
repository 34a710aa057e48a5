#include "learner.h"

#include <math.h>
#include <string.h>

#include "ai/gru_nn.h"

namespace {

constexpr float GRAD_LIMIT = 3.0f;  // element-wise clip of the window's gradient
constexpr float ADAM_BETA1 = 0.9f, ADAM_BETA2 = 0.999f, ADAM_EPSILON = 1e-8f;

// mean <- mean + (v - mean) / count, count the values so far with v
void mean_add(float *mean, float v, uint64_t count) {
    *mean = *mean + (v - *mean) / static_cast<float>(count);
}

// Beyond +-GRAD_LIMIT becomes +-GRAD_LIMIT; everything else, NaN included, stays.
float clipped(float g) {
    if (g > GRAD_LIMIT) return GRAD_LIMIT;
    if (g < -GRAD_LIMIT) return -GRAD_LIMIT;
    return g;
}

// a / s, or 0 while there is no spread to scale by
float scaled(float a, float s) { return s > 0.0f ? a / s : 0.0f; }

float value_spread(const StreamState *s) { return sqrtf(s->value_square_mean); }
float change_scale(const StreamState *s) { return sqrtf(s->change_square_mean); }

// The network's input for a sample, and its target for a change.
float input_of(const StreamState *s, float value) { return scaled(value - s->value_mean, value_spread(s)); }
float target_of(const StreamState *s, float change) { return scaled(change, change_scale(s)); }

// A value as an offset from the origin: one rounding, from double to float.
float offset_of(const StreamState *s, double value) { return static_cast<float>(value - s->origin); }

// Moves the origin to the value when the series has drifted too far from it
// for a float offset to keep its changes' digits: every level kept as an
// offset moves with it (the changes, and so the spreads, stay as they are).
void keep_origin_near(StreamState *s, double value) {
    const double distance = fabs(value - s->origin);
    if (s->samples > 0 && !(distance > ORIGIN_REACH * static_cast<double>(change_scale(s)))) return;
    const double shift = value - s->origin;
    s->origin = value;
    if (s->samples == 0) return;
    auto moved = [shift](float level) { return static_cast<float>(static_cast<double>(level) - shift); };
    for (uint32_t k = 0; k < s->window_length; ++k) s->window[k] = moved(s->window[k]);
    s->value_mean = moved(s->value_mean);
    s->forecast = moved(s->forecast);
}

void add_to_scaling(StreamState *s, float value) {
    const uint64_t count = s->samples + 1;
    if (s->samples > 0) {
        const float change = value - s->window[s->window_length - 1];
        mean_add(&s->change_square_mean, change * change, count - 1);
    }
    // Welford: the squared deviation from the old and the new mean.
    const float deviation = value - s->value_mean;
    mean_add(&s->value_mean, value, count);
    mean_add(&s->value_square_mean, deviation * (value - s->value_mean), count);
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
    result->forecast = learner_forecast(s);
    result->forecast_offset = s->forecast;
    result->error = value - s->forecast;
    const double model = static_cast<double>(result->error), naive = static_cast<double>(value - last);
    s->model_square_sum += model * model;
    s->naive_square_sum += naive * naive;
}

bool all_finite(const float *v, int n) {
    for (int k = 0; k < n; ++k)
        if (!isfinite(v[k])) return false;
    return true;
}

void start_model(Learner *learner) {
    StreamState *s = &learner->state;
    gru_rand_reset();
    gru_fanin_init(s->params, STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS);
    AdamOptimizer *opt = learner->optimizer;
    memset(opt->m, 0, sizeof(float) * STREAM_PARAMS);
    memset(opt->v, 0, sizeof(float) * STREAM_PARAMS);
    opt->t = 0;
    opt->alpha = STREAM_RATE;
    s->adam_t = 0;
}

}  // namespace

void learner_create(Learner *learner) {
    learner->optimizer = adam_init(STREAM_PARAMS, STREAM_RATE, ADAM_BETA1, ADAM_BETA2, ADAM_EPSILON);
    learner_start_fresh(learner);
}

void learner_start_fresh(Learner *learner) {
    memset(&learner->state, 0, sizeof learner->state);
    start_model(learner);
}

Scored learner_add(Learner *learner, double value) {
    StreamState *s = &learner->state;
    Scored result = {false, 0.0, 0.0f, 0.0f};
    if (s->samples > 0) score(s, offset_of(s, value), &result);
    keep_origin_near(s, value);
    const float offset = offset_of(s, value);
    add_to_scaling(s, offset);
    add_to_window(s, offset);
    s->samples += 1;
    learn_window(learner);
    s->forecast = forecast_next(learner);
    return result;
}

bool learner_is_finite(const Learner *learner) {
    const StreamState *s = &learner->state;
    const float levels[] = {s->value_mean, s->value_square_mean, s->change_square_mean, s->forecast};
    return isfinite(s->origin) && isfinite(s->model_square_sum) && isfinite(s->naive_square_sum) &&
           all_finite(levels, 4) && all_finite(s->window, STREAM_WINDOW + 1) &&
           all_finite(s->params, STREAM_PARAMS) && all_finite(learner->optimizer->m, STREAM_PARAMS) &&
           all_finite(learner->optimizer->v, STREAM_PARAMS);
}

void learner_restart_model(Learner *learner) {
    start_model(learner);
    learner_refresh_forecast(learner);
}

void learner_refresh_forecast(Learner *learner) {
    StreamState *s = &learner->state;
    s->forecast = s->samples > 0 ? forecast_next(learner) : 0.0f;
}

uint64_t learner_scored(const StreamState *state) { return state->samples > 0 ? state->samples - 1 : 0; }

double learner_forecast(const StreamState *state) {
    return state->origin + static_cast<double>(state->forecast);
}

double learner_model_mse(const StreamState *state) {
    const uint64_t n = learner_scored(state);
    return n ? state->model_square_sum / static_cast<double>(n) : 0.0;
}

double learner_naive_mse(const StreamState *state) {
    const uint64_t n = learner_scored(state);
    return n ? state->naive_square_sum / static_cast<double>(n) : 0.0;
}
