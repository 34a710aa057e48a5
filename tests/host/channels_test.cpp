// Several channels, through the C interface of a build of three channels that
// forecasts four samples ahead: every channel's network sees the others while
// its autoregressions see its own series alone, and its cross-channel terms
// learn what the others' latest changes tell of its next; each channel keeps its own
// scale; a value missing from one channel leaves the others learning; the
// errors of a sample are refused whole; and the state of every channel
// travels with an export, bit for bit, or is refused when its channels
// disagree.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "larkspur_stream.h"
#include "learner.h"
#include "saved_state.h"
#include "stream_fixtures.h"

namespace {

constexpr int C = LKS_CHANNELS;
// The literal initialisers of three values and the channel indices below hold only for this build,
// so another one stops at compile time.
static_assert(C == 3 && LKS_HORIZON == 4, "this test's build has three channels and forecasts four samples ahead");

// One entry per channel in both arrays; a zero in present means that the value beside it was not
// given.
struct Sample {
    double values[C];
    int present[C];
};

// Three related channels: a cycle, the same cycle a sample later at another
// scale, and a random walk; with `gap`, channel 2 has no value every gap samples.
std::vector<Sample> related(int n, int gap = 0) {
    Noise noise;
    std::vector<Sample> samples;
    double walk = 500.0;
    for (int t = 0; t < n; ++t) {
        walk += noise.gaussian();
        // The second channel's cycle has an amplitude of 0.01 on a level of 1e6, where floats lie
        // 0.0625 apart. It exists only in double: rounding the raw value to float would erase it.
        Sample s = {{20.0 + 5.0 * sin(0.2 * t) + 0.1 * noise.gaussian(),
                     1e6 + 0.01 * sin(0.2 * (t - 1)) + 1e-4 * noise.gaussian(), walk},
                    {1, 1, 1}};
        // t > 0 keeps the first sample whole, since a learner refuses a first sample with a gap.
        // With n = 401 and gap = 5 the gaps fall at t = 5, 10, ... 400, the last sample among
        // them.
        if (gap > 0 && t > 0 && t % gap == 0) s.present[1] = 0;
        samples.push_back(s);
    }
    return samples;
}

std::vector<std::vector<lks_result>> run(lks_learner *learner, const std::vector<Sample> &samples) {
    std::vector<std::vector<lks_result>> results;
    for (const Sample &s : samples) {
        std::vector<lks_result> r(C);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one
        // to return.
        EXPECT_EQ(lks_add_sample(learner, s.values, s.present, r.data()), LKS_OK);
        results.push_back(r);
    }
    return results;
}

// Reads the learner's internal state, for what the results and scores used here do not show.
const StreamState &state_of(const lks_learner *learner, int channel) { return learner->channel[channel].state; }

TEST(Channels, EachNetworkSeesEveryChannelAndEachLinearModelItsOwn) {
    // Channel 2 differs between the two learners; channels 0 and 1 do not.
    std::vector<Sample> first = related(300), second = first;
    // The second learner starts as a copy of the first's samples and only channel index 2 is
    // replaced, so any difference on the other two channels comes from that one.
    for (size_t t = 0; t < second.size(); ++t) second[t].values[2] = 300.0 + 40.0 * cos(0.05 * static_cast<double>(t));
    Owned a, b;
    run(a.learner, first);
    run(b.learner, second);
    for (int channel : {0, 1}) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        const StreamState &sa = state_of(a.learner, channel), &sb = state_of(b.learner, channel);
        // The cross-channel forecaster is the last entry, so the comparison stops one short of it.
        // It is made on bytes: even a rounding difference would mean that another channel had
        // leaked in.
        EXPECT_EQ(memcmp(sa.linear_forecasts, sb.linear_forecasts, sizeof(float) * (LINEAR_FORECASTERS - 1)), 0)
            << "the autoregressions see their own channel alone";
        EXPECT_NE(sa.linear_forecasts[LINEAR_FORECASTERS - 1], sb.linear_forecasts[LINEAR_FORECASTERS - 1])
            << "the cross-channel terms see channel 2 too";
        EXPECT_NE(sa.forecasts[NETWORK], sb.forecasts[NETWORK]) << "the network sees channel 2 too";
    }
}

TEST(Channels, TheCrossChannelTermsLearnWhatOneChannelTellsOfTheNext) {
    // Channel 0 wanders; channel 1 follows it a sample later, at another
    // scale: alone, each is a random walk that nothing forecasts.
    Noise noise;
    std::vector<Sample> samples;
    double lead = 50.0, follower = 3000.0, last_step = 0.0;
    for (int t = 0; t < 700; ++t) {
        // The follower must move before last_step is drawn again; that order makes the lag of one
        // sample. A step of 1.5 in the lead shows up as 60 in the follower at the next sample.
        follower += 40.0 * last_step + 0.5 * noise.gaussian();
        last_step = noise.gaussian();
        lead += last_step;
        samples.push_back(Sample{{lead, follower, 10.0 + noise.gaussian()}, {1, 1, 1}});
    }
    Owned owned;
    run(owned.learner, samples);
    lks_scores follows, leads;
    ASSERT_EQ(lks_channel_scores(owned.learner, 1, &follows), LKS_OK);
    ASSERT_EQ(lks_channel_scores(owned.learner, 0, &leads), LKS_OK);
    // The naive forecast misses 40 times the lead's step, a squared error of 1600 against 0.25 for
    // the follower's own noise, in units of the noise's variance. A tenth is therefore out of
    // reach without the other channel, and easy with it.
    EXPECT_LT(follows.linear_mse, 0.1 * follows.naive_mse) << "channel 0's latest change is channel 1's next";
    // A lower bound: scoring well here would mean that the model had seen values it should not
    // have.
    EXPECT_GT(leads.linear_mse, 0.9 * leads.naive_mse) << "and nothing tells channel 0's";
}

TEST(Channels, EveryChannelKeepsItsOwnScale) {
    Owned owned;
    run(owned.learner, related(800));
    for (int channel : {0, 1}) {
        lks_scores s;
        ASSERT_EQ(lks_channel_scores(owned.learner, static_cast<uint32_t>(channel), &s), LKS_OK);
        // Measured against the channel's own naive error, so the same bound serves amplitudes of 5
        // and 0.01.
        EXPECT_LT(s.model_mse, 0.5 * s.naive_mse) << "the cycle of channel " << channel << " is learned";
        // The intervals should hold about nine values in ten; from 0.86 to 0.94 passes.
        EXPECT_NEAR(static_cast<double>(s.inside) / static_cast<double>(s.intervals), 0.9, 0.04);
    }
    lks_scores walk;
    ASSERT_EQ(lks_channel_scores(owned.learner, 2, &walk), LKS_OK);
    // Nothing beats the last value on a random walk, so the model may only come close, within 5
    // percent.
    EXPECT_LT(walk.model_mse, 1.05 * walk.naive_mse) << "the walk's own: next = last";
}

TEST(Channels, AValueMissingFromOneChannelLeavesTheOthersLearning) {
    Owned owned;
    const std::vector<Sample> samples = related(401, 5);
    // The final sample is held back so that the reference can be read just before the missing
    // value arrives.
    auto results = run(owned.learner, std::vector<Sample>(samples.begin(), samples.end() - 1));
    const float reference = state_of(owned.learner, 1).reference;  // the forecast without an open event
    results.push_back(run(owned.learner, {samples.back()}).back());
    int missing = 0;
    // Starts at the second sample because each missing value is compared with the forecast
    // returned one sample earlier.
    for (size_t t = 1; t < samples.size(); ++t) {
        const lks_result &r = results[t][1];
        EXPECT_EQ(r.missing, samples[t].present[1] ? 0 : 1);
        EXPECT_EQ(results[t][0].missing, 0);
        if (!r.missing) continue;
        ++missing;
        EXPECT_EQ(r.forecast, results[t - 1][1].next_forecast) << "the forecast made for it, at sample " << t + 1;
        EXPECT_EQ(r.has_interval, 0);
        EXPECT_EQ(r.anomaly, 0);
    }
    EXPECT_EQ(missing, 80);
    lks_scores gapped, whole;
    ASSERT_EQ(lks_channel_scores(owned.learner, 1, &gapped), LKS_OK);
    ASSERT_EQ(lks_channel_scores(owned.learner, 0, &whole), LKS_OK);
    // The first of the 401 samples has no forecast before it to score.
    EXPECT_EQ(whole.scored, 400u);
    EXPECT_EQ(gapped.scored, 400u - 80u) << "a sample without its value scores nothing";
    EXPECT_LT(gapped.model_mse, 0.5 * gapped.naive_mse) << "and the channel still learns between its gaps";
    EXPECT_LT(whole.model_mse, 0.5 * whole.naive_mse);
    // Its window holds the forecast made for the missing value (the last sample, 401, is one).
    const StreamState &s = state_of(owned.learner, 1);
    EXPECT_EQ(s.window[s.window_length - 1], reference);
}

TEST(Channels, ASampleThatCannotBeTakenIsRefusedWholeAndChangesNothing) {
    Owned owned;
    const double values[C] = {1.0, 2.0, 3.0};
    const int all[C] = {1, 1, 1}, one_missing[C] = {1, 0, 1}, none[C] = {0, 0, 0};
    lks_result r[C];
    // Must come before any accepted sample: the same gap is allowed once the learner has started,
    // as the last case below shows.
    EXPECT_EQ(lks_add_sample(owned.learner, values, one_missing, r), LKS_ERROR_VALUE) << "the first has every value";
    ASSERT_EQ(lks_add_sample(owned.learner, values, all, r), LKS_OK);
    // The NaN sits at the index that one_missing marks as not given, so the same values are
    // refused or taken depending on the flags alone.
    const double not_finite[C] = {1.0, NAN, 3.0};
    const struct {
        const char *name;
        const double *values;
        const int *present;
        int status;
    } cases[] = {
        {"no value at all", values, none, LKS_ERROR_VALUE},
        {"a value not finite", not_finite, all, LKS_ERROR_VALUE},
        {"a value not finite, and not given", not_finite, one_missing, LKS_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lks_info before, after;
        lks_get_info(owned.learner, &before);
        EXPECT_EQ(lks_add_sample(owned.learner, c.values, c.present, r), c.status);
        lks_get_info(owned.learner, &after);
        // The comparison adds 1 for an accepted sample and 0 for a refused one.
        EXPECT_EQ(after.samples, before.samples + (c.status == LKS_OK));
    }
    EXPECT_EQ(lks_add(owned.learner, 1.0, r), LKS_ERROR_CONFIG) << "one value is not a sample of three";
    lks_scores scores;
    lks_ahead ahead;
    // C is one past the last channel index.
    EXPECT_EQ(lks_channel_scores(owned.learner, C, &scores), LKS_ERROR_CONFIG);
    EXPECT_EQ(lks_channel_ahead(owned.learner, C, &ahead), LKS_ERROR_CONFIG);
    lks_config one = lks_default_config();
    one.channels = 1;
    // Words of 8 bytes give the memory their alignment, and the extra one covers the remainder: a
    // size of 20 becomes 3 words, 24 bytes.
    std::vector<uint64_t> memory(lks_learner_size() / 8 + 1);
    lks_learner *learner = nullptr;
    EXPECT_EQ(lks_init(memory.data(), memory.size() * 8, &one, &learner), LKS_ERROR_CONFIG);
}

std::vector<uint8_t> exported(const lks_learner *learner) {
    std::vector<uint8_t> bytes(lks_state_size());
    EXPECT_EQ(lks_export(learner, bytes.data(), bytes.size()), LKS_OK);
    return bytes;
}

TEST(Channels, AnExportGoesOnBitForBitOnEveryChannel) {
    for (uint32_t budget : {0u, 2 * lks_budget_least(1)}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        lks_config config = lks_default_config();
        config.budget = budget;
        Owned original(config), copy(config);
        const std::vector<Sample> samples = related(260, 7);
        run(original.learner, std::vector<Sample>(samples.begin(), samples.begin() + 200));
        const std::vector<uint8_t> bytes = exported(original.learner);
        ASSERT_EQ(lks_import(copy.learner, bytes.data(), bytes.size()), LKS_OK) << lks_problem(copy.learner);
        // The remaining 60 samples have gaps too, the first at t = 203, so the copy must also
        // carry on through missing values.
        const std::vector<Sample> rest(samples.begin() + 200, samples.end());
        const auto expected = run(original.learner, rest), got = run(copy.learner, rest);
        for (size_t t = 0; t < rest.size(); ++t)
            for (int k = 0; k < C; ++k) {
                // Exact equality: a field left out of the export or rounded on the way would pull
                // the two learners apart within these samples.
                EXPECT_EQ(got[t][k].next_forecast, expected[t][k].next_forecast) << "channel " << k;
                EXPECT_EQ(got[t][k].next_low, expected[t][k].next_low) << "channel " << k;
            }
        for (int k = 0; k < C; ++k) {
            lks_ahead a, b;
            lks_channel_ahead(original.learner, static_cast<uint32_t>(k), &a);
            lks_channel_ahead(copy.learner, static_cast<uint32_t>(k), &b);
            EXPECT_EQ(memcmp(a.forecast, b.forecast, sizeof a.forecast), 0) << "channel " << k;
        }
    }
}

TEST(Channels, AStateWhoseChannelsDisagreeIsRefusedSayingWhich) {
    Owned original, copy;
    run(original.learner, related(120, 6));
    std::vector<uint8_t> bytes = exported(original.learner);
    // Channel 3's count of samples (its third field) one more than the others'.
    bytes[STATE_HEADER_BYTES + 2 * CHANNEL_STATE_BYTES + 16] += 1;
    // The last four bytes hold the checksum of all those before them. It is made anew so that the
    // altered count, and not a broken checksum, is what the import has to refuse.
    const uint32_t crc = crc32_update(0, bytes.data(), static_cast<uint32_t>(bytes.size() - 4));
    // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
    for (int k = 0; k < 4; ++k) bytes[bytes.size() - 4 + k] = static_cast<uint8_t>(crc >> (8 * k));
    EXPECT_EQ(lks_import(copy.learner, bytes.data(), bytes.size()), LKS_ERROR_STATE_IMPOSSIBLE);
    // A search backwards from position 0 can match only at the start, so this tests a prefix. The
    // message counts channels from 1, so index 2 is channel 3.
    EXPECT_EQ(std::string(lks_problem(copy.learner)).rfind("channel 3: ", 0), 0u) << lks_problem(copy.learner);
    lks_info info;
    lks_get_info(copy.learner, &info);
    EXPECT_EQ(info.samples, 0u) << "nothing changed";
}

}  // namespace
