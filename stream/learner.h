// Learning a series while it arrives: for each new sample, score the forecast
// made for it, then train on the window of the latest samples and forecast the
// next one. Scaling comes from the samples seen so far, never from later ones.
#pragma once

#include <stdint.h>

#include "ai/adam_optim.h"
#include "stream_model.h"

// Count and running mean of what has arrived (Welford's update), in float.
struct RunningMean {
    uint32_t count;
    float mean;
};

// Everything that decides the firmware's future output, but the optimiser's
// moments: what a checkpoint keeps. Plain data, saved and loaded as bytes.
struct StreamState {
    uint32_t lines;     // input lines read, accepted or rejected
    uint32_t rejected;  // lines that were not a sample
    uint32_t samples;   // accepted samples

    // Inputs are (x - mean) / spread of the values so far; the network's
    // output is the next change divided by the root mean square of the changes
    // so far, so an output of 0 repeats the last value.
    RunningMean value;         // mean of the values
    RunningMean value_square;  // mean of the squared deviations from the mean at the time
    RunningMean change_square; // mean of the squared changes

    float window[STREAM_WINDOW + 1];  // the latest samples, oldest first
    uint32_t window_length;
    float forecast;  // for the next sample, once there is a sample

    // Squared errors of the forecasts and of "next = last", over the same samples.
    double model_square_sum, naive_square_sum;
    uint32_t scored;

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
    float forecast;
    float error;  // sample minus forecast
};

// Creates the optimiser (the only heap use) and starts fresh.
void learner_create(Learner *learner);

// Forgets everything: the starting weights, zero moments, no samples.
void learner_start_fresh(Learner *learner);

// One sample: scores the forecast made for it, learns from the window that
// ends with it, and forecasts the next one.
Scored learner_add(Learner *learner, float value);

// The model's and the naive forecast's mean squared errors so far.
double learner_model_mse(const StreamState *state);
double learner_naive_mse(const StreamState *state);
