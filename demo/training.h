// The training demo's work, over its own static buffers: the series, the model,
// the epochs and the report. main tells the story; these do it.
#pragma once

#include "ai/adam_optim.h"

// series[k] = sin(0.2 k), k = 0..24.
void make_series(void);

// Fills the parameter vector with its starting values and creates the optimiser.
AdamOptimizer *set_up_model(void);

// One epoch over the series: forward, back-propagation through all 24 steps,
// clip, learning-rate schedule, Adam step. Returns the epoch's loss, measured
// before its update.
float train_epoch(AdamOptimizer *opt, int epoch);

// Epochs until the loss is below the threshold or the epoch limit, with the log.
void train(AdamOptimizer *opt);

// The trained network's predictions beside the true samples.
void report(void);
