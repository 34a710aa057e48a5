// The stream firmware's intervals and anomaly flags, on series whose noise is
// known: the coverage converges to its target whatever the noise's shape and
// again after its size changes; a spike is flagged and not learned from; a
// level shift is flagged once, then learned from.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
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
    void SetUp() override { learner_start_fresh(&learner); }

    static Scored add(double value) {
        learner.state.lines += 1;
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

// The learning state, without the records of what happened (scores,
// intervals, flags): what a spike must not change.
std::vector<uint8_t> learned(const Learner &l) {
    StreamState s = l.state;
    s.model_square_sum = 0.0;
    std::memset(s.square_sums, 0, sizeof s.square_sums);
    std::memset(&s.interval, 0, sizeof s.interval);
    std::memset(&s.naive_interval, 0, sizeof s.naive_interval);
    s.half_width = s.naive_half_width = s.anomaly_limit = 0.0f;
    s.intervals = s.inside = s.anomalies = s.regimes = 0;
    s.width_sum = s.naive_width_sum = 0.0;
    s.flag_run = s.settle = 0;
    std::memset(s.flagged, 0, sizeof s.flagged);
    s.last_seen = 0.0f;
    std::vector<uint8_t> bytes(sizeof s);
    std::memcpy(bytes.data(), &s, sizeof s);
    const auto *m = reinterpret_cast<const uint8_t *>(l.optimizer->m);
    const auto *v = reinterpret_cast<const uint8_t *>(l.optimizer->v);
    bytes.insert(bytes.end(), m, m + sizeof(float) * STREAM_PARAMS);
    bytes.insert(bytes.end(), v, v + sizeof(float) * STREAM_PARAMS);
    return bytes;
}

TEST_F(Intervals, ASpikeIsFlaggedAndNotLearnedFrom) {
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 0.2);
    std::vector<double> series(700);
    for (int t = 0; t < 700; ++t) series[t] = 20.0 + cycle(t) + noise(rng);
    const int spike = 600;

    // The run with the spike, and the same run where its line was the forecast.
    std::vector<uint8_t> with_spike, with_forecast;
    for (int run = 0; run < 2; ++run) {
        learner_start_fresh(&learner);
        for (int t = 0; t < 700; ++t) {
            double value = series[t];
            // The series changes by about 0.4 a sample: the spike is 100 of that.
            if (t == spike) value = run == 0 ? value + 40.0 : learner_forecast(&learner.state);
            const Scored s = add(value);
            if (t == spike && run == 0) {
                EXPECT_TRUE(s.anomaly);
                EXPECT_FALSE(s.inside);
            }
            if (t == spike + 1) {
                EXPECT_EQ(s.regime_change, 0u) << "the next value goes on from the forecast";
            }
        }
        (run == 0 ? with_spike : with_forecast) = learned(learner);
        if (run == 0) {
            EXPECT_EQ(learner.state.anomalies, 1u);
        }
    }
    EXPECT_EQ(with_spike, with_forecast) << "the parameters and all that was learned, bit for bit";
}

TEST_F(Intervals, ALevelShiftIsFlaggedOnceThenLearnedAsAChangeOfRegime) {
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0.0, 0.2);
    int flags = 0, regimes = 0;
    for (int t = 0; t < 900; ++t) {
        const double shift = t >= 600 ? 60.0 : 0.0;
        const Scored s = add(20.0 + cycle(t) + shift + noise(rng));
        flags += s.anomaly;
        if (s.regime_change) {
            ++regimes;
            EXPECT_EQ(t, 601) << "the value after the shift goes on from it";
            EXPECT_EQ(s.regime_change, 1u);
        }
    }
    EXPECT_EQ(flags, 1);
    EXPECT_EQ(regimes, 1);
    // Learning went on: the forecasts follow the new level.
    EXPECT_NEAR(learner_forecast(&learner.state), 80.0 + cycle(900), 2.0);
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
    for (const Case &c : cases) {
        learner_start_fresh(&learner);
        learner_start_fresh(&recomputing);
        std::mt19937 rng(5);
        std::normal_distribution<double> noise(0.0, 0.2);
        int regimes = 0, origin_moves = 0;
        for (int t = 0; t < c.samples; ++t) {
            const double value = c.value(t, noise(rng)), origin = learner.state.origin;
            recomputing.forward_kept = false;
            recomputing.state.lines += 1;
            learner_add(&recomputing, value);
            regimes += add(value).regime_change > 0;
            origin_moves += t > 0 && learner.state.origin != origin;
            ASSERT_TRUE(state_bytes(learner) == state_bytes(recomputing)) << c.series << ", after sample " << t;
        }
        EXPECT_GE(regimes, c.regimes) << c.series;
        EXPECT_GE(origin_moves, c.origin_moves) << c.series;
    }
}

}  // namespace
