// The stream firmware's network and learning settings, named once. The three
// learning settings and the checkpoint interval can be set at build time
// (CMake: LARKSPUR_STREAM_WINDOW, ..._EPOCHS, ..._RATE, ..._CHECKPOINT_EVERY).
#pragma once

#include "ai/gru_nn.h"

#ifndef LARKSPUR_STREAM_WINDOW
#define LARKSPUR_STREAM_WINDOW 48
#endif
#ifndef LARKSPUR_STREAM_EPOCHS
#define LARKSPUR_STREAM_EPOCHS 2
#endif
#ifndef LARKSPUR_STREAM_RATE
#define LARKSPUR_STREAM_RATE 0.002f
#endif
#ifndef LARKSPUR_STREAM_HIDDEN
#define LARKSPUR_STREAM_HIDDEN 16
#endif
#ifndef LARKSPUR_STREAM_CHECKPOINT_EVERY
#define LARKSPUR_STREAM_CHECKPOINT_EVERY 3600
#endif
#ifndef LARKSPUR_STREAM_AR_ORDER
#define LARKSPUR_STREAM_AR_ORDER 32
#endif
#ifndef LARKSPUR_STREAM_LINEAR_MEMORY
#define LARKSPUR_STREAM_LINEAR_MEMORY 4096
#endif
#ifndef LARKSPUR_STREAM_LINEAR_RIDGE
#define LARKSPUR_STREAM_LINEAR_RIDGE 1e-4f
#endif
#ifndef LARKSPUR_STREAM_STATS_MEMORY
#define LARKSPUR_STREAM_STATS_MEMORY 4096
#endif
#ifndef LARKSPUR_STREAM_COMBINATION_MEMORY
#define LARKSPUR_STREAM_COMBINATION_MEMORY 30
#endif

// I: the latest value, scaled, and the change the linear models expect next
inline constexpr int STREAM_INPUTS = 2;
inline constexpr int STREAM_HIDDEN = LARKSPUR_STREAM_HIDDEN;
inline constexpr int STREAM_OUTPUTS = 1;  // O: the next change, scaled
inline constexpr int STREAM_PARAMS = gru_param_size(STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS);

// Each sample trains on the window of the last STREAM_WINDOW + 1 samples:
// STREAM_WINDOW steps, each predicting the next sample from the current one.
inline constexpr int STREAM_WINDOW = LARKSPUR_STREAM_WINDOW;
inline constexpr int STREAM_EPOCHS = LARKSPUR_STREAM_EPOCHS;  // epochs per sample
inline constexpr float STREAM_RATE = LARKSPUR_STREAM_RATE;    // Adam's learning rate
inline constexpr int CHECKPOINT_EVERY = LARKSPUR_STREAM_CHECKPOINT_EVERY;  // samples

// The linear models: the highest order, how many samples their normal
// equations remember, and the ridge that keeps them well posed.
inline constexpr int STREAM_AR_ORDER = LARKSPUR_STREAM_AR_ORDER;
inline constexpr float LINEAR_MEMORY = LARKSPUR_STREAM_LINEAR_MEMORY;
inline constexpr float LINEAR_RIDGE = LARKSPUR_STREAM_LINEAR_RIDGE;
// How many samples the running mean and spreads of the values remember.
inline constexpr float STATS_MEMORY = LARKSPUR_STREAM_STATS_MEMORY;
// How many samples the forecasters' running mean squared errors remember.
inline constexpr float COMBINATION_MEMORY = LARKSPUR_STREAM_COMBINATION_MEMORY;

static_assert(STREAM_AR_ORDER >= 1 && STREAM_AR_ORDER + 1 <= STREAM_WINDOW + 1,
              "the linear models' changes must fit the window");
static_assert(STREAM_WINDOW >= 1 && STREAM_EPOCHS >= 1 && STREAM_RATE > 0.0f && CHECKPOINT_EVERY >= 1,
              "the stream's window, epochs, rate and checkpoint interval must be positive");
