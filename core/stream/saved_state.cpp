/*
 * Turns a learner's state and its header into little-endian bytes and back, and checks a state
 * that was read before it may replace the running one. Writer and Reader are handed to the same
 * field lists, so one list sets the byte order for both directions. Reading has three steps that
 * must stay in this order: state_take fills the channels' incoming states, state_check_taken
 * returns the reason to refuse them or null, and state_apply_taken copies them over. The incoming
 * states lie in the training's working memory, so reading discards the passes kept there even when
 * the state is then refused. state_check and state_read run these steps for bytes in memory.
 */
#include "saved_state.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iterator>

#include "stream_model.h"

namespace {

// Field by field into little-endian bytes, through the sink.
struct Writer {
    // Called without a test for null: whoever builds a Writer puts put_nothing here when no sink
    // was given.
    StateSink put;
    void *sink;

    // Shifts take the lowest byte first, so the output does not depend on the processor's own byte
    // order: 0x01020304 with n = 4 goes out as 04 03 02 01. n may be at most 8, the size of the
    // buffer.
    void bytes(uint64_t bits, int n) const {
        uint8_t out[8];
        for (int k = 0; k < n; ++k) out[k] = static_cast<uint8_t>(bits >> (8 * k));
        put(sink, out, static_cast<uint32_t>(n));
    }
    void u32(const uint32_t &x) const { bytes(x, 4); }
    void i32(const int32_t &x) const { bytes(static_cast<uint32_t>(x), 4); }
    void u64(const uint64_t &x) const { bytes(x, 8); }
    // The bit pattern is copied, not the number converted, so the value read back is equal to the
    // last bit. numbers_problem relies on this when it compares the linear models' coordinates
    // exactly.
    void f32(const float &x) const {
        uint32_t bits;
        memcpy(&bits, &x, 4);
        bytes(bits, 4);
    }
    void f64(const double &x) const {
        uint64_t bits;
        memcpy(&bits, &x, 8);
        bytes(bits, 8);
    }
    // Runs of floats go to the sink in blocks, not one by one (one copy of
    // the loop, not one a field).
    __attribute__((noinline)) void f32s(const float *p, int n) const {
        // Room for 16 floats of 4 bytes.
        uint8_t out[64];
        for (int k = 0; k < n;) {
            // The last block is shorter when n is no multiple of 16: 37 floats go out as blocks of
            // 16, 16 and 5, so the sink gets 64, 64 and 20 bytes. The bytes are those f32 would
            // give one float at a time.
            const int count = n - k < 16 ? n - k : 16;
            // The inner loop advances k along with b, which is why the outer loop has no step of
            // its own.
            for (uint8_t *b = out; b < out + size_t{4} * static_cast<size_t>(count); b += 4, ++k) {
                uint32_t bits;
                memcpy(&bits, &p[k], 4);
                for (int byte = 0; byte < 4; ++byte) b[byte] = static_cast<uint8_t>(bits >> (8 * byte));
            }
            put(sink, out, static_cast<uint32_t>(4 * count));
        }
    }
    void f64s(const double *p, int n) const {
        for (int k = 0; k < n; ++k) f64(p[k]);
    }
};

// Little-endian bytes back into fields, from a source that gives them in
// order, a few at a time; a source that fails gives zeros from there on.
struct Reader {
    StateSource get;
    void *source;
    // Starts true and stays false after the first failure. Whoever reads has to look at it at the
    // end, since the zeros that follow a failure do not tell themselves apart from real ones.
    bool ok;

    uint64_t bytes(int n) {
        uint8_t in[8] = {};
        // The && keeps a source that has failed from being called again.
        ok = ok && get(source, in, static_cast<uint32_t>(n));
        uint64_t bits = 0;
        // Testing ok for each byte drops whatever a failing source had already put into the
        // buffer, so a field is either read whole or zero.
        for (int k = 0; k < n; ++k) bits |= static_cast<uint64_t>(ok ? in[k] : 0) << (8 * k);
        return bits;
    }
    void u32(uint32_t &x) { x = static_cast<uint32_t>(bytes(4)); }
    // Goes through uint32_t so that the four bytes FF FF FF FF become -1 and not 4294967295.
    void i32(int32_t &x) { x = static_cast<int32_t>(static_cast<uint32_t>(bytes(4))); }
    void u64(uint64_t &x) { x = bytes(8); }
    void f32(float &x) {
        const uint32_t bits = static_cast<uint32_t>(bytes(4));
        memcpy(&x, &bits, 4);
    }
    void f64(double &x) {
        const uint64_t bits = bytes(8);
        memcpy(&x, &bits, 8);
    }
    // Runs of floats come from the source in blocks, not one by one (one
    // copy of the loop, not one a field).
    __attribute__((noinline)) void f32s(float *p, int n) {
        uint8_t in[64];
        for (int k = 0; k < n;) {
            const int count = n - k < 16 ? n - k : 16;
            // The source fails or succeeds for a whole block: when it fails, the up to 16 floats
            // of this block become zero, and so do those of the blocks after it.
            ok = ok && get(source, in, static_cast<uint32_t>(4 * count));
            for (const uint8_t *b = in; b < in + size_t{4} * static_cast<size_t>(count); b += 4, ++k) {
                const uint32_t bits = ok ? static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                               static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24
                                         : 0;
                memcpy(&p[k], &bits, 4);
            }
        }
    }
    void f64s(double *p, int n) {
        for (int k = 0; k < n; ++k) f64(p[k]);
    }
};

// Bytes in memory as a source.
struct MemorySource {
    // The next byte to read; it moves on with each call. No length is kept, so the memory must
    // hold as many bytes as the field list asks for.
    const uint8_t *at;
};
// Has no end to run into and so reports success each time, which lets the callers that read from
// memory leave Reader's ok aside.
bool from_memory(void *source, uint8_t *bytes, uint32_t n) {
    auto *m = static_cast<MemorySource *>(source);
    memcpy(bytes, m->at, n);
    m->at += n;
    return true;
}

// What a value's offset from the origin, and a squared difference of two
// values, can reach: both values lie within VALUE_LIMIT (and a float's
// rounding on top).
constexpr double LEVEL_LIMIT = 2 * VALUE_LIMIT * (1 + 1e-6);
// With the values' limit of 1e18 this is about 4e36, still below the largest float, about 3.4e38,
// so a mean of squares kept as a float can reach it without overflowing.
constexpr double SQUARE_LIMIT = LEVEL_LIMIT * LEVEL_LIMIT;

// Writes why into the learner's problem text (STATE_PROBLEM_BYTES) and returns it.
const char *because(char *why, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Text past STATE_PROBLEM_BYTES is cut off. No argument may point into why itself, as the text
// would be overwritten while it is being read; state_check_taken makes a copy for this reason.
const char *because(char *why, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The analyzer loses va_start here when the format is not the first argument.
    vsnprintf(why, STATE_PROBLEM_BYTES, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    return why;
}

// Takes a double so that a float is compared with the limit without rounding the limit first.
bool is_level(double x) { return isfinite(x) && fabs(x) <= LEVEL_LIMIT; }
bool is_mean_square(double x) { return isfinite(x) && x >= 0.0 && x <= SQUARE_LIMIT; }
// Has no upper limit short of infinity, because a sum grows with the number of samples.
bool is_sum_of_squares(double x) { return isfinite(x) && x >= 0.0; }

// The first of n floats that is not finite (or, with non_negative, below 0); n when none.
int first_bad(const float *p, int n, bool non_negative) {
    // isfinite catches a NaN, which the comparison with 0 would let through. A negative zero
    // counts as 0 and passes.
    for (int k = 0; k < n; ++k)
        if (!isfinite(p[k]) || (non_negative && p[k] < 0.0f)) return k;
    // n is no index into p: callers compare the result with n before they use it to print a value.
    return n;
}

// More lines than any stream can send: at a million a second, 146,000 years.
constexpr uint64_t COUNT_LIMIT = uint64_t{1} << 62;

// A count the state holds that another of its counts bounds: it can never
// be more than that one (a run of flags is made of anomalies, scored
// forecasts, and at most REGIME_RUN of them; ...).
struct CountBound {
    const char *name;
    uint64_t count;
    const char *bound_name;
    uint64_t bound;
};

// Runs before the other checks, which count on its bounds. Inside it the order matters too: the
// three basic counts are limited first, then tied to each other, and the rest are measured against
// them.
const char *counts_problem(const StreamState &s, char *why) {
    // Only these three need the absolute limit; the table below ties other counts to them,
    // directly or through one another.
    const uint64_t counts[] = {s.samples, s.lines, s.rejected};
    const char *count_names[] = {"samples", "lines", "rejected lines"};
    for (int k = 0; k < 3; ++k)
        if (counts[k] > COUNT_LIMIT)
            return because(why, "%llu %s is more than any stream could have sent", ull(counts[k]), count_names[k]);
    // samples > lines is tested first, so the subtraction cannot wrap below zero. 10 lines with 8
    // samples must have exactly 2 rejected ones.
    if (s.samples > s.lines || s.rejected != s.lines - s.samples)
        return because(why, "%llu lines cannot be %llu samples and %llu rejected lines", ull(s.lines),
                       ull(s.samples), ull(s.rejected));
    // An exact length, not just a bound: the window gains one value a sample until it holds
    // STREAM_WINDOW + 1, and a sample without a value fills its place with a forecast.
    const uint64_t kept = s.samples < STREAM_WINDOW + 1 ? s.samples : STREAM_WINDOW + 1;
    if (s.window_length != kept)
        return because(why, "window_length %lu after %llu samples; this firmware keeps %llu",
                       static_cast<unsigned long>(s.window_length), ull(s.samples), ull(kept));
    const uint64_t trained = s.samples > 1 ? s.samples - 1 : 0;  // the first sample trains nothing
    // Dividing the limit instead of multiplying first avoids an overflow, and the cap is the
    // largest count adam_t can hold. The result is an upper bound: a learner that only forecasts
    // takes fewer steps.
    const uint64_t steps = trained > INT32_MAX / STREAM_EPOCHS ? INT32_MAX : trained * STREAM_EPOCHS;
    if (s.adam_t < 0 || static_cast<uint64_t>(s.adam_t) > steps)
        return because(why, "adam_t %ld after %llu samples of %d epochs", static_cast<long>(s.adam_t),
                       ull(s.samples), STREAM_EPOCHS);
    const uint64_t after_first = s.samples > 0 ? s.samples - 1 : 0;
    // With 100 samples and 4 of them missing, 99 - 4 = 95 forecasts were scored. A missing count
    // that is too large gives 0 here instead of wrapping, and has its own row in the table below,
    // ahead of those that use scored.
    const uint64_t scored = s.missing <= after_first ? after_first - s.missing : 0;  // the first has every value
    // A row is learned for every sample that follows AR_FIRST_ROW_VALUES - 1 others.
    const uint64_t rows = s.samples >= AR_FIRST_ROW_VALUES ? s.samples - (AR_FIRST_ROW_VALUES - 1) : 0;
    // event_start and event_length must be both zero or both set: each one's bound drops to 0 when
    // the other is 0. For an open event the length also has to fit between its start and now:
    // started at sample 90, after 100 samples, it has at most 100 - 90 + 1 = 11 values. settle
    // likewise must be 0 until there has been a change of regime.
    const CountBound bounds[] = {
        {"imported_at", s.imported_at, "the samples", s.samples},
        {"missing", s.missing, "the samples after the first", after_first},
        {"linear_mix.scored", s.linear_mix.scored, "the forecasts scored", scored},
        {"final_mix.scored", s.final_mix.scored, "the forecasts scored", scored},
        {"linear.rows", s.linear.rows, "the rows the samples make", rows},
        {"cross.rows", s.cross.rows, "the forecasts scored", scored},
        {"interval.errors", s.interval.errors, "the forecasts scored", scored},
        {"naive_interval.errors", s.naive_interval.errors, "the forecasts scored", scored},
        {"intervals", s.intervals, "the forecasts scored", scored},
        {"inside", s.inside, "the intervals", s.intervals},
        {"anomalies", s.anomalies, "the intervals", s.intervals},
        {"regimes", s.regimes, "the intervals", s.intervals},
        {"anomalies + regimes", s.anomalies + s.regimes, "the intervals", s.intervals},
        {"events", s.events, "the anomalies", s.anomalies},
        {"regimes", s.regimes, "the events", s.events},
        {"event_length", s.event_length, "the anomalies of an open event", s.event_start > 0 ? s.anomalies : 0},
        {"event_length", s.event_length, "the longest event", EVENT_LIMIT_MAX},
        {"event_length", s.event_length, "the samples since the event's start",
         s.event_start > 0 && s.event_start <= s.samples ? s.samples - s.event_start + 1 : 0},
        {"event_start", s.event_start, "the samples of an open event", s.event_length > 0 ? s.samples : 0},
        {"event_mix.scored", s.event_mix.scored, "the forecasts scored", scored},
        {"settle", s.settle, "the samples a change of regime settles for", EVENT_SETTLE},
        {"settle", s.settle, "the samples after the changes of regime", s.regimes > 0 ? scored : 0},
        {"widths.count", s.widths.count, "the intervals", s.intervals},
        {"naive_widths.count", s.naive_widths.count, "the intervals", s.intervals},
        {"repeats", s.repeats, "the forecasts scored", scored},
        {"repeat_run", s.repeat_run, "the forecasts scored", scored},
    };
    // Takes the first row that fails, so a count should have its own row before it serves as a
    // bound or in a sum. anomalies + regimes could wrap only if one of the two were above the
    // intervals, and their own rows come first and report that.
    const CountBound *past =
        std::find_if(std::begin(bounds), std::end(bounds), [](const CountBound &b) { return b.count > b.bound; });
    if (past == std::end(bounds)) return nullptr;
    return because(why, "%s %llu is more than %s (%llu)", past->name, ull(past->count), past->bound_name,
                   ull(past->bound));
}

const char *numbers_problem(const IncomingState &in, char *why) {
    const StreamState &s = in.state;
    // isfinite has to be there: a NaN compares false with the limit and would pass the second test
    // alone.
    if (!isfinite(s.origin) || fabs(s.origin) > VALUE_LIMIT)
        return because(why, "origin %g is beyond the values' limit of 1e18", s.origin);
    if (!is_level(s.value_mean)) return because(why, "value_mean %g is not an offset within 2e18", double{s.value_mean});
    // Goes over the whole array, not just the part in use: with a window length of 3, places 0 to
    // 2 must hold offsets and the places from 3 on must be 0.
    for (uint32_t k = 0; k < STREAM_WINDOW + 1; ++k) {
        const double w = s.window[k];
        if (k < s.window_length && !is_level(w))
            return because(why, "window[%lu] %g is not an offset within 2e18", static_cast<unsigned long>(k), w);
        if (k >= s.window_length && w != 0.0)
            return because(why, "window[%lu] %g is past the window's length %lu", static_cast<unsigned long>(k), w,
                           static_cast<unsigned long>(s.window_length));
        // Held only to being finite, not to the values' range: a linear model's forecast may lie
        // outside the range the values themselves keep to.
        const double lw = s.linear_window[k];
        if (!isfinite(lw) || (k >= s.window_length && lw != 0.0))
            return because(why, "linear_window[%lu] %g is not a forecast of the window's", static_cast<unsigned long>(k), lw);
    }
    // Numbers that may have either sign and any finite size. The single forecast is listed as an
    // array of one, so its message reads forecast[0].
    const struct {
        const char *name;
        const float *p;
        int n;
    } forecasts[] = {{"forecast", &s.forecast, 1},
                     {"forecasts", s.forecasts, FORECASTERS},
                     {"linear_forecasts", s.linear_forecasts, LINEAR_FORECASTERS},
                     {"linear.moment", s.linear.moment, AR_TERMS},
                     {"cross.moment", s.cross.moment, CROSS_TERMS}};
    for (const auto &f : forecasts) {
        const int k = first_bad(f.p, f.n, false);
        if (k < f.n) return because(why, "%s[%d] %g is not finite", f.name, k, double{f.p[k]});
    }
    // Written as !(x >= 0) because a NaN fails that test, while x < 0 would let it through.
    // Infinity passes it, hence the isfinite tests as well.
    if (!is_level(s.network_mean) || !(s.network_spread >= 0.0f) || !(s.network_scale >= 0.0f) ||
        !isfinite(s.network_spread) || !isfinite(s.network_scale))
        return because(why, "network units %g, %g, %g are not a mean, a spread and a scale", double{s.network_mean},
                       double{s.network_spread}, double{s.network_scale});
    if (!is_mean_square(s.value_square_mean))
        return because(why, "value_square_mean %g is not a mean of squared offsets", double{s.value_square_mean});
    if (!is_mean_square(s.change_square_mean))
        return because(why, "change_square_mean %g is not a mean of squared changes", double{s.change_square_mean});
    // Compared exactly, which works because the floats come back bit for bit and the scale is
    // computed again from the state just read. learner_linear_scale must therefore give the same
    // bits for the same state, or saved states are refused. The comparison also spares the mean
    // and the scale a check of their own.
    if (s.linear.mean != s.value_mean || s.linear.scale != learner_linear_scale(&s))
        return because(why, "linear models in the coordinates %g, %g, not the statistics' %g, %g",
                       double{s.linear.mean}, double{s.linear.scale}, double{s.value_mean},
                       double{learner_linear_scale(&s)});
    for (int i = 0; i < AR_TERMS; ++i) {
        // The matrix is symmetric and kept as its lower triangle, row after row: row i starts at
        // i(i+1)/2 and has i + 1 entries, the last on the diagonal. Row 2 starts at 3, and its
        // diagonal is 2 * 5 / 2 = 5.
        const int diagonal = i * (i + 3) / 2;
        const int k = first_bad(s.linear.gram + i * (i + 1) / 2, i + 1, false);
        // first_bad returns i + 1 for a good row, so k <= i means a number that is not finite. A
        // diagonal entry is a sum of squares and cannot be negative; entries off the diagonal can.
        if (k <= i || s.linear.gram[diagonal] < 0.0f)
            return because(why, "linear.gram row %d is not finite or its diagonal negative", i);
    }
    // The same packed triangle as the linear models' matrix, with the same two conditions.
    for (int i = 0; i < CROSS_TERMS; ++i) {
        const int k = first_bad(s.cross.gram + i * (i + 1) / 2, i + 1, false);
        if (k <= i || s.cross.gram[i * (i + 3) / 2] < 0.0f)
            return because(why, "cross.gram row %d is not finite or its diagonal negative", i);
    }
    const Combination *mixes[] = {&s.linear_mix, &s.final_mix, &s.event_mix};
    // How many places of square_error each mix uses, in the order of mixes; the three arrays have
    // to be kept in step.
    const int used[] = {LINEAR_FORECASTERS, FORECASTERS, EVENT_FORECASTERS};
    const char *mix_names[] = {"linear_mix", "final_mix", "event_mix"};
    for (int m = 0; m < 3; ++m) {
        const int k = first_bad(mixes[m]->square_error, COMBINATION_MAX, true);
        // The place just after those in use has to be 0. The size is compared first, since a mix
        // that uses every place has none after them to read. The message names the bad number's
        // place, or else this one.
        if (k < COMBINATION_MAX || (used[m] < COMBINATION_MAX && mixes[m]->square_error[used[m]] != 0.0f))
            return because(why, "%s square_error[%d] is not a mean of squares", mix_names[m],
                           k < COMBINATION_MAX ? k : used[m]);
    }
    if (!is_sum_of_squares(s.model_square_sum))
        return because(why, "model_square_sum %g is not a sum of squares", s.model_square_sum);
    for (int k = 0; k < FORECASTERS; ++k)
        if (!is_sum_of_squares(s.square_sums[k]))
            return because(why, "square_sums[%d] %g is not a sum of squares", k, s.square_sums[k]);
    // adam_v holds running means of squared gradients, so a negative entry is refused there, while
    // weights and first moments may have either sign.
    const struct {
        const char *name;
        const float *p;
        bool non_negative;
    } vectors[] = {{"params", s.params, false}, {"adam_m", in.m, false}, {"adam_v", in.v, true}};
    for (const auto &vector : vectors) {
        const int k = first_bad(vector.p, STREAM_PARAMS, vector.non_negative);
        if (k < STREAM_PARAMS)
            return because(why, "%s[%d] is %g", vector.name, k, static_cast<double>(vector.p[k]));
    }
    return nullptr;
}

// Serves the forecast's interval, that of "next = last" and those of the horizons ahead. scored
// goes into the message only: the callers have their own checks that errors does not exceed it.
const char *interval_problem(const char *name, const ConformalInterval &c, uint64_t scored, char *why) {
    // The first error gives no score, so 5 errors leave at most 4. Once INTERVAL_SCORES are held,
    // new ones take the place of old ones: next may then be any place in the array, but before
    // that it must equal the count.
    const uint64_t held = c.errors > 1 ? c.errors - 1 : 0;
    const uint64_t count = held < INTERVAL_SCORES ? held : INTERVAL_SCORES;
    // An anomaly's error is not held: the count may fall short of the errors.
    if (c.count > count || c.next >= INTERVAL_SCORES ||
        (c.count < INTERVAL_SCORES && c.next != c.count))
        return because(why, "%s holds %lu scores (next %lu) of %llu errors, after %llu forecasts", name,
                       static_cast<unsigned long>(c.count), static_cast<unsigned long>(c.next), ull(c.errors),
                       ull(scored));
    for (uint32_t k = 0; k < INTERVAL_SCORES; ++k) {
        const bool held_here = k < c.count;
        // The three arrays are checked together, place by place. Places past the count must be 0
        // in each, and sorted must not descend among those held; k > 0 guards the look at the
        // place before.
        const float score = c.scores[k], sorted = c.sorted[k], size = c.sizes[k];
        if (!(score >= 0.0f && score <= 1e6f) || !(sorted >= 0.0f && sorted <= 1e6f) || !is_level(size) ||
            size < 0.0f || (!held_here && (score != 0.0f || sorted != 0.0f || size != 0.0f)) ||
            (held_here && k > 0 && sorted < c.sorted[k - 1]))
            return because(why, "%s score %lu is not a score it could hold", name, static_cast<unsigned long>(k));
    }
    // The miss rate may lie somewhat outside the 0 to 1 of a true share. The negated form refuses
    // a NaN too.
    if (!(c.miss_rate >= -1.0f && c.miss_rate <= 2.0f) || !is_mean_square(c.error_square_mean))
        return because(why, "%s miss rate %g or error square mean %g out of range", name, double{c.miss_rate},
                       double{c.error_square_mean});
    return nullptr;
}

// The markers of a running median: heights ascending and finite; once five
// values came, ranks ascending from 0 to the last value's.
const char *median_problem(const char *name, const RunningMedian &m, char *why) {
    for (uint64_t k = 0; k < 5; ++k) {
        const float h = m.height[k];
        // While fewer than five values have come, they fill the heights one by one: after 3
        // values, places 0 to 2 are set, and places 3 and 4 must still be 0.
        const bool set = m.count > k;
        const bool height_fits = set ? isfinite(h) && h >= 0.0f && (k == 0 || h >= m.height[k - 1]) : h == 0.0f;
        const uint64_t p = m.position[k];
        // Ranks stay 0 until the fifth value. From then on the first is 0, the last is count - 1
        // and those between rise strictly: with 5 values only 0, 1, 2, 3, 4 fits, with 9 the last
        // has to be 8.
        const bool rank_fits = m.count < 5 ? p == 0
                                           : (k == 0 ? p == 0 : p > m.position[k - 1]) && (k < 4 || p == m.count - 1);
        if (!height_fits || !rank_fits)
            return because(why, "%s marker %d is not a median's", name, static_cast<int>(k));
    }
    return nullptr;
}

// The forecasts ahead: each horizon h scored once a sample from sample h + 1
// on, its intervals, forecasters' records and the forecasts waiting all such
// as a learner makes.
template <int H>
const char *ahead_problem(const AheadRecord<H> &a, uint64_t samples, uint64_t missing, char *why) {
    // At horizon 1 the record is empty. if constexpr leaves this block out of that instantiation,
    // which would not compile with the members missing.
    if constexpr (H > 1) {
        for (int h = 2; h <= H; ++h) {
            // Horizon 1 is the ordinary forecast and has its record elsewhere, so the arrays here
            // start at horizon 2.
            const int k = h - 2;
            // Every sample from h + 1 on scores one, but those without a value.
            const uint64_t scored = samples > static_cast<uint64_t>(h) ? samples - h : 0;
            // Horizon 2 after 10 samples can have scored samples 3 to 10, that is 8. With one
            // value missing, 7 or 8 are right, since the gap may have come at sample 2, before the
            // first score. The sum cannot wrap: scored[k] is bounded just before it, and missing
            // was bounded by counts_problem.
            if (a.scored[k] > scored || a.scored[k] + missing < scored || a.intervals[k] > scored || a.inside[k] > a.intervals[k] ||
                a.mix[k].scored > scored || a.interval[k].errors > scored)
                return because(why, "horizon %d's record counts %llu forecasts scored, %llu with an interval, %llu "
                               "inside, after %llu samples", h, ull(a.scored[k]), ull(a.intervals[k]),
                               ull(a.inside[k]), ull(samples));
            char name[24];
            snprintf(name, sizeof name, "horizon %d's interval", h);
            if (const char *p = interval_problem(name, a.interval[k], scored, why)) return p;
            const int bad = first_bad(a.mix[k].square_error, COMBINATION_MAX, true);
            // Reads the place after those in use without comparing sizes, so AHEAD_FORECASTERS
            // must stay below COMBINATION_MAX.
            const bool unused_set = a.mix[k].square_error[AHEAD_FORECASTERS] != 0.0f;
            if (bad < COMBINATION_MAX || unused_set || !is_sum_of_squares(a.model_square_sum[k]) ||
                !is_sum_of_squares(a.naive_square_sum[k]) || !is_sum_of_squares(a.width_sum[k]))
                return because(why, "horizon %d's errors are not sums or means of squares", h);
        }
        for (const auto &made : a.made)
            for (const AheadMade &m : made) {
                // Slots are not told apart by whether a forecast waits in them: an empty one of
                // zeros passes the same tests.
                const bool levels = is_level(m.forecasts[0]) && is_level(m.forecasts[1]) &&
                                    is_level(m.forecasts[2]) && is_level(m.forecast) && is_level(m.last_seen);
                // Half-widths down to -1 are let through, which leaves room for a negative value
                // where there is no interval.
                if (!levels || !isfinite(m.half_width) || m.half_width < -1.0f)
                    return because(why, "a forecast ahead %g (half-width %g) is not an offset within 2e18",
                                   double{m.forecast}, double{m.half_width});
            }
    }
    return nullptr;
}

const char *interval_record_problem(const StreamState &s, char *why) {
    // Takes no account of missing values, which is enough here because it is used only in the
    // message.
    const uint64_t scored = s.samples > 0 ? s.samples - 1 : 0;
    if (const char *p = interval_problem("interval", s.interval, scored, why)) return p;
    if (const char *p = interval_problem("naive_interval", s.naive_interval, scored, why)) return p;
    // Negative numbers pass, as they stand for none yet. These reasons are fixed texts and are not
    // written to why, so callers must use the pointer returned and not read why.
    if (!isfinite(s.half_width) || !isfinite(s.naive_half_width) || !isfinite(s.anomaly_limit))
        return "an interval's width or the anomaly limit is not finite";
    if (!is_sum_of_squares(s.width_sum) || !is_sum_of_squares(s.naive_width_sum))
        return "the intervals' widths do not add up to a width";
    // A long event keeps only its latest STREAM_WINDOW + 1 values; event_length goes on counting
    // beyond that.
    const uint32_t held = s.event_length < STREAM_WINDOW + 1 ? s.event_length : STREAM_WINDOW + 1;
    const float *values = s.event_values, *end = values + STREAM_WINDOW + 1;
    const float *odd_value = std::find_if(values, values + held, [](float v) { return !is_level(v); });
    // The second search runs only when the first found nothing wrong, and looks for anything but 0
    // past the values held. With a full array its range is empty and it returns end, which means
    // no problem.
    if (odd_value == values + held) odd_value = std::find_if(values + held, end, [](float v) { return v != 0.0f; });
    if (odd_value != end)
        return because(why, "event_values[%ld] %g is not an offset within 2e18 of an open event",
                       static_cast<long>(odd_value - values), double{*odd_value});
    if (!is_level(s.reference)) return because(why, "reference %g is not an offset within 2e18", double{s.reference});
    // Without an open event both ends must be 0; with one, they may be equal, as they are when the
    // window held a flat series.
    if (!is_level(s.event_low) || !is_level(s.event_high) || s.event_low > s.event_high ||
        (held == 0 && (s.event_low != 0.0f || s.event_high != 0.0f)))
        return because(why, "the event's range %g..%g is not one an open event could have", double{s.event_low},
                        double{s.event_high});
    const float *odd = std::find_if(std::begin(s.event_forecasts), std::end(s.event_forecasts),
                                    [](float f) { return !is_level(f); });
    if (odd != std::end(s.event_forecasts))
        return because(why, "an event's forecast %g is not an offset within 2e18", double{*odd});
    if (const char *p = median_problem("widths", s.widths, why)) return p;
    return median_problem("naive_widths", s.naive_widths, why);
}

// The carried state of a gated network lies within [-1, 1]; an open round has
// 1 to STREAM_WINDOW steps, finite inputs and targets for them and zeros past
// them, and fewer units done than its forward and backward passes and update.
const char *round_problem(const StreamState &s, char *why) {
    const float *hidden = std::find_if(std::begin(s.live_hidden), std::end(s.live_hidden),
                                       [](float h) { return !(h >= -1.0f && h <= 1.0f); });
    if (hidden != std::end(s.live_hidden))
        return because(why, "live_hidden[%ld] %g is not a state the network could carry",
                       static_cast<long>(hidden - s.live_hidden), double{*hidden});
    // A round of n steps has 2n + 1 units: n forward, n backward and the update, which closes it.
    // An open round of 3 steps has thus done 0 to 6. A closed one has 0 steps and so must have 0
    // units. The range of round_steps is tested before it is doubled, so the product cannot wrap.
    const bool open = s.round_start > 0;
    if (s.round_start > s.samples || (open && (s.round_steps < 1 || s.round_steps > STREAM_WINDOW)) ||
        (!open && s.round_steps != 0) || s.round_done > 2 * s.round_steps)
        return because(why, "a round from sample %llu of %lu steps with %lu units done, after %llu samples",
                       ull(s.round_start), static_cast<unsigned long>(s.round_steps),
                       static_cast<unsigned long>(s.round_done), ull(s.samples));
    for (uint32_t t = 0; t < STREAM_WINDOW; ++t) {
        float values[STREAM_INPUTS + 1];
        // Inputs and target go into one array so that a single loop holds them to the same rule:
        // finite within the round's steps, 0 past them.
        std::copy(s.round_inputs[t], s.round_inputs[t] + STREAM_INPUTS, values);
        values[STREAM_INPUTS] = s.round_targets[t];
        for (float v : values)
            if (t < s.round_steps ? !isfinite(v) : v != 0.0f)
                return because(why, "round step %lu's inputs or target %g are not a round's",
                               static_cast<unsigned long>(t), double{v});
    }
    return nullptr;
}

// A fresh state's numbers where no sample has set them yet.
const char *unset_problem(const StreamState &s) {
    // The window needs no look here, because counts_problem has already held its length to the
    // number of samples.
    if (s.samples == 0 && (s.origin != 0.0 || s.value_mean != 0.0f || s.value_square_mean != 0.0f ||
                           s.forecast != 0.0f))
        return "levels set before any sample";
    if (s.samples < 2 && (s.change_square_mean != 0.0f || s.model_square_sum != 0.0))
        return "changes or errors before a second sample";
    return nullptr;
}

void apply(Channel *learner, const IncomingState &in, StatePart part) {
    AdamOptimizer *opt = learner->optimizer;
    // Without this the next sample's first epoch would take over a forward pass made with the
    // former weights and window.
    learner->forward_kept = false;  // the last forecast's pass was another state's
    if (part == StatePart::All) {
        learner->state = in.state;
    } else {
        // Takes over the network alone: the series' window, statistics, scores and linear models
        // stay. So does the stored forecast, made with the former weights, until
        // learner_refresh_forecast makes it again.
        memcpy(learner->state.params, in.state.params, sizeof in.state.params);
        learner->state.adam_t = in.state.adam_t;
    }
    memcpy(opt->m, in.m, sizeof in.m);
    memcpy(opt->v, in.v, sizeof in.v);
    // The optimiser keeps its own step count beside the state's, and the two must agree. Adam
    // corrects its moments by a factor that depends on this count, so moments, weights and count
    // have to come from the same state.
    opt->t = in.state.adam_t;
    // The rate is this firmware's constant and not part of the state, so it is set again here.
    opt->alpha = STREAM_RATE;
}

// Takes the place of a null sink, so that Writer can call put without testing it.
void put_nothing(void * /*sink*/, const uint8_t * /*bytes*/, uint32_t /*n*/) {}

}  // namespace

StateHeader state_header(uint32_t sequence) {
    // Zeroed first, so a field without a line below goes out as 0 and not as whatever was in
    // memory.
    StateHeader header = {};
    header.magic = STATE_MAGIC;
    header.version = STATE_VERSION;
    header.sequence = sequence;
    header.payload_bytes = STATE_BYTES;
    header.inputs = STREAM_INPUTS;
    header.hidden = STREAM_HIDDEN;
    header.outputs = STREAM_OUTPUTS;
    header.window = STREAM_WINDOW;
    header.epochs = STREAM_EPOCHS;
    header.rate = STREAM_RATE;
    header.channels = STREAM_CHANNELS;
    header.horizon = STREAM_HORIZON;
    return header;
}

void state_header_write(const StateHeader *header, StateSink put, void *sink) {
    Writer writer = {put ? put : put_nothing, sink};
    // The field list takes a header it may change, because it also serves the Reader. The Writer
    // takes fields by const reference, so nothing is written through this cast.
    header_fields(writer, const_cast<StateHeader &>(*header));
}

// Needs a whole header's bytes at this address. It judges nothing: the result has to go through
// state_header_problem before the payload is read by this firmware's layout.
StateHeader state_header_read(const uint8_t *bytes) {
    StateHeader header;
    MemorySource memory = {bytes};
    Reader reader = {from_memory, &memory, true};
    header_fields(reader, header);
    return header;
}

// Two rates as text: with 6 significant digits, or 9 where 6 show them alike
// (9 tell every float apart).
struct RateTexts {
    // Long enough for a float with 9 digits, sign and exponent, such as -1.23456789e-38, which
    // takes 15 characters and the closing zero.
    char theirs[24], ours[24];
};
RateTexts rate_texts(float theirs, float ours) {
    RateTexts out;
    // Runs at most twice. The floats nearest 0.001 and the next one up both read 0.001 with 6
    // digits; with 9 they read 0.00100000005 and 0.00100000016. Equal rates leave at 6 digits.
    for (int digits = 6;; digits = 9) {
        snprintf(out.theirs, sizeof out.theirs, "%.*g", digits, static_cast<double>(theirs));
        snprintf(out.ours, sizeof out.ours, "%.*g", digits, static_cast<double>(ours));
        if (digits == 9 || theirs == ours || strcmp(out.theirs, out.ours) != 0) return out;
    }
}

const char *state_header_problem(const StateHeader *header, char *why) {
    // The sequence plays no part in the comparison, so any number does here.
    const StateHeader ours = state_header(0);
    // Compared first, because the other fields can be trusted to mean the same only within one
    // format version.
    if (header->version != ours.version)
        return because(why, "format version %lu, this firmware reads version %lu",
                       static_cast<unsigned long>(header->version), static_cast<unsigned long>(ours.version));
    // The channels set the network's inputs: the more telling reason.
    if (header->channels != ours.channels || header->horizon != ours.horizon)
        return because(why, "made for %lu channels and %lu samples ahead, this firmware: %lu and %lu",
                       static_cast<unsigned long>(header->channels), static_cast<unsigned long>(header->horizon),
                       static_cast<unsigned long>(ours.channels), static_cast<unsigned long>(ours.horizon));
    if (header->inputs != ours.inputs || header->hidden != ours.hidden || header->outputs != ours.outputs)
        return because(why, "made for a network of %lu-%lu-%lu, this firmware's is %lu-%lu-%lu",
                       static_cast<unsigned long>(header->inputs), static_cast<unsigned long>(header->hidden),
                       static_cast<unsigned long>(header->outputs), static_cast<unsigned long>(ours.inputs),
                       static_cast<unsigned long>(ours.hidden), static_cast<unsigned long>(ours.outputs));
    // The rates are compared exactly, so even the smallest difference refuses the state;
    // rate_texts then makes sure that the message shows one.
    if (header->window != ours.window || header->epochs != ours.epochs || header->rate != ours.rate) {
        const RateTexts rates = rate_texts(header->rate, ours.rate);
        return because(why, "made with window %lu, %lu epochs, rate %s; this firmware: %lu, %lu, %s",
                       static_cast<unsigned long>(header->window), static_cast<unsigned long>(header->epochs),
                       rates.theirs, static_cast<unsigned long>(ours.window),
                       static_cast<unsigned long>(ours.epochs), rates.ours);
    }
    // Comes last: a different shape changes the size as well, and the reasons above say more about
    // why.
    if (header->payload_bytes != ours.payload_bytes)
        return because(why, "a state of %lu bytes, this firmware's has %lu",
                       static_cast<unsigned long>(header->payload_bytes),
                       static_cast<unsigned long>(ours.payload_bytes));
    return nullptr;
}

// Reflected polynomial 0xEDB88320, four bits at a time.
uint32_t crc32_update(uint32_t crc, const void *bytes, uint32_t n) {
    static const uint32_t nibble[16] = {
        0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
        0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C, 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C};
    const auto *p = static_cast<const uint8_t *>(bytes);
    // Inverted on the way in and again on the way out, so calls can be chained: start with 0 and
    // pass each result to the next call, and blocks of any length give the same sum as one run
    // over all the bytes. With n = 0 the crc comes back unchanged.
    crc = ~crc;
    for (uint32_t i = 0; i < n; ++i) {
        // The byte enters at the low end, and the two steps below take its low four bits first,
        // then its high four, as the reflected form requires.
        crc ^= p[i];
        crc = (crc >> 4) ^ nibble[crc & 0xF];
        crc = (crc >> 4) ^ nibble[crc & 0xF];
    }
    return ~crc;
}

// Writes the channels' fields one after another, with no header and no checksum. It returns
// nothing, so a sink that can fail has to remember that in its own object.
void state_write(const Learner *learner, StateSink put, void *sink) {
    Writer writer = {put ? put : put_nothing, sink};
    for (const Channel &c : learner->channel) {
        // The fields are only read: the list takes them as references for all uses.
        auto &state = const_cast<StreamState &>(c.state);
        state_fields(writer, state, c.optimizer->m, c.optimizer->v);
    }
}

// One copy of the fields' reading, whoever calls it (inlined, it would be one a caller).
__attribute__((noinline)) bool state_take(Learner *learner, StateSource get, void *source) {
    learner_wait_trainer(learner);  // the working memory is the second core's until then
    Reader reader = {get, source, true};
    for (Channel &c : learner->channel) {
        // the working memory holds the state now
        c.forward_kept = c.live_kept = c.round_kept = false;
        // Shares its memory with the training's passes but not with the running state or the
        // optimiser's moments, so the learner keeps what it has learned if this state is refused.
        IncomingState &in = c.incoming;
        in.state.missing = 0;  // a state of one channel has every value, and does not say so
        state_fields(reader, in.state, in.m, in.v);
    }
    // False when the source failed at any point. The channels were still gone through, with zeros,
    // so the caller must not apply the state then.
    return reader.ok;
}

const char *channel_problem(const IncomingState &in, char *why) {
    // Stops at the first problem, and the order matters: ahead_problem and round_problem use
    // counts that counts_problem has already bounded.
    const char *problem = counts_problem(in.state, why);
    if (!problem) problem = numbers_problem(in, why);
    if (!problem) problem = interval_record_problem(in.state, why);
    if (!problem) problem = round_problem(in.state, why);
    if (!problem) problem = ahead_problem(in.state.ahead, in.state.samples, in.state.missing, why);
    if (!problem) problem = unset_problem(in.state);
    return problem;
}

// The channels take their samples together: the same counts, the same
// window's length (a channel's rounds open and end on its own values).
const char *channels_problem(const StreamState &first, const StreamState &s, char *why) {
    // Channel 0 is compared with itself and passes. missing is left out on purpose of the
    // comparison, since channels may lack different values.
    if (s.lines != first.lines || s.rejected != first.rejected || s.samples != first.samples ||
        s.imported_at != first.imported_at || s.window_length != first.window_length)
        return because(why, "its channels are at different samples (%llu and %llu) or windows", ull(first.samples),
                       ull(s.samples));
    return nullptr;
}

const char *state_check_taken(Learner *learner) {
    // The text lives in the learner and holds until the next problem is written there, so a caller
    // that wants to keep it has to copy it.
    char *why = learner->problem;
    const StreamState &first = learner->channel[0].incoming.state;
    for (int k = 0; k < STREAM_CHANNELS; ++k) {
        const IncomingState &in = learner->channel[k].incoming;
        const char *problem = channel_problem(in, why);
        if (!problem) problem = channels_problem(first, in.state, why);
        if (problem && STREAM_CHANNELS > 1) {
            // problem may point into why, which because is about to write. The copy keeps the text
            // from being read and overwritten at once, which vsnprintf does not allow.
            char own[sizeof learner->problem];
            snprintf(own, sizeof own, "%s", problem);
            return because(why, "channel %d: %s", k + 1, own);
        }
        if (problem) return problem;
    }
    return nullptr;
}

// Makes no check of its own: it has to follow a state_check_taken that returned null. As that one
// goes through the channels before any is replaced, a learner does not end up with some channels
// new and others old.
void state_apply_taken(Learner *learner, StatePart part) {
    for (Channel &c : learner->channel) apply(&c, c.incoming, part);
}

const char *state_check(Learner *learner, const uint8_t *bytes) {
    MemorySource memory = {bytes};
    // The result can be left aside because a memory source does not fail. Even this mere check
    // overwrites the working memory, so the kept passes are lost and the next sample makes its
    // own.
    state_take(learner, from_memory, &memory);
    return state_check_taken(learner);
}

// Returns null once the state is in place, or the reason it was refused, with the running state
// left as it was.
const char *state_read(Learner *learner, const uint8_t *bytes, StatePart part) {
    const char *problem = state_check(learner, bytes);
    if (!problem) state_apply_taken(learner, part);
    return problem;
}
