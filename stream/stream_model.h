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

inline constexpr int STREAM_INPUTS = 1;   // I: the latest value, scaled
inline constexpr int STREAM_HIDDEN = LARKSPUR_STREAM_HIDDEN;
inline constexpr int STREAM_OUTPUTS = 1;  // O: the next change, scaled
inline constexpr int STREAM_PARAMS = gru_param_size(STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS);

// Each sample trains on the window of the last STREAM_WINDOW + 1 samples:
// STREAM_WINDOW steps, each predicting the next sample from the current one.
inline constexpr int STREAM_WINDOW = LARKSPUR_STREAM_WINDOW;
inline constexpr int STREAM_EPOCHS = LARKSPUR_STREAM_EPOCHS;  // epochs per sample
inline constexpr float STREAM_RATE = LARKSPUR_STREAM_RATE;    // Adam's learning rate
inline constexpr int CHECKPOINT_EVERY = LARKSPUR_STREAM_CHECKPOINT_EVERY;  // samples

static_assert(STREAM_WINDOW >= 1 && STREAM_EPOCHS >= 1 && STREAM_RATE > 0.0f && CHECKPOINT_EVERY >= 1,
              "the stream's window, epochs, rate and checkpoint interval must be positive");
