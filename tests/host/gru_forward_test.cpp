/*
 * Checks single steps of the GRU cell, the forward step and the inference step, against a
 * double-precision reference, against results that can be worked out by hand, and against each
 * other. A test sets parameters, input and state in a Step and runs it; the run overwrites the
 * state in place and fills the gate and candidate arrays. A test that needs the entering state
 * must therefore copy it before the run. The inference tests carry a second state beside the
 * forward one and compare the two byte by byte, and one also runs the backward step on the cached
 * values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ai/gru_nn.h"
#include "console_capture.h"
#include "reference/gru_reference.h"

namespace {

// The vectors start at zero, and several tests rely on it by setting only the few parameters they
// need. Sizes of zero still get one element, so pointers stay valid and an unwanted write can be
// seen. h must stay declared before z, r and ht, which take their size from it.
struct Step {
    int I, H, O;
    std::vector<float> p, x, h, y, z, r, ht;
    Step(int I_, int H_, int O_)
        : I(I_), H(H_), O(O_), p(gru_param_size(I_, H_, O_)), x(I_ > 0 ? I_ : 1),
          h(H_ > 0 ? H_ : 1), y(O_ > 0 ? O_ : 1), z(h.size()), r(h.size()), ht(h.size()) {}
    void run() {
        gru_forward(p.data(), I, H, O, x.data(), h.data(), y.data(), z.data(), r.data(), ht.data());
    }
    GruReferenceLayout at() const { return gru_reference_layout(I, H, O); }
    float &b_z(int i) { return p[at().b_z + i]; }
    // Weights are stored row by row, one row per hidden unit: with I = 3, Wx_h(2, 1) is element 2
    // * 3 + 1 = 7 of the block.
    float &Wx_h(int i, int j) { return p[at().Wx_h + i * I + j]; }
    float &b_h(int i) { return p[at().b_h + i]; }
    float &b_y(int o) { return p[at().b_y + o]; }
};

// The generator's state carries over between calls, so reordering the calls in a test changes the
// values it runs on.
void fill_uniform(std::vector<float> &v, std::mt19937 &rng, float half_width) {
    std::uniform_real_distribution<float> dist(-half_width, half_width);
    for (float &e : v) e = dist(rng);
}

// With zero parameters both gates are logistic(0) = 0.5 and the candidate is tanh(0) = 0, so the
// new state is 0.5 * h + 0.5 * 0. Halving is exact in binary, hence the exact comparisons; h[0]
// goes from -7.3 to -3.65.
TEST(GruForward, AllZeroParametersHalveTheState) {
    Step s(1, 16, 1);
    s.x[0] = 0.7f;
    for (int i = 0; i < 16; ++i) s.h[i] = static_cast<float>(i) - 7.3f;
    const std::vector<float> h_before = s.h;
    s.run();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(s.z[i], 0.5f);
        EXPECT_EQ(s.r[i], 0.5f);
        EXPECT_EQ(s.ht[i], 0.0f);
        EXPECT_EQ(s.h[i], h_before[i] * 0.5f);
    }
    EXPECT_EQ(s.y[0], 0.0f);
}

TEST(GruForward, NoHiddenUnitsGivesTheOutputBias) {
    Step s(2, 0, 2);
    s.b_y(0) = 1.5f;
    s.b_y(1) = -0.25f;
    // With H = 0 these single elements lie outside the arrays the step may write, so the 9s must
    // survive.
    s.h[0] = s.z[0] = s.r[0] = s.ht[0] = 9.0f;
    s.run();
    EXPECT_EQ(s.y[0], 1.5f);
    EXPECT_EQ(s.y[1], -0.25f);
    EXPECT_EQ(s.h[0], 9.0f);
    EXPECT_EQ(s.z[0], 9.0f);
    EXPECT_EQ(s.r[0], 9.0f);
    EXPECT_EQ(s.ht[0], 9.0f);
}

TEST(GruForward, NoOutputsLeavesYUntouched) {
    std::mt19937 rng(3);
    Step s(2, 3, 0);
    fill_uniform(s.p, rng, 1.0f);
    fill_uniform(s.h, rng, 1.0f);
    s.x = {0.3f, -0.6f};
    s.y[0] = 12.0f;
    const std::vector<float> h_before = s.h;
    s.run();
    EXPECT_EQ(s.y[0], 12.0f);
    EXPECT_NE(s.h, h_before);
    for (int i = 0; i < 3; ++i) {
        // The bounds are strict because the gate cannot saturate here: its argument is at most 0.9
        // from the inputs, 3 from the state and 1 from the bias. At 4.9 the logistic is about
        // 0.993, well short of rounding to 1.
        EXPECT_GT(s.z[i], 0.0f);
        EXPECT_LT(s.z[i], 1.0f);
    }
}

// The reference cell's step in double, from the state h0 and the step's input.
struct RefStep {
    std::vector<double> z, r, ht, h, y;
};
// Takes the entering state separately because s.h already holds the new one by the time this is
// called. Parameters and input are unchanged by the run and can be read from s.
RefStep reference_step(const Step &s, const std::vector<float> &h0) {
    const std::vector<double> p(s.p.begin(), s.p.end()), x(s.x.begin(), s.x.end()),
        h_prev(h0.begin(), h0.end());
    RefStep out{std::vector<double>(s.h.size()), std::vector<double>(s.h.size()),
                std::vector<double>(s.h.size()), std::vector<double>(s.h.size()),
                std::vector<double>(s.y.size())};
    gru_reference_step(p.data(), s.I, s.H, s.O, x.data(), h_prev.data(), out.z.data(),
                       out.r.data(), out.ht.data(), out.h.data(), out.y.data());
    return out;
}

TEST(GruForward, MatchesTheCellEquations) {
    struct Shape { int I, H, O; };
    std::mt19937 rng(11);
    for (const Shape shape : {Shape{1, 16, 1}, Shape{2, 3, 2}, Shape{3, 8, 2}, Shape{4, 32, 3},
                              Shape{0, 5, 2}}) {
        Step s(shape.I, shape.H, shape.O);
        fill_uniform(s.p, rng, 0.8f);
        fill_uniform(s.x, rng, 1.0f);
        fill_uniform(s.h, rng, 1.0f);
        const std::vector<float> h0 = s.h;
        s.run();
        const RefStep ref = reference_step(s, h0);
        for (int i = 0; i < s.H; ++i) {
            // The tolerances follow how rounding spreads. The logistic's slope is at most 1/4,
            // which shrinks errors in its argument, while tanh's slope reaches 1. Each output then
            // sums over all H states, up to 32 here, and gets the widest bound.
            EXPECT_NEAR(s.z[i], ref.z[i], 1e-6) << i;
            EXPECT_NEAR(s.r[i], ref.r[i], 1e-6) << i;
            EXPECT_NEAR(s.ht[i], ref.ht[i], 1e-5) << i;
            EXPECT_NEAR(s.h[i], ref.h[i], 1e-5) << i;
        }
        for (int o = 0; o < s.O; ++o) EXPECT_NEAR(s.y[o], ref.y[o], 1e-4) << o;
    }
}

// The state is left at zero, so the reset gate multiplies zeros and the candidate depends on input
// and bias alone, whatever r is.
TEST(GruForward, ResetGateHasNoEffectFromZeroState) {
    std::mt19937 rng(5);
    Step s(1, 4, 1);
    fill_uniform(s.p, rng, 1.0f);
    s.x[0] = 0.4f;
    s.run();
    for (int i = 0; i < 4; ++i) {
        // Equality is exact, so this repeats the step's arithmetic in order: the fused product,
        // the zero share of the state, then the bias. Another order could round differently.
        const float pre = fmaf(s.Wx_h(i, 0), s.x[0], 0.0f) + 0.0f + s.b_h(i);
        EXPECT_EQ(s.ht[i], tanhf(pre)) << i;
        EXPECT_EQ(s.h[i], fmaf(1.0f - s.z[i], s.ht[i], 0.0f)) << i;
    }
}

TEST(GruForward, SaturatedUpdateGateKeepsOrReplacesTheState) {
    Step s(1, 2, 1);
    // All weights are zero, so the gate is logistic(200) = 1 / (1 + e^-200). e^-200 is about
    // 1e-87, far below the smallest float, so the result is exactly 1, and for -200 exactly 0.
    s.b_z(0) = 200.0f;   // z = 1: keep the old value
    s.b_z(1) = -200.0f;  // z = 0: take the candidate
    s.b_h(0) = 0.3f;
    s.b_h(1) = 0.3f;
    s.h = {0.625f, -0.75f};
    s.run();
    EXPECT_EQ(s.z[0], 1.0f);
    EXPECT_EQ(s.z[1], 0.0f);
    EXPECT_EQ(s.h[0], 0.625f);
    EXPECT_EQ(s.h[1], s.ht[1]);
    EXPECT_EQ(s.ht[1], tanhf(0.3f));
}

TEST(GruForward, RepeatsBitForBit) {
    std::mt19937 rng(9);
    Step a(3, 8, 2);
    fill_uniform(a.p, rng, 1.0f);
    fill_uniform(a.x, rng, 1.0f);
    fill_uniform(a.h, rng, 1.0f);
    // The copy has its own vectors and must be made before the first run, which overwrites a.h.
    Step b = a;
    a.run();
    b.run();
    EXPECT_EQ(a.h, b.h);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.z, b.z);
    EXPECT_EQ(a.r, b.r);
    EXPECT_EQ(a.ht, b.ht);
}

// The inference step over a sequence gives the forward step's states and
// outputs, bit for bit: on the demo's shape (a named shape of the library's
// build, its compiled path) and on shapes that run with run-time sizes, no
// inputs and no hidden units included.
TEST(GruInfer, SameStatesAndOutputsAsTheForwardStep) {
    struct Shape { int I, H, O; };
    std::mt19937 rng(17);
    for (const Shape shape : {Shape{1, 16, 1}, Shape{3, 8, 2}, Shape{4, 40, 3}, Shape{0, 5, 1},
                              Shape{2, 0, 2}}) {
        Step forward(shape.I, shape.H, shape.O);
        fill_uniform(forward.p, rng, 0.9f);
        fill_uniform(forward.h, rng, 1.0f);
        // Inference gets its own copy of the state, taken before the first step. Both states then
        // advance separately, so a difference at any step would carry on; the assertions stop at
        // the first one.
        std::vector<float> h = forward.h, y(forward.y.size());
        for (int t = 0; t < 12; ++t) {
            fill_uniform(forward.x, rng, 1.5f);
            forward.run();
            gru_infer(forward.p.data(), shape.I, shape.H, shape.O, forward.x.data(), h.data(), y.data());
            // Compares bytes rather than values, which also tells -0 from +0.
            ASSERT_EQ(0, memcmp(h.data(), forward.h.data(), sizeof(float) * h.size()))
                << shape.I << "," << shape.H << "," << shape.O << " step " << t;
            ASSERT_EQ(0, memcmp(y.data(), forward.y.data(), sizeof(float) * y.size()))
                << shape.I << "," << shape.H << "," << shape.O << " step " << t;
        }
    }
}

// The inference step borrows scratch of the library's: an inference between a
// forward step and its backward step changes no bit of the gradient.
TEST(GruInfer, LeavesTheNextBackwardStepAlone) {
    std::mt19937 rng(19);
    for (const int H : {16, 11}) {  // the demo's named shape, and one the firmwares do not name
        Step s(1, H, 1);
        fill_uniform(s.p, rng, 0.9f);
        fill_uniform(s.h, rng, 1.0f);
        s.x[0] = 0.3f;
        const std::vector<float> h_prev = s.h;
        s.run();
        const float dly[1] = {0.6f};
        std::vector<float> dh_next(H, 0.25f), g_plain(s.p.size()), g_after_infer(s.p.size());
        std::vector<float> dh_plain(H), dh_after_infer(H);
        // Both calls read the same inputs and caches, and each adds into a gradient that starts at
        // zero. The inference between them is the only thing that could make the results differ.
        auto backward = [&](std::vector<float> &g, std::vector<float> &dh_prev) {
            gru_backward(s.p.data(), 1, H, 1, s.x.data(), h_prev.data(), s.z.data(), s.r.data(),
                         s.ht.data(), dly, dh_next.data(), g.data(), dh_prev.data());
        };
        backward(g_plain, dh_plain);
        // State and input differ from those of the step under test, so values left behind in
        // shared scratch would not match by chance.
        std::vector<float> other_h(H, -0.8f), other_y(1);
        const float other_x[1] = {-2.0f};
        gru_infer(s.p.data(), 1, H, 1, other_x, other_h.data(), other_y.data());
        backward(g_after_infer, dh_after_infer);
        EXPECT_EQ(0, memcmp(g_plain.data(), g_after_infer.data(), sizeof(float) * g_plain.size())) << H;
        EXPECT_EQ(0, memcmp(dh_plain.data(), dh_after_infer.data(), sizeof(float) * H)) << H;
    }
}

TEST(GruForwardDeathTest, HiddenSizeAboveTheScratchPanics) {
    Step s(1, GRU_MAX_HIDDEN + 1, 1);
    // The statement runs in a child process, so the panic ends that process and not the test run.
    // Here the vectors really have 257 elements; only the library's limit is exceeded.
    EXPECT_EXIT((start_console_on_stderr(), s.run()), testing::ExitedWithCode(EXIT_FAILURE),
                "gru_forward: hidden size H=257 exceeds the scratch limit of 256");
}

// The limit is inclusive: 256 hidden units run, 257 panic.
TEST(GruForward, HiddenSizeAtTheScratchLimitRuns) {
    std::mt19937 rng(2);
    Step s(1, GRU_MAX_HIDDEN, 1);
    fill_uniform(s.p, rng, 0.05f);
    s.x[0] = 1.0f;
    s.run();
    EXPECT_TRUE(std::isfinite(s.y[0]));
}

}  // namespace
