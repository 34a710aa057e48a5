// Learning a series while it arrives: for each new sample, score the forecasts
// made for it, then learn from it and forecast the next one, from the samples
// so far and never from later ones. Three forecasters take part:
//   "next = last";
//   the linear models: autoregressions of orders 1 to 32, on the values and
//     on their changes, refitted at every sample (autoregression.h), and
//     weighed against one another and "next = last" by their recent errors;
//   the network: a GRU cell trained on the window of the latest samples,
//     with the linear models' expected change among its inputs.
// The firmware's forecast weighs the three by their recent errors
// (combination.h): where the series has nothing to learn it stays with
// "next = last", where a linear model does best it follows it, and where the
// network sees more it follows the network.
#pragma once

#include <stdint.h>

#include "ai/adam_optim.h"
#include "larkspur_stream.h"
#include "autoregression.h"
#include "combination.h"
#include "cross.h"
#include "horizon.h"
#include "interval.h"
#include "stream_model.h"

// Values are kept as single-precision offsets from an origin held in double:
// the first value, moved to the latest one whenever the series has drifted
// more than ORIGIN_REACH typical changes away from it. A float offset then
// resolves a change to 1/ORIGIN_REACH of a typical one or better, whatever the
// magnitude of the values (100000000, 100000001, ... learn like 0, 1, ...).
inline constexpr double ORIGIN_REACH = 4096.0;

// The forecasters weighed against one another: "next = last", the linear
// models' orders and, with several channels, the cross-channel terms,
// combined into one linear forecast; then "next = last", that linear forecast
// and the network's, combined into the firmware's forecast.
inline constexpr int LINEAR_FORECASTERS = 1 + 2 * AR_ORDER_COUNT + (STREAM_CHANNELS > 1 ? 1 : 0);
enum Forecaster { NAIVE, LINEAR, NETWORK, FORECASTERS };
// On offer while an event is open: halfway between the two below (the first
// choice, before any event has been scored), the forecast without the event,
// and the event's latest value.
enum EventForecaster { EVENT_HEDGE, EVENT_REFERENCE, EVENT_LAST, EVENT_FORECASTERS };
// The most values an event may last before it is the new normal, and the
// values after a change of regime before values are flagged again.
inline constexpr uint32_t EVENT_LIMIT_MAX = 100000;
inline constexpr uint32_t EVENT_SETTLE = 16;

// Everything that decides the firmware's future output, but the optimiser's
// moments: what a checkpoint keeps with them (saved_state.h lays it out).
struct StreamState {
    uint64_t lines;     // input lines read, accepted or rejected
    uint64_t rejected;  // lines that were not a sample
    uint64_t samples;   // accepted samples
    uint64_t missing;   // of them, those without a value in this channel (kept with several channels)
    uint64_t imported_at;  // the samples of the state last imported, learned elsewhere (0: none)

    double origin;  // the value the offsets below are relative to

    // Running means over the last STATS_MEMORY samples or so (all of them
    // while there are fewer): of the values' offsets, of their squared
    // deviations from that mean (the spread, squared), and of the squared
    // changes (the scale, squared). The network's input is (x - mean) /
    // spread, its output the next change in units of the scale, so an output
    // of 0 repeats the last value; the linear models work in the same terms.
    float value_mean;
    float value_square_mean;
    float change_square_mean;

    float last_seen;  // offset of the latest value, as it came (the window may hold its forecast)
    float window[STREAM_WINDOW + 1];  // offsets of the latest samples, oldest first
    uint32_t window_length;
    float linear_window[STREAM_WINDOW + 1];  // the linear forecast made after each of them

    // The network's units: the mean, spread and scale as they were at sample
    // 1, 2, 4, ... 256 and every 256 samples since. Its inputs are the value,
    // (x - mean) / spread, and the change the linear models expected next,
    // its output the next change, both in units of the scale. Held between
    // those samples, so that the pass that makes a forecast is also the next
    // sample's first forward pass.
    float network_mean, network_spread, network_scale;

    Autoregression linear;
    CrossRegression cross;  // the cross-channel terms (with several channels)
    Combination linear_mix;  // of "next = last" and the linear models' orders
    Combination final_mix;   // of the forecasters
    float linear_forecasts[LINEAR_FORECASTERS];  // made for the next sample
    float forecasts[FORECASTERS];                // made for the next sample
    float forecast;  // offset of the firmware's forecast for the next sample, once there is a sample

    // Squared errors, over samples 2 on, of the firmware's forecasts and of
    // each forecaster alone.
    double model_square_sum;
    double square_sums[FORECASTERS];

    // The interval around the forecast, and the same method on "next = last"
    // for comparison; the half-widths made for the next sample (negative:
    // none yet), and the record of the samples that had one.
    ConformalInterval interval, naive_interval;
    float half_width, naive_half_width;
    float anomaly_limit;  // the error beyond which the next value is flagged (negative: none yet)
    uint64_t intervals, inside;
    double width_sum, naive_width_sum;

    // Anomalies and events. A value far from the forecast made without the
    // event (the reference), or a sensor stuck, opens an event; every value
    // after it that is still far, or stuck, is flagged too, and the first one
    // back in the normal band ends it. Nothing is learned from an event's
    // values while it is open: the window holds the reference in their place
    // (within the range the window held), the network and the linear models
    // wait, so an event that ends leaves the model as it was. One that lasts
    // event_limit values is the series' new normal (a change of regime): its
    // values go back into the window and are learned from.
    uint64_t anomalies, regimes, events;
    uint64_t event_start;   // the open event's first sample (0: none open)
    uint32_t event_length;  // its values so far
    uint32_t settle;        // values left, after a change of regime, before flags resume
    float event_values[STREAM_WINDOW + 1];  // the open event's latest values, as they came, oldest first
    float event_low, event_high;  // the range of the window's values when it opened
    float reference;  // the forecast made without the event (the one printed is chosen among those on offer)
    float event_forecasts[EVENT_FORECASTERS];  // on offer for the next value, while an event is open
    Combination event_mix;  // their record, over the values that came while an event was open
    uint64_t repeats;     // values equal to the one before, but for those flagged as stuck
    uint32_t repeat_run;  // ... in a row, up to the latest
    RunningMedian widths, naive_widths;  // of the intervals made, and of "next = last"'s

    // With a budget a sample (LearnerSettings.budget), the network forecasts
    // from its state carried along the series, one step a sample: the state
    // after the values before the latest. And it trains in rounds: a round
    // takes the window's inputs and targets as they are at its first sample,
    // runs the forward pass, the backward pass and the update as units of
    // work, as many each sample as the budget holds; the update takes over at
    // the sample that finishes it. Unused (zero) without a budget.
    float live_hidden[STREAM_HIDDEN];
    uint64_t round_start;  // the open round's first sample (0: none open)
    uint32_t round_steps;  // its steps: the window's, then
    uint32_t round_done;   // its units done: forward steps, backward steps, then the update
    float round_inputs[STREAM_WINDOW][STREAM_INPUTS];
    float round_targets[STREAM_WINDOW];

    // The forecasts 2 .. STREAM_HORIZON samples ahead, waiting for their
    // values, and each horizon's record (empty at horizon 1).
    AheadState ahead;

    float params[STREAM_PARAMS];
    int32_t adam_t;  // the optimiser's step count
};

// How the learner runs, given at run time: nothing here changes its memory
// or what its state holds.
struct LearnerSettings {
    float miss_target;     // the share of values the intervals are to miss: 1 - coverage
    float anomaly_factor;  // a value is flagged beyond this many times the errors' 98th percentile
    bool learning;         // the network trains on every sample (false: it forecasts only)
    uint32_t event_limit;  // the values an event lasts before it is the new normal: 1 to EVENT_LIMIT_MAX
    // Instructions a sample may take on a Cortex-M33 (learner_budget_least(cores) and
    // up; 0: no bound, every sample trains two epochs over the whole window).
    uint32_t budget;
    // 1, or 2 (with a budget): the rounds run on a second core, in
    // learner_train; learner_add keeps the schedule and takes their update over.
    uint32_t cores;
};

// A state read from bytes, before it is checked and made the learner's.
struct IncomingState {
    StreamState state;
    float m[STREAM_PARAMS];
    float v[STREAM_PARAMS];
};

// What the forward pass keeps for the backward pass: the states and gates.
struct ForwardPass {
    float h_seq[STREAM_WINDOW + 1][STREAM_HIDDEN];
    float z_seq[STREAM_WINDOW][STREAM_HIDDEN];
    float r_seq[STREAM_WINDOW][STREAM_HIDDEN];
    float ht_seq[STREAM_WINDOW][STREAM_HIDDEN];
};

// On a second core, a round's update, to be taken over by the first at the
// sample the schedule gives.
struct NextUpdate {
    float params[STREAM_PARAMS], m[STREAM_PARAMS], v[STREAM_PARAMS];
    int32_t t;
};

// One pass over the window, every epoch: what the forward pass keeps for the
// backward pass (then, on a second core, the update), the outputs' errors,
// the gradients.
struct TrainingMemory {
    float grad[STREAM_PARAMS];
    float x_seq[STREAM_WINDOW + 1][STREAM_INPUTS];
    union {
        ForwardPass pass;
        NextUpdate next;
    };
    float y_seq[STREAM_WINDOW][STREAM_OUTPUTS];
    float err_seq[STREAM_WINDOW][STREAM_OUTPUTS];
    float dh[STREAM_HIDDEN];
};

// The flash where checkpoints go, as the firmware describes it (see
// larkspur_stream.h), and where the slots stand.
using FlashDevice = lks_flash;
inline constexpr uint32_t FLASH_PAGE_LIMIT = 1024;  // the largest page the learner programs

struct Slots {
    bool present;             // a flash device was given
    FlashDevice flash;
    uint32_t slot_bytes;      // each slot: whole sectors
    int newest;               // the newest valid slot, -1: none
    uint32_t newest_sequence;
    uint64_t newest_samples;  // the samples in it
    uint64_t saved_lines;     // the lines the learner had taken at the last save or resume
};

struct lks_learner;
using Learner = lks_learner;

// One channel of a learner: its series' state, its network and optimiser,
// and their working memory.
struct Channel {
    StreamState state;
    AdamOptimizer *optimizer;  // = &adam: its moments belong to the learning state too
    AdamOptimizer adam;
    float adam_m[STREAM_PARAMS], adam_v[STREAM_PARAMS];
    Learner *owner;  // the learner it is a channel of: its settings, and the other channels
    int index;       // its place there, from 0

    // Working memory, rewritten at every use: the training's, or a state
    // being checked, which then takes its place.
    union {
        TrainingMemory training;
        IncomingState incoming;
    };
    // The forecast's pass over the window is the forward pass of the next
    // sample's first epoch, while the parameters (and the working memory) stay as they are.
    bool forward_kept;
    // With a budget: the carried state after the latest value, as the last
    // forecast made it; and whether the working memory holds the open round's
    // units done so far (not after a state was read into it).
    float live_next[STREAM_HIDDEN];
    bool live_kept;
    bool round_kept;
    // With two cores: the rounds the first core handed to the second, and
    // those the second finished (its update waiting in the working memory).
    // Each written by one core only, read by the other with acquire.
    uint32_t rounds_posted, rounds_finished;
    // The linear models' regressors, their forecasts of the changes, and the
    // factorisation's working memory.
    float regressors[AR_TERMS];
    float linear_changes[2 * AR_ORDER_COUNT];
    ArScratch ar_scratch;
    AheadScratch ahead_scratch;
    // The linear models' forecasts ahead (their weighing), for the networks of every channel.
    float linear_ahead[AHEAD_SLOTS];
    // The cross-channel terms' regressors at the latest sample, and their
    // coefficients now (all 0 when the factorisation failed).
    float cross_z[CROSS_TERMS];
    float cross_c[CROSS_TERMS];
};

// A learner: everything it holds lives here, in memory its user provides;
// nothing on the heap, nothing shared between learners. It is used in place
// (it points into itself): copy it only as bytes through export and import.
struct lks_learner {
    Channel channel[STREAM_CHANNELS];
    LearnerSettings settings;
    Slots slots;
    uint32_t checkpoint_every;  // samples between the saves lks_add makes (0: none)
    uint8_t page[FLASH_PAGE_LIMIT];  // a flash page on its way in or out
    char problem[160];               // why the last state read was refused
};

// What one sample brought: the forecast that was made for it, if any.
struct Scored {
    double forecast;
    double low, high;       // its interval's ends, where it had one
    uint64_t event;         // the event it is in, opened, ended or made the new normal (1, 2, ...; 0: none)
    float forecast_offset;  // the forecast as the learner kept it: from the origin
    float error;            // sample minus forecast
    uint32_t event_ended;   // > 0: it is back in the normal band, and the event ended after this many values
    // > 0: the event went on for event_limit values and is the series' new
    // normal (this value is not flagged): how many, learned with this one.
    uint32_t regime_change;
    bool forecast_made;  // false for the first sample
    bool missing;        // the sample had no value in this channel: nothing scored or learned
    bool has_interval;   // an interval was made for it (low, high)
    bool inside;         //   and the value fell in it
    bool anomaly;        // flagged: in an event, not learned from (the reference is, in its place)
    bool event_opened;   // it opened the event
    bool linear_reset;   // the linear models' statistics overflowed and started again
};

// The default settings: the build's coverage and anomaly factor, learning on.
LearnerSettings learner_default_settings(void);

// The least budget a sample (LearnerSettings.budget) that trains the network:
// the sample path's own cost and, on one core, the largest unit of a round;
// on two, the taking over of the second core's update.
uint32_t learner_budget_least(uint32_t cores);

// The most instructions a sample takes on a Cortex-M33 with these settings:
// the budget, or without one an estimate from the costs measured.
uint32_t learner_sample_cost(const LearnerSettings *settings);

// Round work a sample may do, in Cortex-M33 instructions: with one core, the
// budget less the sample path's own cost; with two, most of the budget (the
// second core's whole time a sample, less a margin).
uint32_t learner_train_allowance(const LearnerSettings *settings);

// The budget that gives one core this allowance.
uint32_t learner_one_core_budget(uint32_t allowance);

// On the second core: runs the rounds the first handed over, if any, their
// updates to the working memory. True when it trained.
bool learner_train(Learner *learner);

// With two cores: waits until the second has finished what it was given (so
// that the working memory and the parameters may change).
void learner_wait_trainer(Learner *learner);

// Sets the learner up in its memory (no flash device) and starts fresh.
void learner_create(Learner *learner, const LearnerSettings *settings = nullptr);

// Forgets everything: the starting weights, zero moments, no samples.
void learner_start_fresh(Learner *learner);

// One sample: scores the forecast made for it, learns from the window that
// ends with it, and forecasts the next one. |value| <= VALUE_LIMIT.
Scored learner_add(Learner *learner, double value);

// One sample of every channel: values[c], where present[c] (null: all are).
// A channel without a value scores and learns nothing, and its window holds
// its forecast in the value's place; the first sample has every value.
// scored[c] is channel c's.
void learner_add_sample(Learner *learner, const double *values, const bool *present, Scored *scored);

// True when every number of the learning state is finite.
bool learner_is_finite(const Learner *learner);

// Forgets what the linear models learned, the forecasters' records and the
// intervals' errors.
void learner_restart_linear(Learner *learner);

// Forgets what the network (its starting weights, zero moments) and the
// linear models learned, and keeps the rest: the samples, their window and
// scaling, the scores; then forecasts again.
void learner_restart_model(Learner *learner);

// Makes the forecast for the next sample again, from the current model.
void learner_refresh_forecast(Learner *learner);

// The unit of the linear models' regressors: the scale of the changes, or 1
// while the series has not changed.
float learner_linear_scale(const StreamState *state);

// A 64-bit count for printf's %llu.
inline unsigned long long ull(uint64_t n) { return static_cast<unsigned long long>(n); }

// The mean width of the intervals so far, and that of "next = last"'s.
double learner_mean_width(const StreamState *state);
double learner_naive_mean_width(const StreamState *state);

// The samples whose forecasts have been scored: all but the first.
uint64_t learner_scored(const StreamState *state);

// The forecast for the next sample, in the values' own terms.
double learner_forecast(const StreamState *state);

// The forecast h samples ahead (1 .. STREAM_HORIZON) made after the latest
// sample, with its interval's half-width, and horizon h's record.
AheadMade learner_ahead(const StreamState *state, int h);
AheadScores learner_ahead_scores(const StreamState *state, int h);

// Mean squared errors so far: the firmware's forecasts', and one forecaster's alone.
double learner_model_mse(const StreamState *state);
double learner_forecaster_mse(const StreamState *state, Forecaster forecaster);
double learner_naive_mse(const StreamState *state);
