// Learning a series while it arrives: for each new sample, score the forecast
// made for it, then train on the window of the latest samples and forecast the
// next one. Scaling comes from the samples seen so far, never from later ones.
#pragma once

#include <stdint.h>

#include "ai/adam_optim.h"
#include "stream_model.h"

// Values are kept as single-precision offsets from an origin held in double:
// the first value, moved to the latest one whenever the series has drifted
// more than ORIGIN_REACH typical changes away from it. A float offset then
// resolves a change to 1/ORIGIN_REACH of a typical one or better, whatever the
// magnitude of the values (100000000, 100000001, ... learn like 0, 1, ...).
inline constexpr double ORIGIN_REACH = 4096.0;

// Everything that decides the firmware's future output, but the optimiser's
// moments: what a checkpoint keeps with them (saved_state.h lays it out).
struct StreamState {
    uint64_t lines;     // input lines read, accepted or rejected
    uint64_t rejected;  // lines that were not a sample
    uint64_t samples;   // accepted samples

    double origin;  // the value the offsets below are relative to

    // Inputs are (x - mean) / spread of the values so far; the network's
    // output is the next change divided by the root mean square of the changes
    // so far, so an output of 0 repeats the last value. Running means over
    // the samples (Welford's update for the spread).
    float value_mean;          // of the values' offsets
    float value_square_mean;   // of the squared deviations from the mean at the time
    float change_square_mean;  // of the squared changes

    float window[STREAM_WINDOW + 1];  // offsets of the latest samples, oldest first
    uint32_t window_length;
    float forecast;  // offset of the forecast for the next sample, once there is a sample

    // Squared errors of the forecasts and of "next = last", over samples 2 on.
    double model_square_sum, naive_square_sum;

    float params[STREAM_PARAMS];
    int32_t adam_t;  // the optimiser's step count
};

struct Learner {
    StreamState state;
    AdamOptimizer *optimizer;  // its moments belong to the learning state too

    // Working memory of one training pass over the window, rewritten every epoch.
    float grad[STREAM_PARAMS];
    float x_seq[STREAM_WINDOW][STREAM_INPUTS];
    float h_seq[STREAM_WINDOW + 1][STREAM_HIDDEN];
    float z_seq[STREAM_WINDOW][STREAM_HIDDEN];
    float r_seq[STREAM_WINDOW][STREAM_HIDDEN];
    float ht_seq[STREAM_WINDOW][STREAM_HIDDEN];
    float y_seq[STREAM_WINDOW][STREAM_OUTPUTS];
    float err_seq[STREAM_WINDOW][STREAM_OUTPUTS];
    float dh[STREAM_HIDDEN];
};

// What one sample brought: the forecast that was made for it, if any.
struct Scored {
    bool forecast_made;  // false for the first sample
    double forecast;
    float forecast_offset;  // the forecast as the learner kept it: from the origin
    float error;            // sample minus forecast
};

// Creates the optimiser (the only heap use) and starts fresh.
void learner_create(Learner *learner);

// Forgets everything: the starting weights, zero moments, no samples.
void learner_start_fresh(Learner *learner);

// One sample: scores the forecast made for it, learns from the window that
// ends with it, and forecasts the next one. |value| <= VALUE_LIMIT.
Scored learner_add(Learner *learner, double value);

// True when every number of the learning state is finite.
bool learner_is_finite(const Learner *learner);

// Forgets what the network learned (the starting weights, zero moments) and
// keeps the rest: the samples, their window and scaling, the scores.
void learner_restart_model(Learner *learner);

// Makes the forecast for the next sample again, from the current model.
void learner_refresh_forecast(Learner *learner);

// A 64-bit count for printf's %llu.
inline unsigned long long ull(uint64_t n) { return static_cast<unsigned long long>(n); }

// The samples whose forecasts have been scored: all but the first.
uint64_t learner_scored(const StreamState *state);

// The forecast for the next sample, in the values' own terms.
double learner_forecast(const StreamState *state);

// The model's and the naive forecast's mean squared errors so far.
double learner_model_mse(const StreamState *state);
double learner_naive_mse(const StreamState *state);
