// Forecasts further ahead: after every sample, the forecasts for 2 to
// STREAM_HORIZON samples ahead (the next sample's is the learner's own), each
// a weighing of three forecasters by their own errors at that horizon: the
// last value repeated, the linear models fed their own forecasts, and the
// network fed its own. Each horizon has its own interval and its own record:
// an h-step forecast is scored when its value comes, h samples later, and the
// horizon's conformal interval learns its error then, so that its coverage is
// kept horizon by horizon.
//
// STREAM_HORIZON is a build setting (it fixes memory): at 1, the default, the
// record is empty and nothing here runs.
#pragma once

#include <stdint.h>

#include "autoregression.h"
#include "combination.h"
#include "interval.h"
#include "stream_model.h"

// The forecasters weighed at every horizon, in the order of the learner's own.
inline constexpr int AHEAD_FORECASTERS = 3;
// Horizons 2 .. STREAM_HORIZON (one, unused, at horizon 1: no array is empty).
inline constexpr int AHEAD_SLOTS = STREAM_HORIZON > 1 ? STREAM_HORIZON - 1 : 1;

// What was made after one sample for one horizon: offsets from the origin.
struct AheadMade {
    float forecasts[AHEAD_FORECASTERS];
    float forecast;    // their weighing: the forecast
    float half_width;  // its interval's (negative: none)
    float last_seen;   // the value it was made after, for "last repeated"
};

// Made after sample m for horizon h, at made[m % H][h - 2]: the forecasts
// still waiting for their values.
template <int H>
struct AheadRecord {
    AheadMade made[H][H - 1];
    Combination mix[H - 1];
    ConformalInterval interval[H - 1];
    uint64_t scored[H - 1];  // forecasts whose values came
    uint64_t intervals[H - 1], inside[H - 1];
    double model_square_sum[H - 1], naive_square_sum[H - 1], width_sum[H - 1];
};
template <>
struct AheadRecord<1> {};
using AheadState = AheadRecord<STREAM_HORIZON>;

// The working memory of the forecasts ahead: the linear models' coefficients.
template <int H>
struct AheadWork {
    ArCoefficients coefficients;
};
template <>
struct AheadWork<1> {};
using AheadScratch = AheadWork<STREAM_HORIZON>;

// Where the linear models' coefficients go when forecasts ahead need them (NULL: they do not).
ArCoefficients *ahead_coefficients(AheadScratch *scratch);

// No forecast made, nothing scored.
void ahead_start(AheadState *ahead, float miss_target);

// Forgets the forecasters' records and the intervals' errors (the linear models start again).
void ahead_restart(AheadState *ahead, float miss_target);

// The value of sample `sample` came: scores the forecasts made for it h
// samples before, for every h from 2. A flagged value (an anomaly) teaches
// the forecasters nothing, and the intervals count it as a miss without
// learning its error, as at one step.
void ahead_score(AheadState *ahead, uint64_t sample, float value, bool anomaly, float floor, float miss_target);

// After sample `sample`: the forecasters' forecasts for horizons 2 .. H
// (paths[h - 2]) weighed into the forecasts, with their intervals.
void ahead_make(AheadState *ahead, uint64_t sample, const float paths[AHEAD_SLOTS][AHEAD_FORECASTERS],
                float last_seen, float floor);

// The forecast made after `sample` for h samples later (2 .. H).
const AheadMade *ahead_made(const AheadState *ahead, uint64_t sample, int h);

// The origin moved by `shift`: every level kept moves with it.
void ahead_move(AheadState *ahead, double shift);

// Horizon h's record: forecasts scored, their squared errors' sums (the
// forecast's and "last repeated"'s), intervals, inside, widths' sum.
struct AheadScores {
    uint64_t scored, intervals, inside;
    double model_square_sum, naive_square_sum, width_sum;
};
AheadScores ahead_scores(const AheadState *ahead, int h);

// Every number of the record finite.
bool ahead_is_finite(const AheadState *ahead);
