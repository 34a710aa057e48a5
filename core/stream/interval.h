// An interval around every forecast, learned online from the forecasts' own
// errors, with no assumption about their distribution (adaptive conformal
// prediction): each error is divided by the running root mean square of the
// errors before it, the interval's half-width is a quantile of the latest
// INTERVAL_SCORES such scores times that root mean square, and the quantile's
// level is nudged after every sample, up after a miss and down after a hit,
// so that the share of values inside tracks the coverage asked for whatever
// the errors are like. The width never passes the largest of those errors
// themselves: a score taken when the errors were tiny (a quiet stretch, then
// a surprise) would otherwise multiply a larger root mean square later.
#pragma once

#include <stdint.h>

#include "stream_model.h"

inline constexpr int INTERVAL_SCORES = 200;

struct ConformalInterval {
    float scores[INTERVAL_SCORES];  // |error| / rms before it, the latest, as a ring
    float sorted[INTERVAL_SCORES];  // the same scores, ascending
    float sizes[INTERVAL_SCORES];   // the same errors' sizes, |error|, in the same ring
    uint32_t count;                 // scores held
    uint32_t next;                  // where the next one goes
    float miss_rate;                // the level is 1 - miss_rate, nudged to keep coverage (below
                                    // 0: the largest score, above 1: width 0)
    float error_square_mean;        // running mean of the squared errors
    uint64_t errors;                // errors learned
};

// Scores held before the interval is given, and before values are flagged.
inline constexpr uint32_t INTERVAL_FIRST = 5;
inline constexpr uint32_t ANOMALY_FIRST = 20;

// miss_target: the share of values the intervals are to miss (1 - coverage).
void interval_start(ConformalInterval *interval, float miss_target);

// Errors are measured against their running root mean square, but never
// against less than `floor`: below the values' own resolution, differences are
// rounding, not errors.

// The half-width of the interval for the next value, at most the largest
// error held, or a negative number while too few errors have been learned.
float interval_half_width(const ConformalInterval *interval, float floor);

// The size of error beyond which a value is an anomaly: factor times the
// errors' 98th percentile, or a negative number while too few errors have
// been learned.
float interval_anomaly_limit(const ConformalInterval *interval, float floor, float factor);

// Learns a forecast's error and whether the value fell inside the interval
// made for it (only if one was made). An anomaly counts as a miss, but its
// error is not learned: its size would hide the next ones.
void interval_learn(ConformalInterval *interval, float error, bool had_interval, bool inside, float floor,
                    bool anomaly, float miss_target);

// The median of a quantity seen once a sample, in constant memory: the P²
// estimate (five markers whose heights follow the minimum, the quartiles,
// the median and the maximum, moved by piecewise-parabolic steps). Exact up
// to five values, then an estimate that follows the median closely on long
// runs.
struct RunningMedian {
    float height[5];       // the markers' heights, ascending (the first values, while fewer than five)
    uint64_t position[5];  // their ranks among the values seen, from 0
    uint64_t count;        // values seen
};

void median_start(RunningMedian *median);
void median_add(RunningMedian *median, float value);
// The median so far (0 with no value).
float median_value(const RunningMedian *median);
