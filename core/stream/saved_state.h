// The learning state as bytes, the same on every target: the fields below in
// this order, each little-endian (unsigned integers of 4 or 8 bytes, IEEE
// single and double precision), with no padding and nothing that depends on
// the size of a pointer. A checkpoint slot holds these bytes after its header.
#pragma once

#include <stdint.h>

#include "learner.h"

// What the state's bytes follow on: its format, and the shape and settings
// it was made with (a state made otherwise is another firmware's).
struct StateHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t sequence;       // a checkpoint's: one more than the slot it replaced
    uint32_t payload_bytes;  // the state's bytes after the header
    uint32_t inputs, hidden, outputs;
    uint32_t window, epochs;
    float rate;
    uint32_t channels, horizon;  // values a sample, samples ahead forecast
};

template <typename Fields>
constexpr void header_fields(Fields &f, StateHeader &h) {
    f.u32(h.magic);
    f.u32(h.version);
    f.u32(h.sequence);
    f.u32(h.payload_bytes);
    f.u32(h.inputs);
    f.u32(h.hidden);
    f.u32(h.outputs);
    f.u32(h.window);
    f.u32(h.epochs);
    f.f32(h.rate);
    f.u32(h.channels);
    f.u32(h.horizon);
}

inline constexpr uint32_t STATE_MAGIC = 0x504B434Cu;  // "LCKP" as its bytes come
inline constexpr uint32_t STATE_VERSION = 10;

template <typename Fields>
constexpr void interval_fields(Fields &f, ConformalInterval &c) {
    f.f32s(c.scores, INTERVAL_SCORES);
    f.f32s(c.sorted, INTERVAL_SCORES);
    f.f32s(c.sizes, INTERVAL_SCORES);
    f.u32(c.count);
    f.u32(c.next);
    f.f32(c.miss_rate);
    f.f32(c.error_square_mean);
    f.u64(c.errors);
}

// The forecasts ahead and their records: nothing at horizon 1.
template <typename Fields>
constexpr void ahead_fields(Fields & /*f*/, AheadRecord<1> & /*a*/) {}
template <typename Fields, int H>
constexpr void ahead_fields(Fields &f, AheadRecord<H> &a) {
    for (auto &made : a.made)
        for (AheadMade &m : made) {
            f.f32s(m.forecasts, AHEAD_FORECASTERS);
            f.f32(m.forecast);
            f.f32(m.half_width);
            f.f32(m.last_seen);
        }
    for (int k = 0; k < H - 1; ++k) {
        f.f32s(a.mix[k].square_error, COMBINATION_MAX);
        f.u64(a.mix[k].scored);
        interval_fields(f, a.interval[k]);
        f.u64(a.scored[k]);
        f.u64(a.intervals[k]);
        f.u64(a.inside[k]);
        f.f64(a.model_square_sum[k]);
        f.f64(a.naive_square_sum[k]);
        f.f64(a.width_sum[k]);
    }
}

template <typename Fields>
constexpr void median_fields(Fields &f, RunningMedian &m) {
    f.f32s(m.height, 5);
    for (uint64_t &position : m.position) f.u64(position);
    f.u64(m.count);
}

// The one list of a channel's fields, in their order, for writing, reading and
// counting them: f.u32(x), f.i32(x), f.u64(x), f.f32(x), f.f64(x) for one
// field, f.f32s(p, n) and f.f64s(p, n) for n of them.
template <typename Fields>
constexpr void state_fields(Fields &f, StreamState &s, float *adam_m, float *adam_v) {
    f.u64(s.lines);
    f.u64(s.rejected);
    f.u64(s.samples);
    if constexpr (STREAM_CHANNELS > 1) f.u64(s.missing);
    f.u64(s.imported_at);
    f.f64(s.origin);
    f.f32(s.value_mean);
    f.f32(s.value_square_mean);
    f.f32(s.change_square_mean);
    f.f32(s.last_seen);
    f.u32(s.window_length);
    f.f32s(s.window, STREAM_WINDOW + 1);
    f.f32s(s.linear_window, STREAM_WINDOW + 1);
    f.f32(s.network_mean);
    f.f32(s.network_spread);
    f.f32(s.network_scale);
    f.f32s(s.linear.gram, AR_GRAM);
    f.f32s(s.linear.moment, AR_TERMS);
    f.u64(s.linear.rows);
    f.f32(s.linear.mean);
    f.f32(s.linear.scale);
    if constexpr (STREAM_CHANNELS > 1) {
        f.f32s(s.cross.gram, CROSS_GRAM);
        f.f32s(s.cross.moment, CROSS_TERMS);
        f.u64(s.cross.rows);
    }
    f.f32s(s.linear_mix.square_error, COMBINATION_MAX);
    f.u64(s.linear_mix.scored);
    f.f32s(s.final_mix.square_error, COMBINATION_MAX);
    f.u64(s.final_mix.scored);
    f.f32s(s.linear_forecasts, LINEAR_FORECASTERS);
    f.f32s(s.forecasts, FORECASTERS);
    f.f32(s.forecast);
    f.f64(s.model_square_sum);
    f.f64s(s.square_sums, FORECASTERS);
    interval_fields(f, s.interval);
    interval_fields(f, s.naive_interval);
    f.f32(s.half_width);
    f.f32(s.naive_half_width);
    f.f32(s.anomaly_limit);
    f.u64(s.intervals);
    f.u64(s.inside);
    f.f64(s.width_sum);
    f.f64(s.naive_width_sum);
    f.u64(s.anomalies);
    f.u64(s.regimes);
    f.u64(s.events);
    f.u64(s.event_start);
    f.u32(s.event_length);
    f.u32(s.settle);
    f.f32s(s.event_values, STREAM_WINDOW + 1);
    f.f32(s.event_low);
    f.f32(s.event_high);
    f.f32(s.reference);
    f.f32s(s.event_forecasts, EVENT_FORECASTERS);
    f.f32s(s.event_mix.square_error, COMBINATION_MAX);
    f.u64(s.event_mix.scored);
    f.u64(s.repeats);
    f.u32(s.repeat_run);
    median_fields(f, s.widths);
    median_fields(f, s.naive_widths);
    f.f32s(s.live_hidden, STREAM_HIDDEN);
    f.u64(s.round_start);
    f.u32(s.round_steps);
    f.u32(s.round_done);
    f.f32s(s.round_inputs[0], STREAM_WINDOW * STREAM_INPUTS);
    f.f32s(s.round_targets, STREAM_WINDOW);
    ahead_fields(f, s.ahead);
    f.i32(s.adam_t);
    f.f32s(s.params, STREAM_PARAMS);
    f.f32s(adam_m, STREAM_PARAMS);
    f.f32s(adam_v, STREAM_PARAMS);
}

namespace saved_state_detail {
struct ByteCount {
    uint32_t bytes = 0;
    constexpr void u32(uint32_t & /*field*/) { bytes += 4; }
    constexpr void i32(int32_t & /*field*/) { bytes += 4; }
    constexpr void u64(uint64_t & /*field*/) { bytes += 8; }
    constexpr void f32(float & /*field*/) { bytes += 4; }
    constexpr void f64(double & /*field*/) { bytes += 8; }
    constexpr void f32s(float * /*fields*/, int n) { bytes += 4 * static_cast<uint32_t>(n); }
    constexpr void f64s(double * /*fields*/, int n) { bytes += 8 * static_cast<uint32_t>(n); }
};
constexpr uint32_t count_state_bytes() {
    ByteCount count;
    StreamState s{};
    state_fields(count, s, nullptr, nullptr);
    return count.bytes;
}
constexpr uint32_t count_header_bytes() {
    ByteCount count;
    StateHeader h{};
    header_fields(count, h);
    return count.bytes;
}
}  // namespace saved_state_detail

// A channel's bytes; the state is every channel's, in turn.
inline constexpr uint32_t CHANNEL_STATE_BYTES = saved_state_detail::count_state_bytes();
inline constexpr uint32_t STATE_BYTES = STREAM_CHANNELS * CHANNEL_STATE_BYTES;
inline constexpr uint32_t STATE_HEADER_BYTES = saved_state_detail::count_header_bytes();

// Takes n bytes of the state as they are written.
typedef void (*StateSink)(void *sink, const uint8_t *bytes, uint32_t n);

// This firmware's header, with the given sequence number.
StateHeader state_header(uint32_t sequence);

// Writes a header, STATE_HEADER_BYTES bytes, through put.
void state_header_write(const StateHeader *header, StateSink put, void *sink);

// Reads STATE_HEADER_BYTES bytes into a header.
StateHeader state_header_read(const uint8_t *bytes);

// The room a reason for refusing a state takes, its NUL included.
inline constexpr size_t STATE_PROBLEM_BYTES = sizeof(static_cast<Learner *>(nullptr)->problem);

// Why a header is not one of this firmware's states (its version, shape,
// settings or length), written into why (STATE_PROBLEM_BYTES), or null when
// it is. The magic number is the caller's.
const char *state_header_problem(const StateHeader *header, char *why);

// CRC-32 (the one of zlib, Ethernet and PNG) of n bytes, continuing from crc (0 to start).
uint32_t crc32_update(uint32_t crc, const void *bytes, uint32_t n);

// Writes the learner's state, STATE_BYTES bytes, through put.
void state_write(const Learner *learner, StateSink put, void *sink);

enum class StatePart {
    All,    // everything: a resume
    Model,  // only what the network learned (weights, moments, step count)
};

// Gives n bytes of a state, in order; false when they cannot be had.
typedef bool (*StateSource)(void *source, uint8_t *bytes, uint32_t n);

// Takes STATE_BYTES bytes from the source into the learner's working memory,
// every channel's into its own (the training pass it kept is lost, and no bit
// of its results changes);
// false when the source failed. Nothing of the learner's state changes.
bool state_take(Learner *learner, StateSource get, void *source);

// Checks the state taken against what this firmware could have written
// (finite numbers, counts and lengths that fit one another, levels within
// the values' limit): null, or why not (in the learner's problem text).
const char *state_check_taken(Learner *learner);

// Makes the state taken, once checked, the learner's (or its model part).
void state_apply_taken(Learner *learner, StatePart part);

// The same over STATE_BYTES bytes in memory: the check alone, and the check
// then, only when it holds, the state made the learner's. Returns null, or
// why not, and then the learner's state is as it was.
const char *state_check(Learner *learner, const uint8_t *bytes);
const char *state_read(Learner *learner, const uint8_t *bytes, StatePart part);
