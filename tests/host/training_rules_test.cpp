// The training loop's rules, without a training run.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "training_rules.h"

namespace {

TEST(TrainingRules, ClipOnlyValuesBeyondThree) {
    struct Case { float in, out; };
    for (const Case c : {Case{3.5f, 3.0f}, Case{-7.0f, -3.0f}, Case{3.0f, 3.0f}, Case{-3.0f, -3.0f},
                         Case{2.9f, 2.9f}, Case{0.0f, 0.0f}, Case{std::nextafter(3.0f, 4.0f), 3.0f},
                         Case{INFINITY, 3.0f}, Case{-INFINITY, -3.0f}}) {
        EXPECT_EQ(clip_value(c.in), c.out) << c.in;
    }
    EXPECT_TRUE(std::isnan(clip_value(std::numeric_limits<float>::quiet_NaN())));
    std::vector<float> g = {3.5f, -7.0f, 1.0f, NAN};
    clip_gradient(g.data(), 3);  // only the first n entries
    EXPECT_EQ(g[0], 3.0f);
    EXPECT_EQ(g[1], -3.0f);
    EXPECT_EQ(g[2], 1.0f);
    EXPECT_TRUE(std::isnan(g[3]));
}

TEST(TrainingRules, LearningRateHalvesFourTimesAtMost) {
    std::vector<int> halvings;
    for (int epoch = 0; epoch < MAX_EPOCHS; ++epoch)
        if (halves_learning_rate(epoch)) halvings.push_back(epoch);
    EXPECT_EQ(halvings, (std::vector<int>{4096, 8192, 12288, 16384}));
}

TEST(TrainingRules, LogAndStop) {
    const float threshold = LOSS_THRESHOLD;
    struct Case { int epoch; float loss; bool logs, stops; };
    for (const Case c : {
             Case{0, 15.0f, true, false},                                  // epoch 0 is logged
             Case{1, 15.0f, false, false},
             Case{1024, 0.5f, true, false},
             Case{19456, 0.5f, true, false},
             Case{19999, 0.5f, false, false},                              // the last epoch: no line
             Case{777, threshold, false, false},                           // exactly the threshold
             Case{777, std::nextafter(threshold, 0.0f), true, true},       // just below
             Case{2048, std::nextafter(threshold, 0.0f), true, true},      // one line, not two
             Case{3, NAN, false, false},                                   // NaN never converges
             Case{3072, NAN, true, false},
         }) {
        EXPECT_EQ(logs_epoch(c.epoch, c.loss), c.logs) << c.epoch << " " << c.loss;
        EXPECT_EQ(converged(c.loss), c.stops) << c.epoch << " " << c.loss;
    }
    // The comparison is in single precision: 0.0001 as a float is slightly above 1e-4.
    EXPECT_FALSE(converged(static_cast<float>(1e-4)));
    EXPECT_TRUE(converged(static_cast<float>(0.99999e-4)));
}

}  // namespace
