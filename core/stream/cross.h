// Cross-channel terms: with several channels, one more linear forecast of a
// channel's next change, from the latest change of every channel, fitted
// online by exponentially weighted least squares as the autoregressions are
// (autoregression.h). The regressors are z = [1, d_0 / s_0, d_1 / s_1, ...],
// every channel's latest change in units of its own scale, the channel's own
// first and the others after it in turn; the target is the channel's next
// change in units of its scale. It is weighed among the linear models by its
// errors, so it counts where one channel tells what another does next.
//
// The normal equations are means: each new row weighs 1/rows, or
// 1/LINEAR_MEMORY once there are that many; a ridge of LINEAR_RIDGE on the
// diagonal keeps the factorisation well defined and pulls the coefficients
// towards 0: towards "next = last".
#pragma once

#include <stdint.h>

#include "stream_model.h"

inline constexpr int CROSS_TERMS = 1 + STREAM_CHANNELS;
inline constexpr int CROSS_GRAM = CROSS_TERMS * (CROSS_TERMS + 1) / 2;

struct CrossRegression {
    float gram[CROSS_GRAM];     // mean of z z^T, lower triangle row by row
    float moment[CROSS_TERMS];  // mean of z y
    uint64_t rows;              // rows learned
};

// Learns one row: the regressors z and the change y that followed them (in
// units of the channel's scale).
void cross_learn(CrossRegression *cross, const float z[CROSS_TERMS], float y);

// The coefficients c of the least-squares fit, (G + ridge I) c = b, by a
// Cholesky factorisation; false (nothing written) when a pivot is not
// positive and finite (the statistics are not finite).
bool cross_coefficients(const CrossRegression *cross, float c[CROSS_TERMS]);

// The forecast of the next change, in units of the scale: c . z, summed in order.
float cross_change(const float c[CROSS_TERMS], const float z[CROSS_TERMS]);
