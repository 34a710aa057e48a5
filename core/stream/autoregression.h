// Linear forecasts of the next change: autoregressions of every order at once,
// fitted online by exponentially weighted least squares.
//
// At time t the regressors are z = [1, (x_t - mean) / scale, d_t / scale, ...,
// d_{t-AR_ORDER+1} / scale], where d_t = x_t - x_{t-1}, and the target is the
// next change d_{t+1} / scale. Two nested families of models share them:
//   level family, order p: 1, the level and p - 1 changes: an autoregression
//     of order p on the values, with a constant;
//   change family, order p: 1 and p changes: an autoregression of order p on
//     the changes, with a drift (no pull back to a mean).
// The fit of a nested model is the leading block of one Cholesky factor, so one
// factorisation a family gives the forecasts of all its orders: with G = L L^T
// (G the models' normal equations), w = L^-1 b and u = L^-1 z, the forecast of
// the model with the first k terms is u_0 w_0 + ... + u_{k-1} w_{k-1}.
//
// The normal equations are kept as means (the Gram matrix of z and its
// moments with the target), each new row weighing 1/rows, or 1/LINEAR_MEMORY
// once there are that many, in the coordinates of the latest mean and scale:
// when those move, the statistics are re-expressed exactly (z' = T z), so
// every row counts as if it had been made with today's scaling. A ridge of
// LINEAR_RIDGE on the diagonal keeps every factorisation well defined, and
// pulls the coefficients towards 0: towards "next = last".
#pragma once

#include <stdint.h>

#include "stream_model.h"

inline constexpr int AR_ORDER = STREAM_AR_ORDER;
inline constexpr int AR_TERMS = AR_ORDER + 2;  // 1, the level, AR_ORDER changes
inline constexpr int AR_GRAM = AR_TERMS * (AR_TERMS + 1) / 2;

// Rows are learned once this many values are in: so many changes that the
// orders a yearly cycle of months needs never see a missing one.
inline constexpr int AR_FIRST_ROW_VALUES = 14;

struct Autoregression {
    float gram[AR_GRAM];     // mean of z z^T, lower triangle row by row
    float moment[AR_TERMS];  // mean of z y
    uint64_t rows;           // rows learned
    float mean, scale;       // the coordinates of the statistics
};

// The orders whose forecasts the firmware weighs, in each family.
inline constexpr int AR_ORDERS_USED[] = {1, 2, 4, 8, 12, 16, 24, 32};
inline constexpr int AR_ORDER_COUNT = sizeof AR_ORDERS_USED / sizeof AR_ORDERS_USED[0];
static_assert(AR_ORDERS_USED[AR_ORDER_COUNT - 1] <= AR_ORDER, "an order used exceeds AR_ORDER");

// The regressors at the latest of n values (offsets, oldest first), in the
// model's coordinates; changes before the first value count as 0.
void ar_regressors(const Autoregression *ar, const float *values, int n, float z[AR_TERMS]);

// Learns one row: regressors z (in the model's coordinates) and the change
// that followed them.
void ar_learn(Autoregression *ar, const float z[AR_TERMS], float change);

// Re-expresses the statistics in new coordinates.
void ar_move_coordinates(Autoregression *ar, float mean, float scale);

// The working memory of a forecast: a factorisation of one family's block.
inline constexpr int AR_FAMILY_TERMS = AR_TERMS - 1;  // AR_ORDER + 1 each
struct ArScratch {
    float L[AR_FAMILY_TERMS * (AR_FAMILY_TERMS + 1) / 2];
    float w[AR_FAMILY_TERMS], u[AR_FAMILY_TERMS];
};

// The coefficients of the orders used, for forecasts further ahead: in each
// family (level first), order p's forecast of the next change, in units of the
// scale, is the sum of c[k] times the family's k-th regressor over its p + 1
// terms: the same model as the running sums of the forecast, from L^T c = w.
struct ArCoefficients {
    float c[2][AR_ORDER_COUNT][AR_FAMILY_TERMS];
};

// The forecasts of the next change for the orders used, level family first
// (2 * AR_ORDER_COUNT of them). False when a factorisation failed (the
// statistics are not finite): nothing is written then. With coefficients, the
// orders' coefficients too (the forecasts are the same bits either way).
bool ar_forecast(const Autoregression *ar, const float z[AR_TERMS], float changes[2 * AR_ORDER_COUNT],
                 ArScratch *scratch, ArCoefficients *coefficients = nullptr);

// Model m's forecast of the next change (m < AR_ORDER_COUNT: the level
// family's orders, then the change family's), in units of the scale, from
// its coefficients and regressors z in the model's coordinates.
float ar_change_with(const ArCoefficients *coefficients, int m, const float z[AR_TERMS]);

// The regressors one step on, in the same coordinates, after a change of
// `change` (in units of the scale): the level moves by it, the changes shift.
void ar_step_regressors(float z[AR_TERMS], float change);
