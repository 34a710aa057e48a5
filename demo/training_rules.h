// The training loop's rules: optimiser settings, loss, clip, learning-rate
// schedule, log and stop.
#pragma once

#include <math.h>

// Adam's settings; the learning rate starts at LEARNING_RATE and halves every
// HALVING_PERIOD epochs (never at epoch 0).
inline constexpr float LEARNING_RATE = 0.0001f;
inline constexpr float ADAM_BETA1 = 0.9f;
inline constexpr float ADAM_BETA2 = 0.999f;
inline constexpr float ADAM_EPSILON = 1e-8f;
inline constexpr int HALVING_PERIOD = 4096;

// Training stops once an epoch's loss is below this, in single precision.
inline constexpr float LOSS_THRESHOLD = 0.0001f;
inline constexpr int MAX_EPOCHS = 20000;
inline constexpr int LOG_PERIOD = 1024;
inline constexpr float GRAD_LIMIT = 3.0f;

// loss + e^2 / 2, one rounding of the sum
inline float add_half_square(float loss, float e) { return fmaf(e * e, 0.5f, loss); }

// Values beyond +-3 become +-3; everything else, NaN included, stays.
inline float clip_value(float g) {
    if (g > GRAD_LIMIT) return GRAD_LIMIT;
    if (g < -GRAD_LIMIT) return -GRAD_LIMIT;
    return g;
}

// Nearly every entry is within +-3: one comparison lets it pass, and only the
// others (NaN among them) meet the rule.
inline void clip_gradient(float *g, int n) {
    for (int i = 0; i < n; ++i)
        if (!(fabsf(g[i]) <= GRAD_LIMIT)) g[i] = clip_value(g[i]);
}

// The learning rate halves at epochs 4096, 8192, 12288 and 16384.
inline bool halves_learning_rate(int epoch) { return epoch > 0 && epoch % HALVING_PERIOD == 0; }
inline float halved(float rate) { return rate * 0.5f; }

inline bool converged(float loss) { return loss < LOSS_THRESHOLD; }

// One line every 1024 epochs, and one for the converging epoch.
inline bool logs_epoch(int epoch, float loss) { return epoch % LOG_PERIOD == 0 || converged(loss); }
