// The learner's network and learning settings, named once, from the build's
// settings (stream_settings.h).
#pragma once

#include "ai/gru_nn.h"

#include "stream_settings.h"

// The values a sample has, one a channel: every channel has a network of its
// own, which sees every channel and predicts its own channel's next change.
inline constexpr int STREAM_CHANNELS = LARKSPUR_STREAM_CHANNELS;
static_assert(STREAM_CHANNELS >= 1 && STREAM_CHANNELS <= 16, "a sample has 1 to 16 channels");
// I: for every channel, its own first: the latest value, scaled, and the
// change the linear models expect next
inline constexpr int STREAM_INPUTS = 2 * STREAM_CHANNELS;
inline constexpr int STREAM_HIDDEN = LARKSPUR_STREAM_HIDDEN;
inline constexpr int STREAM_OUTPUTS = 1;  // O: the next change of its channel, scaled
inline constexpr int STREAM_PARAMS = gru_param_size(STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS);

// Each sample trains on the window of the last STREAM_WINDOW + 1 samples:
// STREAM_WINDOW steps, each predicting the next sample from the current one.
inline constexpr int STREAM_WINDOW = LARKSPUR_STREAM_WINDOW;
// Forecasts 1 to STREAM_HORIZON samples ahead (horizon.h).
inline constexpr int STREAM_HORIZON = LARKSPUR_STREAM_HORIZON;
// The firmware prints the forecasts ahead after every sample (else on "ahead").
inline constexpr bool AHEAD_EVERY = LARKSPUR_STREAM_AHEAD_EVERY != 0;
static_assert(STREAM_HORIZON >= 1 && STREAM_HORIZON <= 64, "the horizon is 1 to 64 samples");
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

// The interval around every forecast: the share of values it should hold,
// in percent, and how many samples the running size of the errors remembers.
inline constexpr int STREAM_COVERAGE = LARKSPUR_STREAM_COVERAGE;
inline constexpr float INTERVAL_MEMORY = LARKSPUR_STREAM_INTERVAL_MEMORY;
// A value whose error is more than ANOMALY_FACTOR times the 98th percentile of
// the recent errors (relative to their size) is flagged as an anomaly and
// opens an event; the event's values are, unless LEARN_ANOMALIES, not learned
// from (the forecast without them is learned in their place) until it ends,
// or until it has lasted EVENT_LIMIT values (the default of the setting):
// then it is the series' new normal, a change of regime, and learned from.
inline constexpr float ANOMALY_FACTOR = LARKSPUR_STREAM_ANOMALY_FACTOR;
inline constexpr uint32_t EVENT_LIMIT = LARKSPUR_STREAM_EVENT_LIMIT;
inline constexpr bool LEARN_ANOMALIES = LARKSPUR_STREAM_LEARN_ANOMALIES;

// The instructions a sample may take on a Cortex-M33, by default (0: no
// bound; the network trains two epochs over the window every sample).
inline constexpr uint32_t STREAM_BUDGET = LARKSPUR_STREAM_BUDGET;
// The cores the network's training runs on, by default: 1, or 2 (with a
// budget): the second core trains.
inline constexpr uint32_t STREAM_CORES = LARKSPUR_STREAM_CORES;
static_assert(STREAM_CORES == 1 || (STREAM_CORES == 2 && STREAM_BUDGET > 0),
              "the stream runs on one core, or on two with a budget a sample");

static_assert(STREAM_COVERAGE >= 50 && STREAM_COVERAGE <= 99, "the interval's coverage is a percentage from 50 to 99");
static_assert(ANOMALY_FACTOR >= 1.0f && EVENT_LIMIT >= 1 && EVENT_LIMIT <= 100000,
              "anomalies lie beyond the interval, and an event lasts 1 to 100000 values before it is the new normal");
static_assert(STREAM_AR_ORDER >= 1 && STREAM_AR_ORDER + 1 <= STREAM_WINDOW + 1,
              "the linear models' changes must fit the window");
static_assert(STREAM_WINDOW >= 1 && STREAM_EPOCHS >= 1 && STREAM_RATE > 0.0f && CHECKPOINT_EVERY >= 1,
              "the stream's window, epochs, rate and checkpoint interval must be positive");

// The learner takes values up to this magnitude: it squares differences
// of values, which must stay finite in single precision.
inline constexpr double VALUE_LIMIT = 1e18;

// Values other than 0 below this magnitude are rejected too: their changes,
// squared in single precision, would fall below its normal range (about
// 1.2e-38) and the series would look as if it never changed. Down to here,
// changes of a thousandth of a value still square to normal numbers.
inline constexpr double VALUE_LEAST = 1e-15;

