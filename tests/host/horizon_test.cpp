// Forecasts further ahead, through the C interface of a build that forecasts
// six samples ahead: each horizon's record agrees with its forecasts scored by
// hand against the values that came h samples later; a line and a cycle are
// carried ahead; every horizon's interval keeps its coverage; the forecasts
// ahead travel with an export, and a state of another horizon is refused.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "larkspur_stream.h"
#include "saved_state.h"
#include "stream_fixtures.h"

namespace {

constexpr int H = LKS_HORIZON;
static_assert(H == 6, "this test's build forecasts six samples ahead");

// Near 1e6 neighbouring single-precision floats are 0.0625 apart, which is coarse beside noise
// added to a cycle of amplitude 10. With a drift of 40 the level climbs by about 28000 over 700
// samples.
std::vector<double> noisy_cycle(int n, double drift) {
    Noise noise;
    std::vector<double> v;
    for (int t = 0; t < n; ++t) v.push_back(1e6 + drift * t + 10.0 * sin(0.3 * t) + noise.gaussian());
    return v;
}
std::vector<double> random_walk(int n) {
    Noise noise;
    std::vector<double> v{100.0};
    while (static_cast<int>(v.size()) < n) v.push_back(v.back() + noise.gaussian());
    return v;
}
// The level changes every 150 samples: 10 for t = 0 to 149, 40 for 150 to 299, and so on. A run of
// 700 therefore holds four jumps, at 150, 300, 450 and 600.
std::vector<double> steps(int n) {
    Noise noise;
    std::vector<double> v;
    for (int t = 0; t < n; ++t) v.push_back(((t / 150) % 2 ? 40.0 : 10.0) + 0.1 * noise.gaussian());
    return v;
}
// Each value keeps 0.8 of the one before, so what is known now fades with distance: after six
// steps 0.8^6, about 0.26, of it is left. The intervals further ahead have to be wider to hold the
// same share of values.
std::vector<double> autoregressive(int n) {
    Noise noise;
    std::vector<double> v{0.0};
    while (static_cast<int>(v.size()) < n) v.push_back(0.8 * v.back() + noise.gaussian());
    return v;
}

// The fans after every sample.
std::vector<lks_ahead> run(lks_learner *learner, const std::vector<double> &values) {
    // fans[k] is read right after values[k] was added, so its forecast[h - 1] is meant for
    // values[k + h]. score_by_hand relies on this pairing.
    std::vector<lks_ahead> fans;
    for (double value : values) {
        lks_result r;
        EXPECT_EQ(lks_add(learner, value, &r), LKS_OK);
        lks_ahead fan;
        EXPECT_EQ(lks_get_ahead(learner, &fan), LKS_OK);
        fans.push_back(fan);
    }
    return fans;
}

// model and naive are sums of squared errors; the test divides them by scored before comparing
// them with the learner's means.
struct ByHand {
    uint64_t scored = 0, intervals = 0, inside = 0;
    double model = 0.0, naive = 0.0;
};
ByHand score_by_hand(const std::vector<double> &values, const std::vector<lks_ahead> &fans, int h) {
    ByHand by;
    // The last h fans have no value to be scored against. With 700 values and h = 6, m runs from 0
    // to 693, which makes 694 scores.
    for (size_t m = 0; m + h < values.size(); ++m) {
        const double value = values[m + h], error = value - fans[m].forecast[h - 1];
        by.scored += 1;
        by.model += error * error;
        by.naive += (value - values[m]) * (value - values[m]);
        // A fan may lack an interval at this horizon; its forecast still counts in scored, but not
        // in the coverage.
        if (fans[m].has_interval[h - 1]) {
            by.intervals += 1;
            by.inside += value >= fans[m].low[h - 1] && value <= fans[m].high[h - 1];
        }
    }
    return by;
}

TEST(Horizon, EveryHorizonsRecordIsItsForecastsScoredByHandHSamplesLater) {
    const struct {
        const char *name;
        std::vector<double> values;
    } cases[] = {
        {"a noisy cycle far from 0, drifting (the origin moves)", noisy_cycle(700, 40.0)},
        {"a random walk", random_walk(700)},
        {"steps between two levels (events, changes of regime)", steps(700)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Owned owned;
        const std::vector<lks_ahead> fans = run(owned.learner, c.values);
        for (int h = 1; h <= H; ++h) {
            SCOPED_TRACE("h = " + std::to_string(h));
            lks_ahead_scores scores;
            ASSERT_EQ(lks_get_ahead_scores(owned.learner, static_cast<uint32_t>(h), &scores), LKS_OK);
            const ByHand by = score_by_hand(c.values, fans, h);
            EXPECT_EQ(scores.scored, by.scored);
            // The tolerance is relative, since the mean squared errors of the three series differ
            // widely in size.
            EXPECT_NEAR(scores.model_mse, by.model / by.scored, 1e-4 * scores.model_mse);
            EXPECT_NEAR(scores.naive_mse, by.naive / by.scored, 1e-4 * scores.naive_mse);
            EXPECT_EQ(scores.intervals, by.intervals);
            // A value on an interval's end may fall either side of it in double.
            EXPECT_NEAR(static_cast<double>(scores.inside), static_cast<double>(by.inside), 1.0);
        }
    }
}

TEST(Horizon, ALineAndACycleAreCarriedAhead) {
    std::vector<double> line, cycle;
    for (int t = 0; t < 400; ++t) line.push_back(5.0 + 0.5 * t);
    for (int t = 0; t < 800; ++t) cycle.push_back(50.0 + 20.0 * sin(2.0 * M_PI * t / 20.0));
    Owned on_line;
    const lks_ahead fan = run(on_line.learner, line).back();
    // The last sample is t = 399, with the value 204.5, so the forecast six ahead should be 5 +
    // 0.5 * 405 = 207.5.
    for (int h = 1; h <= H; ++h) EXPECT_NEAR(fan.forecast[h - 1], 5.0 + 0.5 * (399 + h), 0.01) << "h = " << h;
    Owned on_cycle;
    run(on_cycle.learner, cycle);
    for (int h = 1; h <= H; ++h) {
        lks_ahead_scores s;
        lks_get_ahead_scores(on_cycle.learner, static_cast<uint32_t>(h), &s);
        // Repeating the last value of this cycle has a mean squared error of about 800 * sin^2(pi
        // * h / 20): near 19.6 for h = 1 and 524 for h = 6. The limits are thus about 1 and 26,
        // and the record they apply to includes the forecasts made while the learner was still
        // new.
        EXPECT_LT(s.model_mse, 0.05 * s.naive_mse) << "h = " << h;
    }
}

TEST(Horizon, EveryHorizonsIntervalKeepsItsCoverage) {
    const std::vector<double> values = autoregressive(3000);
    Owned owned;
    run(owned.learner, values);
    for (int h = 1; h <= H; ++h) {
        lks_ahead_scores s;
        lks_get_ahead_scores(owned.learner, static_cast<uint32_t>(h), &s);
        const double coverage = static_cast<double>(s.inside) / static_cast<double>(s.intervals);
        // At h = 6 there are 2994 forecasts to score, so at most 93 may come without an interval.
        // This keeps the coverage below from resting on a few late intervals.
        EXPECT_GT(s.intervals, 2900u) << "h = " << h;
        EXPECT_NEAR(coverage, 0.90, 0.02) << "h = " << h;
    }
}

std::vector<uint8_t> exported(lks_learner *learner) {
    std::vector<uint8_t> bytes(lks_state_size());
    EXPECT_EQ(lks_export(learner, bytes.data(), bytes.size()), LKS_OK);
    return bytes;
}

// At the cut after 200 samples, forecasts already made still wait for their values: the one six
// ahead from sample 200 is scored at sample 206. The final scores agree only if those pending
// forecasts travel too, not just the learned state.
TEST(Horizon, TheForecastsAheadTravelWithAnExportBitForBit) {
    const std::vector<double> values = noisy_cycle(260, 3.0);
    Owned here, there;
    run(here.learner, std::vector<double>(values.begin(), values.begin() + 200));
    const std::vector<uint8_t> bytes = exported(here.learner);
    ASSERT_EQ(lks_import(there.learner, bytes.data(), bytes.size()), LKS_OK);
    const std::vector<double> rest(values.begin() + 200, values.end());
    const std::vector<lks_ahead> fans_here = run(here.learner, rest), fans_there = run(there.learner, rest);
    for (size_t k = 0; k < rest.size(); ++k)
        EXPECT_EQ(memcmp(&fans_here[k], &fans_there[k], sizeof(lks_ahead)), 0) << "sample " << 201 + k;
    for (int h = 1; h <= H; ++h) {
        lks_ahead_scores a, b;
        lks_get_ahead_scores(here.learner, static_cast<uint32_t>(h), &a);
        lks_get_ahead_scores(there.learner, static_cast<uint32_t>(h), &b);
        EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << "h = " << h;
    }
}

// Where a field of the state lies in its bytes, after the header.
struct Locate {
    // state_fields calls one of the methods below for each field it visits, and the widths add up
    // to a byte offset. Only addresses are compared, so the contents of the state don't matter. An
    // element inside an array that is visited as a whole isn't found, because just the array's
    // start is compared.
    const void *target;
    uint32_t at = 0, found = UINT32_MAX;
    void mark(const void *field, uint32_t bytes) {
        if (field == target) found = at;
        at += bytes;
    }
    void u32(uint32_t &f) { mark(&f, 4); }
    void i32(int32_t &f) { mark(&f, 4); }
    void u64(uint64_t &f) { mark(&f, 8); }
    void f32(float &f) { mark(&f, 4); }
    void f64(double &f) { mark(&f, 8); }
    void f32s(float *f, int n) { mark(f, 4 * static_cast<uint32_t>(n)); }
    void f64s(double *f, int n) { mark(f, 8 * static_cast<uint32_t>(n)); }
};

// The last four bytes hold the CRC of everything before them, low byte first: 0x11223344 is stored
// as 44 33 22 11. After an edit it must be renewed, so that a refusal comes from the edited field
// and not from the checksum.
void reseal(std::vector<uint8_t> &bytes) {
    const uint32_t crc = crc32_update(0, bytes.data(), static_cast<uint32_t>(bytes.size() - 4));
    for (int k = 0; k < 4; ++k) bytes[bytes.size() - 4 + k] = static_cast<uint8_t>(crc >> (8 * k));
}

TEST(Horizon, AStateOfAnotherHorizonOrWithARecordNoLearnerKeepsIsRefusedSayingWhy) {
    Owned source;
    run(source.learner, random_walk(120));
    const std::vector<uint8_t> good = exported(source.learner);

    std::vector<uint8_t> one_ahead = good;
    const uint32_t horizon_at = STATE_HEADER_BYTES - 4;  // the header's last field
    // This checks that the offset really hits the horizon's low byte before it is overwritten; a
    // changed header layout stops the test here.
    ASSERT_EQ(one_ahead[horizon_at], H);
    one_ahead[horizon_at] = 1;
    reseal(one_ahead);

    // Serves only as a map of addresses for Locate and is never run as a learner.
    static StreamState layout;
    // Index 1 belongs to horizon 3, as the message expected below confirms, so this array is not
    // indexed by h - 1 like the forecasts are.
    Locate locate{&layout.ahead.scored[1]};
    state_fields(locate, layout, nullptr, nullptr);
    ASSERT_NE(locate.found, UINT32_MAX);
    std::vector<uint8_t> miscounted = good;
    // Flipping the lowest bit moves the count by exactly one. After 120 samples horizon 3 has 117
    // scores, which becomes 116, a number that no longer fits the samples seen.
    miscounted[STATE_HEADER_BYTES + locate.found] ^= 1;  // horizon 3's count of forecasts scored
    reseal(miscounted);

    const struct {
        const char *name;
        const std::vector<uint8_t> &bytes;
        int status;
        const char *why;
    } cases[] = {
        {"a state made one sample ahead", one_ahead, LKS_ERROR_STATE_FORMAT, "1 samples ahead, this firmware: 1 and 6"},
        {"horizon 3 scored once too often or too few", miscounted, LKS_ERROR_STATE_IMPOSSIBLE, "horizon 3's record"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Owned target;
        // The target has a history of its own, so an import that overwrote part of it before
        // refusing would show in the second export.
        run(target.learner, random_walk(30));
        const std::vector<uint8_t> before = exported(target.learner);
        EXPECT_EQ(lks_import(target.learner, c.bytes.data(), c.bytes.size()), c.status);
        EXPECT_NE(std::string(lks_problem(target.learner)).find(c.why), std::string::npos) << lks_problem(target.learner);
        EXPECT_EQ(exported(target.learner), before) << "nothing changed";
    }
}

TEST(Horizon, TheHorizonIsTheBuildsAndAskedWithinIt) {
    // The build forecasts six ahead, so zero, one and seven must each be refused when the learner
    // is set up.
    for (uint32_t horizon : {0u, 1u, 7u}) {
        lks_config config = lks_default_config();
        config.horizon = horizon;
        // 64-bit words give the memory 8-byte alignment, and the extra word covers the division's
        // remainder: 20 bytes would need 20 / 8 + 1 = 3 words.
        std::vector<uint64_t> memory(lks_learner_size() / 8 + 1);
        lks_learner *learner = nullptr;
        EXPECT_EQ(lks_init(memory.data(), memory.size() * 8, &config, &learner), LKS_ERROR_CONFIG) << horizon;
    }
    Owned owned;
    lks_ahead fan;
    // Asking before the first sample succeeds; sample 0 marks the fan as empty, while the horizon
    // is already filled in.
    ASSERT_EQ(lks_get_ahead(owned.learner, &fan), LKS_OK);
    EXPECT_EQ(fan.sample, 0u) << "nothing to forecast from yet";
    EXPECT_EQ(fan.horizon, static_cast<uint32_t>(H));
    lks_ahead_scores s;
    // Horizons count from 1 to H, so 0 and 7 are the nearest values outside on either side.
    EXPECT_EQ(lks_get_ahead_scores(owned.learner, 0, &s), LKS_ERROR_CONFIG);
    EXPECT_EQ(lks_get_ahead_scores(owned.learner, H + 1, &s), LKS_ERROR_CONFIG);
    EXPECT_EQ(lks_get_ahead(owned.learner, nullptr), LKS_ERROR_NULL);
}

}  // namespace
