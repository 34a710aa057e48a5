// The demo's network and training series, named once: the firmware, the
// library's compiled path for this shape, the benchmarks and the tests all
// take them from here.
#pragma once

#include "ai/gru_nn.h"

inline constexpr int DEMO_INPUTS = 1;    // I: one sample in per step
inline constexpr int DEMO_HIDDEN = 16;   // H
inline constexpr int DEMO_OUTPUTS = 1;   // O: the predicted next sample
inline constexpr int SERIES_LENGTH = 25;                     // sin(0.2 k), k = 0..24
inline constexpr int STEPS = SERIES_LENGTH - 1;              // each step predicts the next sample
inline constexpr int PARAM_COUNT = gru_param_size(DEMO_INPUTS, DEMO_HIDDEN, DEMO_OUTPUTS);
