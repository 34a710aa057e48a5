// The stream firmware's learner when its state goes non-finite after a
// checkpoint: the model of the checkpoint takes over, and the rest of the
// learning state (samples, window, scores) goes on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "config/board_config.h"
#include "learner.h"
#include "platform_model.h"
#include "saved_state.h"
#include "sdk_flash.h"
#include "state_bytes.h"

namespace {

Learner learner;

// Data lines as the firmware takes them: each a sample.
void add_samples(int first, int count) {
    for (int k = first; k < first + count; ++k) {
        learner.channel[0].state.lines += 1;
        learner_add(&learner, 20.0 + 10.0 * std::sin(0.3 * k));
    }
}


class StreamRecovery : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("LARKSPUR_FLASH", "", 1);  // flash in memory, erased
        stdio_init_all();
        learner_create(&learner);
        attach_flash();
    }

    // The board's flash, as the firmware gives it.
    static void attach_flash() {
        static const lks_flash flash = sdk_flash_device();
        checkpoint_attach(&learner.slots, &flash);
    }
};

TEST_F(StreamRecovery, StateReadBackEqualsTheStateWritten) {
    learner_start_fresh(&learner);
    add_samples(0, 70);
    const std::vector<uint8_t> written = state_bytes(learner);
    ASSERT_EQ(written.size(), STATE_BYTES);
    add_samples(70, 5);  // the learner moves on
    ASSERT_NE(state_bytes(learner), written);
    const char *problem = state_read(&learner, written.data(), StatePart::All);
    ASSERT_EQ(problem, nullptr) << std::string(problem ? problem : "");
    EXPECT_EQ(state_bytes(learner), written);
}

TEST_F(StreamRecovery, ANonFiniteModelGoesBackToTheCheckpointsAndTheStreamGoesOn) {
    learner_start_fresh(&learner);
    add_samples(0, 60);
    ASSERT_EQ(checkpoint_save(&learner, nullptr), LKS_OK);
    const std::vector<float> saved(learner.channel[0].state.params, learner.channel[0].state.params + STREAM_PARAMS);
    add_samples(60, 10);
    const uint64_t samples = learner.channel[0].state.samples;
    const float last = learner.channel[0].state.window[learner.channel[0].state.window_length - 1];
    learner.channel[0].state.params[100] = NAN;  // whatever the cause
    learner.channel[0].optimizer->v[7] = INFINITY;
    ASSERT_FALSE(learner_is_finite(&learner));

    uint64_t from = 0;
    EXPECT_EQ(checkpoint_recover_model(&learner, &from), 1) << "the network of the checkpoint";
    EXPECT_EQ(from, 60u);
    EXPECT_TRUE(learner_is_finite(&learner));
    EXPECT_EQ(std::vector<float>(learner.channel[0].state.params, learner.channel[0].state.params + STREAM_PARAMS), saved);
    EXPECT_EQ(learner.channel[0].state.samples, samples);
    EXPECT_EQ(learner.channel[0].state.window[learner.channel[0].state.window_length - 1], last);
    add_samples(70, 3);
    EXPECT_TRUE(learner_is_finite(&learner));
}

TEST_F(StreamRecovery, ADegenerateSeriesKeepsEveryNumberFinite) {
    learner_start_fresh(&learner);
    for (int k = 0; k < 300; ++k) {
        learner.channel[0].state.lines += 1;
        const Scored scored = learner_add(&learner, k < 150 ? 7.0 : 7e15);  // constant, a jump of 1e15, constant
        ASSERT_TRUE(std::isfinite(scored.forecast)) << k;
        ASSERT_FALSE(scored.linear_reset) << k;
        ASSERT_TRUE(learner_is_finite(&learner)) << k;
    }
    // The jump's squared error still weighs in every forecaster's record.
    EXPECT_NEAR(learner_forecast(&learner.channel[0].state), 7e15, 1e-3 * 7e15);
}

TEST_F(StreamRecovery, LinearStatisticsThatOverflowStartAgainAndTheStreamGoesOn) {
    learner_start_fresh(&learner);
    add_samples(0, 60);
    ASSERT_GT(learner.channel[0].state.linear.rows, 0u);
    learner.channel[0].state.linear.gram[2] = INFINITY;  // whatever the cause
    learner.channel[0].state.lines += 1;
    const Scored scored = learner_add(&learner, 25.0);
    EXPECT_TRUE(scored.linear_reset);
    EXPECT_EQ(learner.channel[0].state.linear.rows, 0u);
    EXPECT_TRUE(learner_is_finite(&learner));
    add_samples(61, 20);
    EXPECT_EQ(learner.channel[0].state.linear.rows, 20u);
    EXPECT_TRUE(learner_is_finite(&learner));
}

// "forget" on a flash that fails to erase says so, and leaves the slots in
// their order: the next save is still the one a restart resumes, never the
// checkpoint from before "forget".
TEST_F(StreamRecovery, AForgetTheFlashRefusesIsReportedAndTheNextSaveStillWins) {
    const uint32_t slot_sectors = checkpoint_slot_bytes(FLASH_SECTOR_SIZE) / FLASH_SECTOR_SIZE;
    const struct {
        const char *flash;
        uint32_t failing;  // erases that fail, from the first
    } cases[] = {{"the first erase fails", 1}, {"the older slot's erases fail", slot_sectors},
                 {"every erase fails", 2 * slot_sectors}};
    for (const auto &c : cases) {
        learner_start_fresh(&learner);
        add_samples(0, 40);
        checkpoint_save(&learner, nullptr);
        add_samples(40, 20);
        checkpoint_save(&learner, nullptr);  // the newest, at sample 60; the older at 40
        flash_model_fail_next(c.failing);
        EXPECT_EQ(checkpoint_forget(&learner), LKS_ERROR_FLASH_ERASE) << c.flash;
        flash_model_fail_next(0);
        learner_start_fresh(&learner);
        add_samples(0, 5);
        ASSERT_EQ(checkpoint_save(&learner, nullptr), LKS_OK);
        learner_start_fresh(&learner);
        ResumeReport report;
        EXPECT_EQ(checkpoint_resume(&learner, &report), LKS_OK) << c.flash;
        EXPECT_EQ(learner.channel[0].state.samples, 5u) << c.flash;
    }
}

}  // namespace
