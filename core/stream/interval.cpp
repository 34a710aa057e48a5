#include "interval.h"

#include <math.h>
#include <string.h>

namespace {

// How far a miss or a hit moves the miss rate: the misses so far differ from
// their share by (the first miss rate - the latest) / LEVEL_STEP, so the
// coverage of even a short series keeps close to its target.
constexpr float LEVEL_STEP = 0.1f;
constexpr float MISS_RATE_LOW = -1.0f;  // a bound on how far a run of misses or hits may push it
constexpr float MISS_RATE_HIGH = 2.0f;
constexpr float ANOMALY_QUANTILE = 0.98f;
constexpr float SCORE_LIMIT = 1e6f;

// Keeps the sorted copy: takes out one score (if any goes) and puts one in.
void replace_sorted(ConformalInterval *c, bool evict, float old_score, float new_score) {
    float *v = c->sorted;
    uint32_t n = c->count;
    if (evict) {
        uint32_t at = 0;
        while (at + 1 < n && v[at] != old_score) ++at;
        memmove(v + at, v + at + 1, (n - at - 1) * sizeof(float));
        n -= 1;
    }
    uint32_t at = n;
    while (at > 0 && v[at - 1] > new_score) {
        v[at] = v[at - 1];
        --at;
    }
    v[at] = new_score;
}

float rms(const ConformalInterval *c, float floor) {
    const float r = sqrtf(c->error_square_mean);
    return r > floor ? r : floor;
}

// The largest error held.
float largest_size(const ConformalInterval *c) {
    float largest = 0.0f;
    for (uint32_t k = 0; k < c->count; ++k) largest = c->sizes[k] > largest ? c->sizes[k] : largest;
    return largest;
}

}  // namespace

void interval_start(ConformalInterval *interval, float miss_target) {
    memset(interval, 0, sizeof *interval);  // cppcheck-suppress memsetClassFloat ; all zero bits are 0.0f
    interval->miss_rate = miss_target;
}

// The score that a share `level` of the scores held lie at or below: the
// largest for a level of 1 or more, 0 for a level of 0 or less.
float quantile(const ConformalInterval *c, float level) {
    if (!(level > 0.0f)) return 0.0f;
    const float rank = ceilf(level * static_cast<float>(c->count));
    const uint32_t k = rank >= static_cast<float>(c->count) ? c->count - 1 : static_cast<uint32_t>(rank) - 1;
    return c->sorted[k];
}

float interval_half_width(const ConformalInterval *interval, float floor) {
    if (interval->count < INTERVAL_FIRST) return -1.0f;
    const float width = quantile(interval, 1.0f - interval->miss_rate) * rms(interval, floor);
    const float largest = largest_size(interval);
    return width < largest ? width : largest;
}

float interval_anomaly_limit(const ConformalInterval *interval, float floor, float factor) {
    if (interval->count < ANOMALY_FIRST) return -1.0f;
    return factor * quantile(interval, ANOMALY_QUANTILE) * rms(interval, floor);
}

void interval_learn(ConformalInterval *interval, float error, bool had_interval, bool inside, float floor, bool anomaly,
                    float miss_target) {
    if (had_interval) {
        // A miss widens the next intervals, a hit narrows them: in the long
        // run the misses make miss_target of the values.
        const float step = inside ? LEVEL_STEP * miss_target : -LEVEL_STEP * (1.0f - miss_target);
        float rate = interval->miss_rate + step;
        if (rate < MISS_RATE_LOW) rate = MISS_RATE_LOW;
        if (rate > MISS_RATE_HIGH) rate = MISS_RATE_HIGH;
        interval->miss_rate = rate;
    }
    if (anomaly) return;  // its size would hide the next ones
    const float scale = rms(interval, floor);
    if (interval->errors > 0) {
        // An error where all before were 0 is beyond every quantile: it counts
        // as SCORE_LIMIT times their size, which keeps every width finite.
        // Errors below the floor count as the floor: an interval is never
        // narrower than the rounding.
        const float size = fabsf(error) > floor ? fabsf(error) : floor;
        float score = scale > 0.0f ? size / scale : (size == 0.0f ? 0.0f : SCORE_LIMIT);
        if (!(score <= SCORE_LIMIT)) score = SCORE_LIMIT;
        const bool full = interval->count == INTERVAL_SCORES;
        replace_sorted(interval, full, interval->scores[interval->next], score);
        interval->scores[interval->next] = score;
        interval->sizes[interval->next] = size;
        interval->next = (interval->next + 1) % INTERVAL_SCORES;
        if (!full) interval->count += 1;
    }
    interval->errors += 1;
    const float n = static_cast<float>(interval->errors);
    const float weight = n < INTERVAL_MEMORY ? 1.0f / n : 1.0f / INTERVAL_MEMORY;
    interval->error_square_mean = interval->error_square_mean + weight * (error * error - interval->error_square_mean);
}

void median_start(RunningMedian *median) {
    memset(median, 0, sizeof *median);  // cppcheck-suppress memsetClassFloat ; all zero bits are 0.0
}

namespace {

// The marker i's height moved by d (+1 or -1) ranks: on the parabola through
// it and its neighbours, or on the line towards the neighbour when the
// parabola leaves their heights. Ranks enter only as differences (small
// whole numbers, exact as floats).
float moved_height(const RunningMedian *m, int i, int d) {
    const float *q = m->height;
    const float below = static_cast<float>(m->position[i] - m->position[i - 1]);
    const float above = static_cast<float>(m->position[i + 1] - m->position[i]);
    const float step = static_cast<float>(d);
    const float parabolic = q[i] + step / (below + above) *
                                       ((below + step) * (q[i + 1] - q[i]) / above +
                                        (above - step) * (q[i] - q[i - 1]) / below);
    if (q[i - 1] < parabolic && parabolic < q[i + 1]) return parabolic;
    return d > 0 ? q[i] + (q[i + 1] - q[i]) / above : q[i] + (q[i - 1] - q[i]) / below;
}

}  // namespace

void median_add(RunningMedian *median, float value) {
    float *q = median->height;
    uint64_t *n = median->position;
    if (median->count < 5) {
        // The first five, kept sorted: the markers start at them.
        int at = static_cast<int>(median->count);
        while (at > 0 && q[at - 1] > value) {
            q[at] = q[at - 1];
            --at;
        }
        q[at] = value;
        median->count += 1;
        if (median->count == 5) {
            for (int i = 0; i < 5; ++i) n[i] = static_cast<uint64_t>(i);
        }
        return;
    }
    int cell;  // the value falls between markers cell and cell + 1
    if (value < q[0]) {
        q[0] = value;
        cell = 0;
    } else if (value >= q[4]) {
        q[4] = value;
        cell = 3;
    } else {
        cell = 0;
        while (value >= q[cell + 1]) ++cell;
    }
    for (int i = cell + 1; i < 5; ++i) n[i] += 1;
    median->count += 1;
    // The markers' desired ranks: their quantiles (1/4, 1/2, 3/4) of the ranks so far.
    static constexpr float QUANTILE[5] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
    const float last = static_cast<float>(median->count - 1);
    for (int i = 1; i < 4; ++i) {
        const float off = QUANTILE[i] * last - static_cast<float>(n[i]);
        if ((off >= 1.0f && n[i + 1] - n[i] > 1) || (off <= -1.0f && n[i] - n[i - 1] > 1)) {
            const int d = off > 0.0f ? 1 : -1;
            q[i] = moved_height(median, i, d);
            n[i] = d > 0 ? n[i] + 1 : n[i] - 1;
        }
    }
}

float median_value(const RunningMedian *median) {
    const uint64_t n = median->count;
    if (n == 0) return 0.0f;
    if (n >= 5) return median->height[2];
    const float *q = median->height;
    return n % 2 ? q[n / 2] : 0.5f * (q[n / 2 - 1] + q[n / 2]);
}
