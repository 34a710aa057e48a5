// The stream firmware's intervals and anomaly flags, on series whose noise is
// known: the coverage converges to its target whatever the noise's shape and
// again after its size changes; a spike is flagged and not learned from; a
// level shift is flagged once, then learned from.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "config/board_config.h"
#include "learner.h"
#include "state_bytes.h"

namespace {

Learner learner;

class Intervals : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("LARKSPUR_FLASH", "", 1);
        learner_create(&learner);
    }
    void SetUp() override {
        learner.settings = learner_default_settings();
        learner_start_fresh(&learner);
    }

    static Scored add(double value) {
        learner.channel[0].state.lines += 1;
        return learner_add(&learner, value);
    }
};

// A slow cycle the forecasters learn, plus noise of the given kind and size.
double cycle(int t) { return 10.0 * std::sin(0.05 * t); }

struct Coverage {
    int inside = 0, total = 0;
    double share() const { return total ? static_cast<double>(inside) / total : 0.0; }
};

TEST_F(Intervals, CoverageConvergesToTheTargetForGaussianAndHeavyTailedNoise) {
    struct Case {
        const char *noise;
        double (*draw)(std::mt19937 &);
    };
    const Case cases[] = {
        {"gaussian", [](std::mt19937 &g) { return std::normal_distribution<double>(0.0, 1.0)(g); }},
        {"student t, 3 degrees", [](std::mt19937 &g) { return std::student_t_distribution<double>(3.0)(g); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.noise);
        learner_start_fresh(&learner);
        std::mt19937 rng(11);
        Coverage after_warm_up;
        for (int t = 0; t < 4000; ++t) {
            const Scored s = add(cycle(t) + c.draw(rng));
            if (t >= 500 && s.has_interval) {
                after_warm_up.total += 1;
                after_warm_up.inside += s.inside;
            }
        }
        // 3500 values: the binomial spread alone is 0.5 points.
        EXPECT_NEAR(after_warm_up.share(), STREAM_COVERAGE / 100.0, 0.015);
    }
}

TEST_F(Intervals, CoverageReconvergesWhenTheNoiseDoubles) {
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    Coverage second_half;
    double width_before = 0.0, width_after = 0.0;
    for (int t = 0; t < 6000; ++t) {
        const double scale = t < 3000 ? 1.0 : 2.0;
        const Scored s = add(cycle(t) + scale * noise(rng));
        if (!s.has_interval) continue;
        if (t >= 2500 && t < 3000) width_before += (s.high - s.low) / 500;
        if (t >= 5500) width_after += (s.high - s.low) / 500;
        if (t >= 3500) {
            second_half.total += 1;
            second_half.inside += s.inside;
        }
    }
    EXPECT_NEAR(second_half.share(), STREAM_COVERAGE / 100.0, 0.02);
    EXPECT_NEAR(width_after / width_before, 2.0, 0.3) << "the interval follows the noise";
}

// What the model has learned: the network, its optimiser, the linear models
// and the forecasters' records.
std::vector<uint8_t> model_bytes(const Learner &l) {
    std::vector<uint8_t> bytes;
    auto put = [&bytes](const void *p, size_t n) {
        const size_t at = bytes.size();
        bytes.resize(at + n);
        std::memcpy(bytes.data() + at, p, n);
    };
    put(l.channel[0].state.params, sizeof l.channel[0].state.params);
    put(l.channel[0].optimizer->m, sizeof(float) * STREAM_PARAMS);
    put(l.channel[0].optimizer->v, sizeof(float) * STREAM_PARAMS);
    put(&l.channel[0].state.linear, sizeof l.channel[0].state.linear);
    put(&l.channel[0].state.linear_mix, sizeof l.channel[0].state.linear_mix);
    put(&l.channel[0].state.final_mix, sizeof l.channel[0].state.final_mix);
    return bytes;
}

// A step away and back, of 20 values, 100 typical changes high: every value
// of it is flagged as one event, which ends at the first value back; nothing
// is learned from it (the model is bit for bit the one from before it), and
// the window holds a straight line across it, not the step.
TEST_F(Intervals, AStepThatComesBackIsOneEventAndNotLearned) {
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 0.2);
    const int start = 600, length = 20;
    std::vector<uint8_t> before;
    for (int t = 0; t < 700; ++t) {
        if (t == start) before = model_bytes(learner);
        const bool in_step = t >= start && t < start + length;
        const Scored s = add(20.0 + cycle(t) + noise(rng) + (in_step ? 40.0 : 0.0));
        if (in_step) {
            EXPECT_TRUE(s.anomaly) << t;
            EXPECT_EQ(s.event, 1u) << t;
            EXPECT_EQ(s.event_opened, t == start) << t;
            EXPECT_EQ(s.regime_change, 0u) << t;
            EXPECT_TRUE(model_bytes(learner) == before) << "nothing learned from the event's value at " << t;
        }
        if (t == start + length) {
            EXPECT_FALSE(s.anomaly);
            EXPECT_EQ(s.event_ended, static_cast<uint32_t>(length));
            const float *w = learner.channel[0].state.window + learner.channel[0].state.window_length - 1 - length;
            for (int k = 0; k < length; ++k) EXPECT_LT(fabsf(w[k] - w[length]), 8.0f) << "the window's stretch " << k;
        }
    }
    EXPECT_EQ(learner.channel[0].state.events, 1u);
    EXPECT_EQ(learner.channel[0].state.anomalies, static_cast<uint64_t>(length));
    EXPECT_EQ(learner.channel[0].state.regimes, 0u);
}

// A level shift that stays: an event for the event limit's values, then the
// series' new normal, learned from; the forecasts follow the new level, and
// meanwhile the forecast printed follows the values, not the old level.
TEST_F(Intervals, ALevelShiftThatStaysBecomesTheNewNormal) {
    learner.settings.event_limit = 50;
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0.0, 0.2);
    int flags = 0, regimes = 0;
    double late_error = 0.0;
    for (int t = 0; t < 900; ++t) {
        const double shift = t >= 600 ? 60.0 : 0.0;
        const Scored s = add(20.0 + cycle(t) + shift + noise(rng));
        flags += s.anomaly;
        if (t >= 620 && t < 650) late_error = fmax(late_error, fabs(s.error));
        if (s.regime_change) {
            ++regimes;
            EXPECT_EQ(t, 650) << "the value after the event's 50";
            EXPECT_EQ(s.regime_change, 50u);
            EXPECT_FALSE(s.anomaly);
        }
    }
    EXPECT_EQ(flags, 50);
    EXPECT_EQ(regimes, 1);
    EXPECT_LT(late_error, 10.0) << "within the event, the forecast printed follows the new level";
    EXPECT_NEAR(learner_forecast(&learner.channel[0].state), 80.0 + cycle(900), 2.0);
}

// A sensor stuck at one value: an event while it lasts; the forecast made
// without it stays within what the series has done, and so do the intervals.
TEST_F(Intervals, AStuckSensorIsOneEventAndItsForecastsStayInRange) {
    int flagged = 0;
    double widest = 0.0;
    for (int t = 0; t < 1000; ++t) {
        const bool stuck = t >= 500 && t < 550;
        const Scored s = add(stuck ? 0.5 : sin(0.1 * t));
        flagged += s.anomaly;
        if (t >= 500) {
            if (learner.channel[0].state.event_length > 0) {
                EXPECT_LE(fabs(learner.channel[0].state.origin + learner.channel[0].state.reference), 1.0 + 1e-6) << t;
            }
            if (s.has_interval) widest = fmax(widest, s.high - s.low);
        }
    }
    EXPECT_EQ(learner.channel[0].state.events, 1u);
    EXPECT_GE(flagged, 45);
    EXPECT_LT(widest, 1.0) << "no interval wider than the series' range";
}

// One surprise after a long quiet stretch, and one huge spike: the intervals
// widen, but never past the largest error they hold, so no interval stands
// for "anything" and the mean width is not one interval's.
TEST_F(Intervals, NoIntervalIsWiderThanTheLargestRecentErrors) {
    struct Case {
        const char *series;
        int samples;
        double (*value)(int t, double noise);
        double widest;  // times the typical change
    };
    const Case cases[] = {
        {"5,000 zeros, then noise of spread 1", 6000, [](int t, double e) { return t < 5000 ? 0.0 : e; }, 100.0},
        {"a sine with one spike of 1e15", 1000,
         [](int t, double e) { return t == 500 ? 1e15 : sin(0.1 * t) + 0.05 * e; }, 100.0},
    };
    for (const Case &c : cases) {
        learner_start_fresh(&learner);
        std::mt19937 rng(4);
        std::normal_distribution<double> noise(0.0, 1.0);
        std::vector<double> values(c.samples);
        for (int t = 0; t < c.samples; ++t) values[t] = c.value(t, noise(rng));
        double change_squares = 0.0;
        int changes = 0;
        for (int t = 1; t < c.samples; ++t) {
            if (fabs(values[t]) > 1e6 || fabs(values[t - 1]) > 1e6) continue;  // the spike is not the series' change
            change_squares += (values[t] - values[t - 1]) * (values[t] - values[t - 1]);
            ++changes;
        }
        const double typical = sqrt(change_squares / changes);
        double widest = 0.0, naive_widest = 0.0;
        for (int t = 0; t < c.samples; ++t) {
            const Scored s = add(values[t]);
            if (s.has_interval) widest = fmax(widest, s.high - s.low);
            naive_widest = fmax(naive_widest, 2.0 * learner.channel[0].state.naive_half_width);
        }
        EXPECT_LT(widest, c.widest * typical) << c.series;
        EXPECT_LT(naive_widest, c.widest * typical) << c.series << ": next = last's";
        const uint64_t inside = learner.channel[0].state.inside, intervals = learner.channel[0].state.intervals;
        EXPECT_GT(static_cast<double>(inside) / static_cast<double>(intervals), 0.85) << c.series;
    }
}

// The median of the widths, in constant memory: exact up to five values,
// then within a few hundredths of the true median's rank.
TEST(RunningMedianEstimate, FollowsTheMedianOfLongRuns) {
    RunningMedian m;
    median_start(&m);
    EXPECT_EQ(median_value(&m), 0.0);
    const double firsts[] = {5.0, 1.0, 4.0, 2.0};
    const double exact[] = {5.0, 3.0, 4.0, 3.0};
    for (int k = 0; k < 4; ++k) {
        median_add(&m, firsts[k]);
        EXPECT_EQ(median_value(&m), exact[k]) << k + 1 << " values";
    }
    std::mt19937 rng(11);
    struct Draw {
        const char *name;
        std::function<double()> draw;
    };
    std::lognormal_distribution<double> lognormal(0.0, 2.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::exponential_distribution<double> exponential(1.0);
    const Draw draws[] = {
        {"log-normal", [&] { return lognormal(rng); }},
        {"uniform", [&] { return uniform(rng); }},
        {"two modes", [&] { return uniform(rng) < 0.5 ? exponential(rng) : 100.0 + exponential(rng); }},
        {"a drift", [&, t = 0]() mutable { return 0.001 * ++t + uniform(rng); }},
    };
    for (const Draw &d : draws) {
        median_start(&m);
        std::vector<double> seen;
        for (int k = 0; k < 20000; ++k) {
            seen.push_back(d.draw());
            median_add(&m, seen.back());
        }
        const double estimate = median_value(&m);
        const double below = static_cast<double>(std::count_if(seen.begin(), seen.end(), [&](double v) { return v <= estimate; }));
        EXPECT_NEAR(below / static_cast<double>(seen.size()), 0.5, 0.03) << d.name;
    }
}

// The forecast's forward pass over the window is reused as the next sample's
// first training pass: a saving that must change no bit, also where the
// window is rewritten in between (a change of regime puts the flagged values
// back; a drift of thousands of typical changes moves the origin and every
// value in the window with it).
TEST_F(Intervals, TrainingOnTheForecastsPassChangesNoBit) {
    struct Case {
        const char *series;
        int samples;
        double (*value)(int t, double noise);
        int regimes, origin_moves;  // at least
    };
    const Case cases[] = {
        {"a level shift", 420, [](int t, double e) { return 20.0 + cycle(t) + (t >= 300 ? 60.0 : 0.0) + e; }, 1, 0},
        {"a jump of thousands of typical changes, before any flag", 200,
         [](int t, double e) { return 20.0 + cycle(t) + (t >= 10 ? 50000.0 : 0.0) + e; }, 0, 1},
    };
    static Learner recomputing;
    learner_create(&recomputing);
    learner.settings.event_limit = recomputing.settings.event_limit = 20;
    for (const Case &c : cases) {
        learner_start_fresh(&learner);
        learner_start_fresh(&recomputing);
        std::mt19937 rng(5);
        std::normal_distribution<double> noise(0.0, 0.2);
        int regimes = 0, origin_moves = 0;
        for (int t = 0; t < c.samples; ++t) {
            const double value = c.value(t, noise(rng)), origin = learner.channel[0].state.origin;
            recomputing.channel[0].forward_kept = false;
            recomputing.channel[0].state.lines += 1;
            learner_add(&recomputing, value);
            regimes += add(value).regime_change > 0;
            origin_moves += t > 0 && learner.channel[0].state.origin != origin;
            ASSERT_TRUE(state_bytes(learner) == state_bytes(recomputing)) << c.series << ", after sample " << t;
        }
        EXPECT_GE(regimes, c.regimes) << c.series;
        EXPECT_GE(origin_moves, c.origin_moves) << c.series;
    }
}

}  // namespace
