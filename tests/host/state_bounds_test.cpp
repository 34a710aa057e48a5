// A state read from a checkpoint slot or an import is checked field by field
// before it becomes the learner's: every count that another bounds is held
// to it. One past a bound is refused with its reason; at the bound it is a
// state the firmware could have written. An open event longer than what was
// flagged would put its values back before the window's start.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "config/board_config.h"
#include "learner.h"
#include "saved_state.h"
#include "state_bytes.h"

namespace {

Learner learner, crafted;

// A sine with spikes (flagged) and a level shift (a change of regime, after
// an event of 20 values).
void learn(int samples) {
    learner_start_fresh(&learner);
    learner.settings.event_limit = 20;
    for (int t = 0; t < samples; ++t) {
        const double spike = (t == 100 || t == 150 || t == 151 || t == 152 || t == 200) ? 40.0 : 0.0;
        const double shift = t >= 250 ? 60.0 : 0.0;
        learner.channel[0].state.lines += 1;
        learner_add(&learner, 20.0 + 10.0 * std::sin(0.3 * t) + spike + shift);
    }
}

// The reason the learner's state, changed by `change`, is refused (or "" when it is not).
std::string reason_with(const std::function<void(StreamState &)> &change) {
    crafted.channel[0].state = learner.channel[0].state;
    change(crafted.channel[0].state);
    const std::vector<uint8_t> bytes = state_bytes(crafted);
    const char *problem = state_check(&crafted, bytes.data());
    return problem ? problem : "";
}

class StateBounds : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("LARKSPUR_FLASH", "", 1);
        learner_create(&learner);
        crafted.channel[0].optimizer = learner.channel[0].optimizer;
    }
};

TEST_F(StateBounds, EachBoundedCountIsHeldToItsBoundAndNoFurther) {
    learn(300);
    const StreamState &s = learner.channel[0].state;
    ASSERT_GE(s.anomalies, 20u) << "the series flags enough for a whole event";
    ASSERT_GE(s.regimes, 1u);
    ASSERT_EQ(reason_with([](StreamState &) {}), "");
    const uint64_t scored = s.samples - 1;
    struct Row {
        const char *name;
        std::function<void(StreamState &, uint64_t)> set;  // the field, to the value given
        uint64_t bound;
        std::string reason_past;  // the reason one past the bound
    };
    const std::string n = std::to_string(scored), intervals = std::to_string(s.intervals);
    const Row rows[] = {
        {"imported_at", [](StreamState &x, uint64_t v) { x.imported_at = v; }, s.samples,
         "imported_at 301 is more than the samples (300)"},
        {"event_length", [](StreamState &x, uint64_t v) { x.event_length = static_cast<uint32_t>(v); }, 0,
         "event_length 1 is more than the anomalies of an open event (0)"},
        {"events", [](StreamState &x, uint64_t v) { x.events = v; }, s.anomalies,
         "events " + std::to_string(s.anomalies + 1) + " is more than the anomalies (" + std::to_string(s.anomalies) +
             ")"},
        {"settle", [](StreamState &x, uint64_t v) { x.settle = static_cast<uint32_t>(v); }, EVENT_SETTLE,
         "settle 17 is more than the samples a change of regime settles for (16)"},
        {"inside", [](StreamState &x, uint64_t v) { x.inside = v; }, s.intervals,
         "inside " + std::to_string(s.intervals + 1) + " is more than the intervals (" + intervals + ")"},
        {"intervals", [](StreamState &x, uint64_t v) { x.intervals = v; }, scored,
         "intervals " + std::to_string(scored + 1) + " is more than the forecasts scored (" + n + ")"},
        {"repeat_run", [](StreamState &x, uint64_t v) { x.repeat_run = static_cast<uint32_t>(v); }, scored,
         "repeat_run " + std::to_string(scored + 1) + " is more than the forecasts scored (" + n + ")"},
        {"interval.errors", [](StreamState &x, uint64_t v) { x.interval.errors = v; }, scored,
         "interval.errors " + std::to_string(scored + 1) + " is more than the forecasts scored (" + n + ")"},
        {"final_mix.scored", [](StreamState &x, uint64_t v) { x.final_mix.scored = v; }, scored,
         "final_mix.scored " + std::to_string(scored + 1) + " is more than the forecasts scored (" + n + ")"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(reason_with([&](StreamState &x) { row.set(x, row.bound); }), "") << row.name << " at its bound";
        EXPECT_EQ(reason_with([&](StreamState &x) { row.set(x, row.bound + 1); }), row.reason_past) << row.name;
    }
}

TEST_F(StateBounds, AnOpenEventLongerThanWhatWasFlaggedIsRefused) {
    learn(3);  // nothing flagged yet: an event of 4 would reach before the window's start
    EXPECT_EQ(reason_with([](StreamState &x) {
                  x.event_start = 1;
                  x.event_length = 4;
              }),
              "event_length 4 is more than the anomalies of an open event (0)");
    EXPECT_EQ(reason_with([](StreamState &x) { x.event_start = 2; }),
              "event_start 2 is more than the samples of an open event (0)");
    EXPECT_EQ(reason_with([](StreamState &x) { x.settle = 1; }),
              "settle 1 is more than the samples after the changes of regime (0)");
    learn(0);
    EXPECT_EQ(reason_with([](StreamState &x) { x.repeats = 1; }), "repeats 1 is more than the forecasts scored (0)");
}

// Within a budget a round under way is part of the state: where it started,
// its steps and units done, its inputs and targets, and the network's state
// carried along the series. Each is held to what a learner could have written.
TEST_F(StateBounds, ARoundUnderWayAndTheCarriedStateAreHeldToWhatALearnerWrites) {
    learner.settings.budget = learner_budget_least(1);
    learn(300);
    learner.settings.budget = 0;
    const StreamState &s = learner.channel[0].state;
    ASSERT_GT(s.round_start, 0u) << "a round is under way";
    ASSERT_GT(s.round_done, 0u);
    const std::string steps = std::to_string(s.round_steps), done = std::to_string(s.round_done),
                      start = std::to_string(s.round_start);
    auto round = [](const std::string &from, const std::string &of, const std::string &units) {
        return "a round from sample " + from + " of " + of + " steps with " + units + " units done, after 300 samples";
    };
    struct Case {
        const char *what;
        std::function<void(StreamState &)> change;
        std::string reason;  // "" for a state a learner could have written
    };
    const Case cases[] = {
        {"every unit but the update done", [](StreamState &x) { x.round_done = 2 * x.round_steps; }, ""},
        {"the update done too", [](StreamState &x) { x.round_done = 2 * x.round_steps + 1; },
         round(start, steps, std::to_string(2 * s.round_steps + 1))},
        {"a round from a later sample", [](StreamState &x) { x.round_start = x.samples + 1; },
         round("301", steps, done)},
        {"a round of more steps than the window's", [](StreamState &x) { x.round_steps = STREAM_WINDOW + 1; },
         round(start, std::to_string(STREAM_WINDOW + 1), done)},
        {"steps without a round", [](StreamState &x) { x.round_start = 0; }, round("0", steps, done)},
        {"a target not finite", [](StreamState &x) { x.round_targets[0] = NAN; },
         "round step 0's inputs or target nan are not a round's"},
        {"a carried state past 1", [](StreamState &x) { x.live_hidden[3] = 1.5f; },
         "live_hidden[3] 1.5 is not a state the network could carry"},
    };
    for (const Case &c : cases) EXPECT_EQ(reason_with(c.change), c.reason) << c.what;
}

TEST_F(StateBounds, ARefusedStateLeavesTheLearnerAsItWas) {
    learn(40);
    const std::vector<uint8_t> before = state_bytes(learner);
    crafted.channel[0].state = learner.channel[0].state;
    crafted.channel[0].state.samples = 2;
    crafted.channel[0].state.lines = 2;
    crafted.channel[0].state.window_length = 2;
    crafted.channel[0].state.event_start = 1;
    crafted.channel[0].state.event_length = 4;
    const std::vector<uint8_t> bad = state_bytes(crafted);
    EXPECT_NE(state_read(&learner, bad.data(), StatePart::All), nullptr);
    EXPECT_EQ(state_bytes(learner), before);
}

}  // namespace
