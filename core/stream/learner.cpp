#include "learner.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "ai/gru_nn.h"

namespace {

// An anomaly is at least this many typical changes from its forecast: a
// series forecast closely flags no ordinary change.
constexpr float ANOMALY_LEAST = 3.0f;
constexpr float GRAD_LIMIT = 3.0f;  // element-wise clip of the window's gradient
constexpr float ADAM_BETA1 = 0.9f, ADAM_BETA2 = 0.999f, ADAM_EPSILON = 1e-8f;

// The weight of the newest of n samples in a running mean that remembers the
// last `memory` or so: 1/n while there are fewer.
float newest_weight(uint64_t n, float memory) {
    const float count = static_cast<float>(n);
    return count < memory ? 1.0f / count : 1.0f / memory;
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

float linear_scale(const StreamState *s) { return learner_linear_scale(s); }

float last_value(const StreamState *s) { return s->window[s->window_length - 1]; }

// The least error the intervals measure: below it, differences are the
// rounding of float offsets of this size, not errors.
float error_floor(const StreamState *s) { return fabsf(last_value(s)) * 0x1p-18f + change_scale(s) * 0x1p-12f; }

// The network's target for a change, and its inputs for a value and the
// change the linear models expect after it.
float target_of(const StreamState *s, float change) { return scaled(change, s->network_scale); }
void value_inputs(const StreamState *s, float value, float linear, float x[2]) {
    x[0] = scaled(value - s->network_mean, s->network_spread);
    x[1] = target_of(s, linear - value);
}

// A channel's network sees every channel, its own first, then those after it
// in turn: the inputs for the windows' values t.
int channel_after(int index, int k) {
    const int after = index + k;
    return after < STREAM_CHANNELS ? after : after - STREAM_CHANNELS;
}
const Channel *seen_channel(const Channel *l, int k) { return &l->owner->channel[channel_after(l->index, k)]; }
void inputs_of(const Channel *l, int t, float x[STREAM_INPUTS]) {
    float *pair = x;
    for (int k = 0; k < STREAM_CHANNELS; ++k, pair += 2) {
        const StreamState *s = &seen_channel(l, k)->state;
        value_inputs(s, s->window[t], s->linear_window[t], pair);
    }
}

// Takes the network's units from the statistics at sample 1, 2, 4, ... 256
// and every 256 samples since: the inputs change then, and the pass the
// forecast kept is not the next one.
void update_network_units(Channel *l) {
    StreamState *s = &l->state;
    const uint64_t n = s->samples;
    if ((n & (n - 1)) != 0 && n % 256 != 0) return;
    s->network_mean = s->value_mean;
    s->network_spread = value_spread(s);
    s->network_scale = change_scale(s);
    l->forward_kept = false;
}

// The inputs of the window's values first .. first + steps - 1.
float *window_inputs(Channel *l, int first, int steps) {
    for (int t = 0; t < steps; ++t) inputs_of(l, first + t, l->training.x_seq[t]);
    return l->training.x_seq[0];
}

// The open event's values held: its latest, up to a window's worth.
uint32_t event_values_held(const StreamState *s) {
    return s->event_length < STREAM_WINDOW + 1 ? s->event_length : STREAM_WINDOW + 1;
}

// A value as an offset from the origin: one rounding, from double to float.
float offset_of(const StreamState *s, double value) { return static_cast<float>(value - s->origin); }

// Moves the origin to the value when the series has drifted too far from it
// for a float offset to keep its changes' digits: every level kept as an
// offset moves with it (the changes, and so the spreads, stay as they are).
// True when the levels moved.
bool keep_origin_near(StreamState *s, double value) {
    const double distance = fabs(value - s->origin);
    if (s->samples > 0 && !(distance > ORIGIN_REACH * static_cast<double>(change_scale(s)))) return false;
    const double shift = value - s->origin;
    s->origin = value;
    if (s->samples == 0) return false;
    auto moved = [shift](float &level) { level = static_cast<float>(static_cast<double>(level) - shift); };
    for (uint32_t k = 0; k < s->window_length; ++k) moved(s->window[k]);
    for (uint32_t k = 0; k < s->window_length; ++k) moved(s->linear_window[k]);
    moved(s->network_mean);
    for (float &f : s->linear_forecasts) moved(f);
    for (float &f : s->forecasts) moved(f);
    moved(s->forecast);
    moved(s->reference);
    if (s->event_length > 0) {
        moved(s->event_low);
        moved(s->event_high);
    }
    for (float &f : s->event_forecasts) moved(f);
    moved(s->last_seen);
    for (uint32_t k = 0; k < event_values_held(s); ++k) moved(s->event_values[k]);
    moved(s->value_mean);
    ahead_move(&s->ahead, shift);
    s->linear.mean = s->value_mean;  // the linear models' level term moves with the mean
    return true;
}

// Running mean, spread (the exponentially weighted form of Welford's update)
// and scale of the values.
void add_to_statistics(StreamState *s, float value) {
    if (s->samples > 0) {
        const float change = value - last_value(s);
        const float a = newest_weight(s->samples, STATS_MEMORY);  // the samples-th change
        s->change_square_mean = s->change_square_mean + a * (change * change - s->change_square_mean);
    }
    const float a = newest_weight(s->samples + 1, STATS_MEMORY);
    const float deviation = value - s->value_mean;
    s->value_mean = s->value_mean + a * deviation;
    s->value_square_mean = (1.0f - a) * (s->value_square_mean + a * (deviation * deviation));
}

void add_to_window(StreamState *s, float value) {
    if (s->window_length == STREAM_WINDOW + 1) {
        memmove(s->window, s->window + 1, sizeof(float) * STREAM_WINDOW);
        memmove(s->linear_window, s->linear_window + 1, sizeof(float) * STREAM_WINDOW);
        s->linear_window[STREAM_WINDOW] = 0.0f;
        s->window_length -= 1;
    }
    s->window[s->window_length++] = value;
}

// The change that followed the window's latest value, for the linear models.
void learn_linear(Channel *l, float value) {
    StreamState *s = &l->state;
    if (s->window_length < AR_FIRST_ROW_VALUES) return;
    ar_regressors(&s->linear, s->window, static_cast<int>(s->window_length), l->regressors);
    ar_learn(&s->linear, l->regressors, value - last_value(s));
}

void start_linear(StreamState *s) {
    memset(&s->linear, 0, sizeof s->linear);
    memset(&s->cross, 0, sizeof s->cross);
    s->linear.mean = s->value_mean;
    s->linear.scale = linear_scale(s);
}

GruSequence sequence_of(Channel *l) {
    return GruSequence{l->training.pass.h_seq[0], l->training.pass.z_seq[0], l->training.pass.r_seq[0],
                       l->training.pass.ht_seq[0], l->training.y_seq[0]};
}

// Step t predicts the change after the window's value t, in units of the scale:
// the loss is half the squared error, its gradient the error.
float change_loss(void *state, int t, const float *y, float *dy, float total) {
    const StreamState *s = static_cast<const StreamState *>(state);
    dy[0] = y[0] - target_of(s, s->window[t + 1] - s->window[t]);
    return total;  // only the gradient is needed
}

// One epoch over the window's steps: the forward pass (or the one the
// forecast kept), back-propagation through all of them, clip, one Adam step.
void train_epoch(Channel *l, int steps) {
    StreamState *s = &l->state;
    const GruSequence sequence = sequence_of(l);
    memset(l->training.grad, 0, sizeof l->training.grad);
    if (l->forward_kept) {
        for (int t = 0; t < steps; ++t) change_loss(s, t, l->training.y_seq[t], l->training.err_seq[t], 0.0f);
        memset(l->training.dh, 0, sizeof l->training.dh);
        gru_sequence_backward(s->params, STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS, steps, l->training.x_seq[0],
                              &sequence, l->training.err_seq[0], l->training.grad, l->training.dh);
    } else {
        memset(l->training.pass.h_seq[0], 0, sizeof l->training.pass.h_seq[0]);
        gru_train_sequence(s->params, STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS, steps, window_inputs(l, 0, steps),
                           &sequence, change_loss, s, l->training.err_seq[0], l->training.grad, l->training.dh);
    }
    l->forward_kept = false;
    for (int k = 0; k < STREAM_PARAMS; ++k) l->training.grad[k] = clipped(l->training.grad[k]);
    adam_update(l->optimizer, s->params, l->training.grad);
    s->adam_t = l->optimizer->t;
}

void learn_window(Channel *l) {
    const int steps = static_cast<int>(l->state.window_length) - 1;
    if (steps < 1) return;
    for (int epoch = 0; epoch < STREAM_EPOCHS; ++epoch) train_epoch(l, steps);
}

// ---- Training within a budget a sample --------------------------------------

// What the bounded sample path costs on a Cortex-M33 (instructions, with the
// library's own maths, measured by the stream benchmark): a sample without
// training, at its largest, the carried network step included; and the units
// of a round.
// A sample's forecasts further ahead add a step of each forecaster a horizon.
// All are a channel's; a network that sees more channels costs in proportion
// to its parameters.
// Every other channel a network sees adds to each step it takes (one a
// horizon), with the cross-channel terms (measured at 4 channels, 12 ahead).
constexpr uint32_t AHEAD_STEP_COST = 27000;
constexpr uint32_t SEEN_CHANNEL_COST = 1700;
constexpr uint32_t PATH_COST =
    92000 + AHEAD_STEP_COST * (STREAM_HORIZON - 1) + SEEN_CHANNEL_COST * (STREAM_CHANNELS - 1) * STREAM_HORIZON;
constexpr uint32_t network_cost(uint32_t one_channel) {
    return static_cast<uint32_t>(static_cast<uint64_t>(one_channel) * STREAM_PARAMS /
                                 gru_param_size(2, STREAM_HIDDEN, STREAM_OUTPUTS));
}
constexpr uint32_t FORWARD_COST = network_cost(6600);
constexpr uint32_t BACKWARD_COST = network_cost(8500);
constexpr uint32_t UPDATE_COST = network_cost(26000);
constexpr uint32_t TAKE_COST = network_cost(6000);  // the first core's share of a second core's update: three copies
constexpr uint32_t CHANNELS = STREAM_CHANNELS;

uint32_t unit_cost(const StreamState *s, uint32_t unit) {
    return unit < s->round_steps ? FORWARD_COST : unit < 2 * s->round_steps ? BACKWARD_COST : UPDATE_COST;
}

void close_round(StreamState *s) {
    s->round_start = 0;
    s->round_steps = s->round_done = 0;
    memset(s->round_inputs, 0, sizeof s->round_inputs);  // cppcheck-suppress memsetClassFloat ; zero bits are 0.0f
    memset(s->round_targets, 0, sizeof s->round_targets);
}

// A round learns from the window as it is now: its inputs and targets are kept
// in the state, so that a round cut by a checkpoint goes on after a resume.
void open_round(Channel *l) {
    StreamState *s = &l->state;
    const int steps = static_cast<int>(s->window_length) - 1;
    s->round_start = s->samples;
    s->round_steps = static_cast<uint32_t>(steps);
    s->round_done = 0;
    for (int t = 0; t < steps; ++t) {
        inputs_of(l, t, s->round_inputs[t]);
        s->round_targets[t] = target_of(s, s->window[t + 1] - s->window[t]);
    }
    l->round_kept = true;
}

// Unit u of the open round: forward step u, backward step 2 * steps - 1 - u
// (the steps in reverse, the same sums as a whole pass), or the update.
void round_unit(Channel *l, uint32_t unit) {
    StreamState *s = &l->state;
    TrainingMemory *m = &l->training;
    const uint32_t steps = s->round_steps;
    if (unit == 0) {
        memset(m->grad, 0, sizeof m->grad);
        memset(m->pass.h_seq[0], 0, sizeof m->pass.h_seq[0]);
    }
    if (unit < steps) {
        const uint32_t t = unit;
        ForwardPass &pass = m->pass;
        const GruSequence step = {pass.h_seq[t], pass.z_seq[t], pass.r_seq[t], pass.ht_seq[t], m->y_seq[t]};
        gru_sequence_forward(s->params, STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS, 1, s->round_inputs[t], &step);
        return;
    }
    if (unit < 2 * steps) {
        const uint32_t t = 2 * steps - 1 - unit;
        if (t == steps - 1) memset(m->dh, 0, sizeof m->dh);
        m->err_seq[t][0] = m->y_seq[t][0] - s->round_targets[t];
        ForwardPass &pass = m->pass;
        const GruSequence step = {pass.h_seq[t], pass.z_seq[t], pass.r_seq[t], pass.ht_seq[t], m->y_seq[t]};
        gru_sequence_backward(s->params, STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS, 1, s->round_inputs[t], &step,
                              m->err_seq[t], m->grad, m->dh);
        return;
    }
    for (int k = 0; k < STREAM_PARAMS; ++k) m->grad[k] = clipped(m->grad[k]);
    if (l->owner->settings.cores == 2) {
        // On the second core: the update goes to the working memory; the
        // first takes it over at the sample the schedule gives.
        memcpy(m->next.params, s->params, sizeof m->next.params);
        memcpy(m->next.m, l->optimizer->m, sizeof m->next.m);
        memcpy(m->next.v, l->optimizer->v, sizeof m->next.v);
        AdamOptimizer next = *l->optimizer;
        next.m = m->next.m;
        next.v = m->next.v;
        adam_update(&next, m->next.params, m->grad);
        m->next.t = next.t;
        return;
    }
    adam_update(l->optimizer, s->params, m->grad);
    s->adam_t = l->optimizer->t;
    close_round(s);
}

// The second core's update becomes the learner's: the same bits as the update
// made in place.
void take_update(Channel *l) {
    StreamState *s = &l->state;
    const TrainingMemory *m = &l->training;
    memcpy(s->params, m->next.params, sizeof s->params);
    memcpy(l->optimizer->m, m->next.m, sizeof m->next.m);
    memcpy(l->optimizer->v, m->next.v, sizeof m->next.v);
    l->optimizer->t = m->next.t;
    s->adam_t = m->next.t;
    close_round(s);
}

uint32_t load_acquire(const uint32_t *at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }
// NOLINTNEXTLINE(readability-non-const-parameter): the builtin writes through it
void store_release(uint32_t *at, uint32_t value) { __atomic_store_n(at, value, __ATOMIC_RELEASE); }

// With two cores: waits until the second has finished this channel's rounds.
void wait_for_trainer(const Channel *l) {
    if (l->owner->settings.cores != 2) return;
    while (load_acquire(&l->rounds_finished) != l->rounds_posted) {
    }
}

// The open round goes to the second core (again, after a state was read).
void post_round(Channel *l) {
    store_release(&l->rounds_posted, l->rounds_posted + 1);
    l->round_kept = true;
}

// The working memory lost the open round's units (a state was read into it):
// they run again, from the same inputs and parameters, to the same bits.
void rebuild_round(Channel *l) {
    if (l->round_kept || l->state.round_start == 0) return;
    for (uint32_t unit = 0; unit < l->state.round_done; ++unit) round_unit(l, unit);
    l->round_kept = true;
}

// This sample's share of training: units of the open round (or of one opened
// now, from a window that holds a sample's value) while the budget holds them,
// at least one. The schedule follows from the budget and the samples alone.
// With two cores, the units are the second core's: the first keeps their
// count as one core would, hands the round over when it opens, and takes its
// update over when the count reaches it (waiting for it if need be).
void train_within_budget(Channel *l, bool may_open) {
    StreamState *s = &l->state;
    const bool two_cores = l->owner->settings.cores == 2;
    if (two_cores && !l->round_kept && s->round_start != 0) post_round(l);
    if (!two_cores) rebuild_round(l);
    if (s->round_start == 0) {
        if (!may_open || s->window_length < 2) return;
        open_round(l);
        if (two_cores) post_round(l);
    }
    const uint32_t allowance = learner_train_allowance(&l->owner->settings) / CHANNELS;  // each channel's share
    const uint32_t update = 2 * s->round_steps;
    uint32_t spent = 0;
    while (s->round_start != 0) {
        const uint32_t cost = unit_cost(s, s->round_done);
        if (spent > 0 && spent + cost > allowance) break;
        // The update takes over at a later sample than the round's first,
        // however much time is left: a second core has had that sample's time.
        if (s->round_done == update && s->round_start == s->samples) break;
        spent += cost;
        s->round_done += 1;
        if (!two_cores) {
            round_unit(l, s->round_done - 1);
        } else if (s->round_done == update + 1) {
            wait_for_trainer(l);
            take_update(l);
        }
    }
}

// With a budget, the network runs along the series one step a sample: the
// state after the latest value, from the one kept, with the parameters now.
float live_forecast(Channel *l) {
    const StreamState *s = &l->state;
    float x[STREAM_INPUTS], y[STREAM_OUTPUTS];
    inputs_of(l, static_cast<int>(s->window_length) - 1, x);
    memcpy(l->live_next, s->live_hidden, sizeof l->live_next);
    gru_infer(s->params, STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS, x, l->live_next, y);
    l->live_kept = true;
    return last_value(s) + y[0] * s->network_scale;
}

// Before a new value: the carried state steps past the latest one.
void carry_live_state(Channel *l) {
    if (!l->live_kept) live_forecast(l);  // the same bits as the forecast that was made
    memcpy(l->state.live_hidden, l->live_next, sizeof l->live_next);
}

// The next sample: the last one plus the change the network expects, from the
// latest STREAM_WINDOW samples (all of them, while there are fewer). The pass
// is kept for the next sample's first epoch.
float network_forecast(Channel *l) {
    const StreamState *s = &l->state;
    const int first = s->window_length > STREAM_WINDOW ? 1 : 0;
    const int steps = static_cast<int>(s->window_length) - first;
    const GruSequence sequence = sequence_of(l);
    memset(l->training.pass.h_seq[0], 0, sizeof l->training.pass.h_seq[0]);
    gru_sequence_forward(s->params, STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS, steps,
                         window_inputs(l, first, steps), &sequence);
    l->forward_kept = true;
    return last_value(s) + l->training.y_seq[steps - 1][0] * s->network_scale;
}

// The lowest and highest of the window's values, and a level held within a range.
struct Reach {
    float low, high;
};
float within(const Reach &r, float level) { return level < r.low ? r.low : level > r.high ? r.high : level; }
Reach window_reach(const StreamState *s) {
    float low = s->window[0], high = s->window[0];
    for (uint32_t k = 1; k < s->window_length; ++k) {
        low = s->window[k] < low ? s->window[k] : low;
        high = s->window[k] > high ? s->window[k] : high;
    }
    return Reach{low, high};
}

// ---- The cross-channel terms (with several channels) ----

constexpr int CROSS = LINEAR_FORECASTERS - 1;  // their slot among the linear forecasters, with several channels

// A channel's regressors: 1, then every channel's latest change in units of
// its scale, its own first.
[[maybe_unused]] void cross_regressors(Channel *l) {
    l->cross_z[0] = 1.0f;
    for (int k = 0; k < STREAM_CHANNELS; ++k) {
        const StreamState *s = &seen_channel(l, k)->state;
        const uint32_t n = s->window_length;
        l->cross_z[1 + k] = n >= 2 ? (s->window[n - 1] - s->window[n - 2]) / linear_scale(s) : 0.0f;
    }
}

// The change that followed the regressors, learned before the value moves the scale.
void learn_cross(Channel *l, float value) {
    if constexpr (STREAM_CHANNELS > 1) {
        StreamState *s = &l->state;
        if (s->window_length < 2) return;
        cross_learn(&s->cross, l->cross_z, (value - last_value(s)) / linear_scale(s));
    }
}

// The change the cross-channel terms expect next; false when their statistics
// overflowed (they start again, and expect no change meanwhile).
[[maybe_unused]] bool cross_forecast(Channel *l, float *change) {
    StreamState *s = &l->state;
    memset(l->cross_c, 0, sizeof l->cross_c);
    *change = 0.0f;
    if (s->cross.rows == 0) return true;
    if (!cross_coefficients(&s->cross, l->cross_c)) {
        memset(&s->cross, 0, sizeof s->cross);
        return false;
    }
    *change = cross_change(l->cross_c, l->cross_z) * linear_scale(s);
    return true;
}

// The cross-channel terms fed their own forecasts: every channel's changes
// step together, each from every channel's latest (in units of their scales).
[[maybe_unused]] void cross_ahead(const Channel *l, const Reach &reach,
                                  float forecasts[AHEAD_SLOTS][LINEAR_FORECASTERS]) {
    const StreamState *s = &l->state;
    const Channel *channels = l->owner->channel;
    float d[STREAM_CHANNELS];  // channel j's change at this step
    for (int j = 0; j < STREAM_CHANNELS; ++j) d[j] = cross_change(channels[j].cross_c, channels[j].cross_z);
    float level = s->linear_forecasts[CROSS];
    for (int k = 0; k < STREAM_HORIZON - 1; ++k) {
        float next[STREAM_CHANNELS];
        for (int j = 0; j < STREAM_CHANNELS; ++j) {
            float z[CROSS_TERMS];
            z[0] = 1.0f;
            for (int m = 0; m < STREAM_CHANNELS; ++m) z[1 + m] = d[channel_after(j, m)];
            next[j] = cross_change(channels[j].cross_c, z);
        }
        memcpy(d, next, sizeof d);
        level = level + d[l->index] * linear_scale(s);
        forecasts[k][CROSS] = within(reach, level);
    }
}

// "next = last", the linear models' orders and the cross-channel terms; false
// when the statistics of either overflowed (they start again, and repeat the
// last value meanwhile).
bool make_linear_forecasts(Channel *l) {
    StreamState *s = &l->state;
    const float last = last_value(s);
    float *changes = l->linear_changes;
    memset(l->linear_changes, 0, sizeof l->linear_changes);
    bool fine = true;
    if (s->linear.rows > 0) {
        ar_regressors(&s->linear, s->window, static_cast<int>(s->window_length), l->regressors);
        fine = ar_forecast(&s->linear, l->regressors, changes, &l->ar_scratch, ahead_coefficients(&l->ahead_scratch));
        if (!fine) {
            start_linear(s);
            memset(l->linear_changes, 0, sizeof l->linear_changes);
        }
    }
    s->linear_forecasts[0] = last;
    for (int k = 0; k < 2 * AR_ORDER_COUNT; ++k) s->linear_forecasts[1 + k] = last + changes[k];
    if constexpr (STREAM_CHANNELS > 1) {
        float cross = 0.0f;
        fine = cross_forecast(l, &cross) && fine;
        s->linear_forecasts[CROSS] = last + cross;
    }
    return fine;
}

// (From here to make_ahead_forecasts, only with a horizon beyond 1.)
// A model fed its own forecasts may run away (a linear model fitted on few
// values, say): its forecasts ahead stay within the window's range widened
// by the range's own width on either side.
[[maybe_unused]] Reach reach_of(const StreamState *s) {
    const Reach range = window_reach(s);
    const float span = range.high - range.low;
    return Reach{range.low - span, range.high + span};
}

// The linear forecasts ahead: each model fed its own forecasts (in its own
// coordinates: the level moves by the change, the changes shift), weighed as
// at one step.
[[maybe_unused]] void linear_ahead(Channel *l, const Reach &reach) {
    const StreamState *s = &l->state;
    float forecasts[AHEAD_SLOTS][LINEAR_FORECASTERS];
    for (auto &at : forecasts) std::fill(at, at + LINEAR_FORECASTERS, last_value(s));
    const ArCoefficients *coefficients = ahead_coefficients(&l->ahead_scratch);
    if (s->linear.rows > 0 && coefficients) {
        for (int m = 0; m < 2 * AR_ORDER_COUNT; ++m) {
            float z[AR_TERMS];
            memcpy(z, l->regressors, sizeof z);
            ar_step_regressors(z, ar_change_with(coefficients, m, z));
            float level = s->linear_forecasts[1 + m];
            for (int k = 0; k < STREAM_HORIZON - 1; ++k) {
                const float change = ar_change_with(coefficients, m, z);
                level = level + change * s->linear.scale;
                forecasts[k][1 + m] = within(reach, level);
                ar_step_regressors(z, change);
            }
        }
    }
    if constexpr (STREAM_CHANNELS > 1) cross_ahead(l, reach, forecasts);
    for (int k = 0; k < STREAM_HORIZON - 1; ++k)
        l->linear_ahead[k] = combination_forecast(&s->linear_mix, forecasts[k], LINEAR_FORECASTERS);
}

// The network's forecasts ahead: its state after the latest value, stepped
// on its own forecasts, with the change the linear models expect at each step;
// the other channels' inputs are their linear models' forecasts ahead.
[[maybe_unused]] void network_ahead(Channel *l, const Reach &reach, float paths[AHEAD_SLOTS][AHEAD_FORECASTERS]) {
    const StreamState *s = &l->state;
    float hidden[STREAM_HIDDEN];
    const int steps = static_cast<int>(s->window_length) - (s->window_length > STREAM_WINDOW ? 1 : 0);
    memcpy(hidden, l->owner->settings.budget > 0 ? l->live_next : l->training.pass.h_seq[steps], sizeof hidden);
    float value = s->forecasts[NETWORK];
    for (int k = 0; k < STREAM_HORIZON - 1; ++k) {
        float x[STREAM_INPUTS], y[STREAM_OUTPUTS];
        float *pair = x;
        for (int c = 0; c < STREAM_CHANNELS; ++c, pair += 2) {
            const Channel *seen = seen_channel(l, c);
            const float linear = k > 0 ? seen->linear_ahead[k - 1] : seen->state.forecasts[LINEAR];
            value_inputs(&seen->state, linear, seen->linear_ahead[k], pair);
        }
        x[0] = scaled(value - s->network_mean, s->network_spread);  // its own channel: the network's own forecast
        gru_infer(s->params, STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS, x, hidden, y);
        value = within(reach, value + y[0] * s->network_scale);
        paths[k][NETWORK] = value;
    }
}

// The linear models' forecasts 2 .. STREAM_HORIZON samples ahead.
void make_linear_ahead(Channel *l) {
    if constexpr (STREAM_HORIZON > 1) linear_ahead(l, reach_of(&l->state));
}

// The forecasts 2 .. STREAM_HORIZON samples ahead, after the next one's
// (every channel's linear forecasts ahead made).
void make_ahead_forecasts(Channel *l) {
    if constexpr (STREAM_HORIZON > 1) {
        StreamState *s = &l->state;
        float paths[AHEAD_SLOTS][AHEAD_FORECASTERS];
        for (int k = 0; k < STREAM_HORIZON - 1; ++k) {
            paths[k][NAIVE] = s->last_seen;  // the last value that came: an event's too
            paths[k][LINEAR] = l->linear_ahead[k];
        }
        network_ahead(l, reach_of(s), paths);
        ahead_make(&s->ahead, s->samples, paths, s->last_seen, error_floor(s));
    }
}

// The range of the window's values: what the series did before an event.
void window_range(StreamState *s) {
    const Reach range = window_reach(s);
    s->event_low = range.low;
    s->event_high = range.high;
}

// The forecast fed its own forecasts for long may drift where the series
// never went: held within the range of the window before the event.
float within_range(const StreamState *s, float forecast) { return within(Reach{s->event_low, s->event_high}, forecast); }

// While an event is open, whether the next value comes back, stays or goes
// halfway is for the errors of earlier events' values to say.
void choose_event_forecast(StreamState *s) {
    // The model without the event, fed its own forecasts: "next = last" would
    // only hold the last value, so the linear models and the network by their records.
    Combination models = {};
    models.square_error[0] = s->final_mix.square_error[LINEAR];
    models.square_error[1] = s->final_mix.square_error[NETWORK];
    models.scored = s->final_mix.scored;
    s->reference = within_range(s, combination_forecast(&models, s->forecasts + LINEAR, 2));
    float *on_offer = s->event_forecasts;
    on_offer[EVENT_REFERENCE] = s->reference;
    on_offer[EVENT_LAST] = s->last_seen;
    on_offer[EVENT_HEDGE] = 0.5f * s->reference + 0.5f * s->last_seen;
    s->forecast = combination_forecast(&s->event_mix, on_offer, EVENT_FORECASTERS);
}

// The linear forecasts for the next sample.
void make_linear_part(Channel *l, Scored *result) {
    StreamState *s = &l->state;
    result->linear_reset = !make_linear_forecasts(l);
    s->forecasts[NAIVE] = last_value(s);
    s->forecasts[LINEAR] = combination_forecast(&s->linear_mix, s->linear_forecasts, LINEAR_FORECASTERS);
    s->linear_window[s->window_length - 1] = s->forecasts[LINEAR];
}

// Every channel's linear forecasts, for the next sample and further ahead,
// before any network runs (they are among its inputs; the cross-channel terms
// ahead step every channel's together).
void make_linear_parts(Learner *learner, Scored *scored) {
    if constexpr (STREAM_CHANNELS > 1)
        for (Channel &c : learner->channel) cross_regressors(&c);
    for (int k = 0; k < STREAM_CHANNELS; ++k) make_linear_part(&learner->channel[k], &scored[k]);
    for (Channel &c : learner->channel) make_linear_ahead(&c);
}

// The network's forecast, the forecasters' weighing, its interval and the
// anomaly limit, and the forecasts ahead.
void make_network_part(Channel *l) {
    StreamState *s = &l->state;
    s->forecasts[NETWORK] = l->owner->settings.budget > 0 ? live_forecast(l) : network_forecast(l);
    s->forecast = combination_forecast(&s->final_mix, s->forecasts, FORECASTERS);
    const float floor = error_floor(s);
    s->half_width = interval_half_width(&s->interval, floor);
    s->naive_half_width = interval_half_width(&s->naive_interval, floor);
    const float limit = interval_anomaly_limit(&s->interval, floor, l->owner->settings.anomaly_factor), least = ANOMALY_LEAST * change_scale(s);
    s->anomaly_limit = limit < 0.0f || limit > least ? limit : least;
    s->reference = s->forecast;
    if (s->event_length > 0) choose_event_forecast(s);
    make_ahead_forecasts(l);
}

// The same value again STUCK_RUN times or more is a stuck sensor when a run
// that long would happen by chance less than once in STUCK_CHANCE, at the
// rate the series repeats a value on its own.
constexpr uint32_t STUCK_RUN = 2;
constexpr float STUCK_CHANCE = 1e-5f;

bool repeats_unlikely(const StreamState *s) {
    const float rate = static_cast<float>(s->repeats) / static_cast<float>(s->samples);
    float chance = 1.0f;
    for (uint32_t k = 0; k < s->repeat_run && chance >= STUCK_CHANCE; ++k) chance = chance * rate;
    return chance < STUCK_CHANCE;
}

// Where "next = last" forecasts about as well as the models (its recent mean
// squared error within PERSIST_RATIO of the better one's), the series stays
// where it goes (a random walk, a price, counts that sit at a level): a jump
// there is a new level more often than an event to wait out: the next value
// still there makes it the new normal (EVENT_PERSISTENT values flagged, as
// long as the limit allows).
constexpr uint32_t EVENT_PERSISTENT = 1;
constexpr float PERSIST_RATIO = 1.05f;

uint32_t longest_event(const StreamState *s, uint32_t event_limit) {
    const float *records = s->final_mix.square_error;
    const float best_model = records[LINEAR] < records[NETWORK] ? records[LINEAR] : records[NETWORK];
    const bool levels_persist = records[NAIVE] <= PERSIST_RATIO * best_model;
    return levels_persist && EVENT_PERSISTENT < event_limit ? EVENT_PERSISTENT : event_limit;
}

// The event's values go back into the window in place of the references
// learned for them: the series' own after all.
void restore_event(StreamState *s) {
    const uint32_t held = event_values_held(s);
    const uint32_t back = held < s->window_length ? held : s->window_length;
    for (uint32_t k = 0; k < back; ++k) s->window[s->window_length - back + k] = s->event_values[held - back + k];
}

void close_event(StreamState *s) {
    s->event_start = 0;
    s->event_length = 0;
    s->event_low = s->event_high = 0.0f;
    memset(s->event_values, 0, sizeof s->event_values);  // cppcheck-suppress memsetClassFloat ; zero bits are 0.0f
}

void keep_event_value(StreamState *s, float value) {
    if (s->event_length >= STREAM_WINDOW + 1) {
        memmove(s->event_values, s->event_values + 1, sizeof(float) * STREAM_WINDOW);
        s->event_values[STREAM_WINDOW] = value;
    } else {
        s->event_values[s->event_length] = value;
    }
    s->event_length += 1;
}

constexpr uint32_t EVENT_SHAPE = 4;

// The window's stretch of an event that ended becomes the straight line from
// the value before it to the value that ended it: the references fed to the
// model for long may have drifted, and a jump between them and the series
// would teach the linear models and the network a change that never came.
void bridge_event(StreamState *s, float value) {
    const uint32_t held = s->event_length < s->window_length ? s->event_length : s->window_length;
    const uint32_t first = s->window_length - held;
    const float from = s->window[first > 0 ? first - 1 : 0];
    const float steps = static_cast<float>(held + 1);
    for (uint32_t k = 0; k < held; ++k)
        s->window[first + k] = from + (value - from) * (static_cast<float>(k + 1) / steps);
}

// Ends the open event, if any: this value is back. A short run of flagged
// values (2 to EVENT_SHAPE) that came back is a shape the series makes (a
// heartbeat's peak) more often than a fault: its values go back into the
// window and are learned. A single wild value, or a longer event, is not.
void end_event(StreamState *s, float value, Scored *result) {
    if (s->event_length == 0) return;
    result->event = s->events;
    result->event_ended = s->event_length;
    if (s->event_length >= 2 && s->event_length <= EVENT_SHAPE) restore_event(s);
    else bridge_event(s, value);
    close_event(s);
}

// The forecast's error, its interval and the flag for the value that came,
// and the squared errors of the firmware and of each forecaster alone.
void score(StreamState *s, float value, uint32_t event_limit, Scored *result) {
    result->forecast_made = true;
    result->forecast = learner_forecast(s);
    result->forecast_offset = s->forecast;
    result->error = value - s->forecast;
    const double model = static_cast<double>(result->error);
    s->model_square_sum += model * model;
    for (int k = 0; k < FORECASTERS; ++k) {
        // "next = last" alone repeats the last value that came, flagged or not.
        const float forecast = k == NAIVE ? s->last_seen : s->forecasts[k];
        const double error = static_cast<double>(value - forecast);
        s->square_sums[k] += error * error;
    }
    result->has_interval = s->half_width >= 0.0f;
    if (!result->has_interval) {
        end_event(s, value, result);  // the intervals started again: nothing to judge an event by
        return;
    }
    result->low = learner_forecast(s) - static_cast<double>(s->half_width);
    result->high = learner_forecast(s) + static_cast<double>(s->half_width);
    result->inside = fabsf(result->error) <= s->half_width;
    s->intervals += 1;
    s->inside += result->inside;
    s->width_sum += 2.0 * static_cast<double>(s->half_width);
    median_add(&s->widths, 2.0f * s->half_width);
    if (s->naive_half_width >= 0.0f) {
        s->naive_width_sum += 2.0 * static_cast<double>(s->naive_half_width);
        median_add(&s->naive_widths, 2.0f * s->naive_half_width);
    }
    // A value repeated exactly, again and again, where the series hardly ever
    // repeats one: a sensor stuck.
    s->repeat_run = value == s->last_seen ? s->repeat_run + 1 : 0;
    const bool stuck = s->repeat_run >= STUCK_RUN && repeats_unlikely(s);
    if (s->repeat_run > 0 && !stuck) s->repeats += 1;  // the series' own repeats
    // Judged against the forecast made without the event, not the one printed.
    const float error = value - s->reference;
    const bool far = s->settle == 0 && s->anomaly_limit >= 0.0f && fabsf(error) > s->anomaly_limit;
    if (s->settle > 0) s->settle -= 1;
    // Back in the band is not yet back: a value nearer the event's last one
    // than the forecast without the event still goes on with the event.
    const bool goes_on = s->event_length > 0 && 2.0f * fabsf(value - s->last_seen) < fabsf(error);
    if (!far && !stuck && !goes_on) {
        end_event(s, value, result);
        return;
    }
    if (s->event_length >= longest_event(s, event_limit)) {
        // The event has lasted long enough to be the series' new normal.
        result->event = s->events;
        result->regime_change = s->event_length;
        restore_event(s);
        close_event(s);
        s->regimes += 1;
        s->settle = EVENT_SETTLE;
        return;
    }
    result->anomaly = true;
    s->anomalies += 1;
    if (s->event_length == 0) {
        window_range(s);
        s->events += 1;
        s->event_start = s->samples + 1;
        result->event_opened = true;
    }
    result->event = s->events;
    keep_event_value(s, value);
}

// What the forecasters and the intervals learn from a value: their errors.
// An event's values teach the forecasters nothing (the choice among those on
// offer during events excepted); the intervals learn the model's own error,
// against the forecast made without the event.
void learn_errors(Channel *l, float seen, bool event_was_open, const Scored &scored) {
    StreamState *s = &l->state;
    const float miss_target = l->owner->settings.miss_target;
    if (event_was_open) combination_score(&s->event_mix, s->event_forecasts, EVENT_FORECASTERS, seen);
    if (!scored.anomaly) {
        combination_score(&s->linear_mix, s->linear_forecasts, LINEAR_FORECASTERS, seen);
        combination_score(&s->final_mix, s->forecasts, FORECASTERS, seen);
    }
    const float floor = error_floor(s);
    interval_learn(&s->interval, seen - s->reference, scored.has_interval, scored.inside, floor, scored.anomaly,
                   miss_target);
    // "next = last" after an event's value repeated the event: not its error.
    const float naive_error = seen - s->last_seen;
    interval_learn(&s->naive_interval, naive_error, s->naive_half_width >= 0.0f,
                   fabsf(naive_error) <= s->naive_half_width, floor, scored.anomaly || event_was_open, miss_target);
}

bool all_finite(const float *v, int n) {
    for (int k = 0; k < n; ++k)
        if (!isfinite(v[k])) return false;
    return true;
}

void start_model(Channel *learner) {
    StreamState *s = &learner->state;
    wait_for_trainer(learner);
    learner->forward_kept = false;
    learner->live_kept = false;
    learner->round_kept = false;
    memset(s->live_hidden, 0, sizeof s->live_hidden);
    close_round(s);
    gru_rand_reset();
    gru_fanin_init(s->params, STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS);
    AdamOptimizer *opt = learner->optimizer;
    memset(opt->m, 0, sizeof(float) * STREAM_PARAMS);
    memset(opt->v, 0, sizeof(float) * STREAM_PARAMS);
    opt->t = 0;
    opt->alpha = STREAM_RATE;
    s->adam_t = 0;
}

// A sample's first part, for one channel: the forecast made for its value
// scored, the value learned by the linear models and the statistics and put
// in the window (in its place the forecast, when the value is missing or an
// event's), and the linear forecasts for the next. True when the network may
// learn from it; *rewritten: the window's values changed.
bool take_value(Channel *l, double value, bool present, Scored *result, bool *rewritten) {
    StreamState *s = &l->state;
    const LearnerSettings &settings = l->owner->settings;
    // An event's value is not learned from: the reference is, in its place.
    bool in_place = !present;
    if (s->samples > 0 && present) {
        const bool event_was_open = s->event_length > 0;
        score(s, offset_of(s, value), settings.event_limit, result);
        in_place = result->anomaly && !LEARN_ANOMALIES;
        learn_errors(l, offset_of(s, value), event_was_open, *result);
        ahead_score(&s->ahead, s->samples + 1, offset_of(s, value), result->anomaly, error_floor(s),
                    settings.miss_target);
    }
    // The forecast's pass read the window as it was: rewritten, it needs its own.
    const bool origin_moved = !in_place && keep_origin_near(s, value);
    *rewritten = result->regime_change > 0 || result->event_ended > 0 || origin_moved;
    if (*rewritten) l->forward_kept = false;
    if (present) {
        const float seen = offset_of(s, value);
        const float offset = in_place ? s->reference : seen;
        if (!in_place) {
            learn_cross(l, offset);
            learn_linear(l, offset);
            add_to_statistics(s, offset);
            ar_move_coordinates(&s->linear, s->value_mean, linear_scale(s));
        }
        add_to_window(s, offset);
        s->last_seen = seen;
    } else {
        result->missing = true;
        result->forecast_made = true;
        result->forecast = learner_forecast(s);
        result->forecast_offset = s->forecast;
        add_to_window(s, s->reference);
        s->missing += 1;
    }
    s->samples += 1;
    update_network_units(l);
    return !in_place;
}

// A sample's second part, once every channel's first is done: the network's
// training, and the forecasts.
void finish_sample(Channel *l, bool may_learn) {
    const LearnerSettings &settings = l->owner->settings;
    if (settings.learning && settings.budget > 0) train_within_budget(l, may_learn);
    else if (settings.learning && may_learn) learn_window(l);
    make_network_part(l);
}

bool channel_is_finite(const Channel *learner) {
    const StreamState *s = &learner->state;
    const float levels[] = {s->value_mean, s->value_square_mean, s->change_square_mean, s->forecast, s->reference,
                            s->linear.mean, s->linear.scale, s->half_width, s->naive_half_width, s->anomaly_limit,
                            s->interval.error_square_mean, s->naive_interval.error_square_mean};
    const double sums[] = {s->model_square_sum, s->square_sums[NAIVE], s->square_sums[LINEAR],
                           s->square_sums[NETWORK], s->origin, s->width_sum, s->naive_width_sum};
    for (double sum : sums)
        if (!isfinite(sum)) return false;
    return all_finite(levels, sizeof levels / sizeof levels[0]) && all_finite(s->window, STREAM_WINDOW + 1) &&
           all_finite(s->linear.gram, AR_GRAM) && all_finite(s->linear.moment, AR_TERMS) &&
           all_finite(s->cross.gram, CROSS_GRAM) && all_finite(s->cross.moment, CROSS_TERMS) &&
           all_finite(s->linear_mix.square_error, COMBINATION_MAX) &&
           all_finite(s->final_mix.square_error, COMBINATION_MAX) &&
           all_finite(s->linear_forecasts, LINEAR_FORECASTERS) && all_finite(s->forecasts, FORECASTERS) &&
           all_finite(s->params, STREAM_PARAMS) && all_finite(learner->optimizer->m, STREAM_PARAMS) &&
           all_finite(learner->optimizer->v, STREAM_PARAMS) && ahead_is_finite(&s->ahead);
}

void restart_linear(Channel *learner, float miss_target) {
    StreamState *s = &learner->state;
    start_linear(s);
    s->linear_mix = Combination{};
    s->final_mix = Combination{};
    interval_start(&s->interval, miss_target);
    interval_start(&s->naive_interval, miss_target);
    ahead_restart(&s->ahead, miss_target);
}

void start_channel(Channel *learner, float miss_target) {
    StreamState *s = &learner->state;
    memset(s, 0, sizeof *s);  // cppcheck-suppress memsetClassFloat ; all zero bits are 0.0f
    start_linear(s);
    interval_start(&s->interval, miss_target);
    interval_start(&s->naive_interval, miss_target);
    s->half_width = s->naive_half_width = s->anomaly_limit = -1.0f;
    median_start(&s->widths);
    median_start(&s->naive_widths);
    ahead_start(&s->ahead, miss_target);
    start_model(learner);
}

}  // namespace

LearnerSettings learner_default_settings(void) {
    return LearnerSettings{1.0f - STREAM_COVERAGE / 100.0f, ANOMALY_FACTOR, true, EVENT_LIMIT, STREAM_BUDGET, 1};
}

uint32_t learner_budget_least(uint32_t cores) { return CHANNELS * (PATH_COST + (cores == 2 ? TAKE_COST : UPDATE_COST)); }

// A second core's margin: an eighth of its time goes to waiting and interrupts.
uint32_t learner_train_allowance(const LearnerSettings *settings) {
    if (settings->cores == 2) return settings->budget - settings->budget / 8;
    return settings->budget - CHANNELS * PATH_COST;
}

uint32_t learner_one_core_budget(uint32_t allowance) { return allowance + CHANNELS * PATH_COST; }

bool learner_train(Learner *learner) {
    bool trained = false;
    for (Channel &c : learner->channel) {
        const uint32_t posted = load_acquire(&c.rounds_posted);
        if (posted == c.rounds_finished) continue;
        for (uint32_t unit = 0; unit <= 2 * c.state.round_steps; ++unit) round_unit(&c, unit);
        store_release(&c.rounds_finished, posted);
        trained = true;
    }
    return trained;
}

void learner_wait_trainer(Learner *learner) {
    if (learner->settings.cores != 2) return;  // a learner never set up has no channel's owner either
    for (const Channel &c : learner->channel) wait_for_trainer(&c);
}

// Without a budget: every epoch's passes and update (the forecast's pass is
// the next epoch's forward pass), and a fifth more for the largest samples
// (the linear models' refits, the network's units taken anew) over the mean;
// for every channel.
uint32_t learner_sample_cost(const LearnerSettings *settings) {
    if (settings->budget > 0) return settings->budget;
    const uint64_t passes = static_cast<uint64_t>(STREAM_EPOCHS) * STREAM_WINDOW * FORWARD_COST +
                            static_cast<uint64_t>(STREAM_EPOCHS) * (STREAM_WINDOW * BACKWARD_COST + UPDATE_COST);
    const uint64_t mean = CHANNELS * (PATH_COST + passes);
    const uint64_t largest = mean + mean / 5;
    return largest < UINT32_MAX ? static_cast<uint32_t>(largest) : UINT32_MAX;
}

void learner_create(Learner *learner, const LearnerSettings *settings) {
    learner->settings = settings ? *settings : learner_default_settings();
    learner->slots = Slots{};
    learner->slots.newest = -1;
    for (int k = 0; k < STREAM_CHANNELS; ++k) {
        Channel &c = learner->channel[k];
        c.owner = learner;
        c.index = k;
        c.rounds_posted = c.rounds_finished = 0;
        c.adam = AdamOptimizer{STREAM_RATE, ADAM_BETA1, ADAM_BETA2, ADAM_EPSILON, 0, STREAM_PARAMS, c.adam_m, c.adam_v};
        c.optimizer = &c.adam;
    }
    learner_start_fresh(learner);
}

void learner_start_fresh(Learner *learner) {
    for (Channel &c : learner->channel) start_channel(&c, learner->settings.miss_target);
}

void learner_add_sample(Learner *learner, const double *values, const bool *present, Scored *scored) {
    if (learner->settings.budget > 0)
        for (Channel &c : learner->channel)
            if (c.state.samples > 0) carry_live_state(&c);
    // The cross-channel terms learn what followed the latest changes.
    if constexpr (STREAM_CHANNELS > 1)
        for (Channel &c : learner->channel) cross_regressors(&c);
    bool may_learn[STREAM_CHANNELS];
    bool rewritten = false;
    for (int k = 0; k < STREAM_CHANNELS; ++k) {
        scored[k] = Scored{};
        bool own = false;
        may_learn[k] = take_value(&learner->channel[k], values[k], !present || present[k], &scored[k], &own);
        rewritten = rewritten || own;
    }
    make_linear_parts(learner, scored);
    // Every channel's network sees every window: one rewritten, no kept pass holds.
    if (rewritten)
        for (Channel &c : learner->channel) c.forward_kept = false;
    for (int k = 0; k < STREAM_CHANNELS; ++k) finish_sample(&learner->channel[k], may_learn[k]);
}

Scored learner_add(Learner *learner, double value) {
    double values[STREAM_CHANNELS];
    Scored scored[STREAM_CHANNELS];
    std::fill(values, values + STREAM_CHANNELS, value);
    learner_add_sample(learner, values, nullptr, scored);
    return scored[0];
}

bool learner_is_finite(const Learner *learner) {
    for (const Channel &c : learner->channel)
        if (!channel_is_finite(&c)) return false;
    return true;
}

void learner_restart_linear(Learner *learner) {
    for (Channel &c : learner->channel) restart_linear(&c, learner->settings.miss_target);
}

void learner_restart_model(Learner *learner) {
    for (Channel &c : learner->channel) start_model(&c);
    learner_restart_linear(learner);
    learner_refresh_forecast(learner);
}

void learner_refresh_forecast(Learner *learner) {
    for (Channel &c : learner->channel) c.forward_kept = false;
    if (learner->channel[0].state.samples == 0) return;
    Scored ignored[STREAM_CHANNELS] = {};
    make_linear_parts(learner, ignored);
    for (Channel &c : learner->channel) make_network_part(&c);
}

float learner_linear_scale(const StreamState *state) {
    const float scale = change_scale(state);
    return scale > 0.0f ? scale : 1.0f;
}

double learner_mean_width(const StreamState *state) {
    return state->intervals ? state->width_sum / static_cast<double>(state->intervals) : 0.0;
}

double learner_naive_mean_width(const StreamState *state) {
    return state->intervals ? state->naive_width_sum / static_cast<double>(state->intervals) : 0.0;
}

// The first sample has a value in every channel, and no forecast.
uint64_t learner_scored(const StreamState *state) { return state->samples > 0 ? state->samples - 1 - state->missing : 0; }

double learner_forecast(const StreamState *state) {
    return state->origin + static_cast<double>(state->forecast);
}

double learner_model_mse(const StreamState *state) {
    const uint64_t n = learner_scored(state);
    return n ? state->model_square_sum / static_cast<double>(n) : 0.0;
}

double learner_forecaster_mse(const StreamState *state, Forecaster forecaster) {
    const uint64_t n = learner_scored(state);
    return n ? state->square_sums[forecaster] / static_cast<double>(n) : 0.0;
}

double learner_naive_mse(const StreamState *state) { return learner_forecaster_mse(state, NAIVE); }

AheadMade learner_ahead(const StreamState *state, int h) {
    if (h > 1) return *ahead_made(&state->ahead, state->samples, h);
    AheadMade next = {};
    memcpy(next.forecasts, state->forecasts, sizeof next.forecasts);
    next.forecast = state->forecast;
    next.half_width = state->half_width;
    next.last_seen = state->last_seen;
    return next;
}

AheadScores learner_ahead_scores(const StreamState *state, int h) {
    if (h > 1) return ahead_scores(&state->ahead, h);
    return AheadScores{learner_scored(state), state->intervals, state->inside, state->model_square_sum,
                       state->square_sums[NAIVE], state->width_sum};
}
