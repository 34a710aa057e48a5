/*
 * Checks the Adam optimiser from its first step to the limit of its step count, mostly against the
 * same recurrence worked in double precision. Each test owns its optimisers through a small guard,
 * passes plain float vectors to adam_update, then reads back the parameters and often the public
 * step count and moments. The moments and the count carry over from one update to the next, so the
 * expected values must be advanced in the same order and over the same gradients.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "ai/adam_optim.h"
#include "console_capture.h"

namespace {

// One Adam step in double precision from the method's definition, for moments m, v.
double reference_step(double p, double g, double &m, double &v, int t, double alpha,
                      double beta1 = 0.9, double beta2 = 0.999, double epsilon = 1e-8) {
    m = beta1 * m + (1 - beta1) * g;
    v = beta2 * v + (1 - beta2) * g * g;
    // t counts from 1, since t = 0 would divide zero by zero. At t = 1 the factor is sqrt(0.001) /
    // 0.1, about 0.316, while m / sqrt(v) is about 3.16 in size, so the first step is alpha
    // whatever the gradient's size.
    const double alpha_t = alpha * std::sqrt(1 - std::pow(beta2, t)) / (1 - std::pow(beta1, t));
    return p - alpha_t * m / (std::sqrt(v) + epsilon);
}

struct Optimizer {
    AdamOptimizer *opt;
    explicit Optimizer(int n, float alpha = 1e-4f) : opt(adam_init(n, alpha, 0.9f, 0.999f, 1e-8f)) {}
    // Freed in the destructor so that an ASSERT that leaves a test early still releases the
    // optimiser.
    ~Optimizer() { adam_free(opt); }
};

TEST(Adam, StartsAtStepZeroWithZeroMoments) {
    Optimizer o(881);
    EXPECT_EQ(o.opt->t, 0);
    EXPECT_EQ(o.opt->param_size, 881);
    EXPECT_EQ(o.opt->alpha, 1e-4f);
    EXPECT_EQ(o.opt->beta1, 0.9f);
    EXPECT_EQ(o.opt->beta2, 0.999f);
    EXPECT_EQ(o.opt->epsilon, 1e-8f);
    for (int i = 0; i < 881; ++i) {
        ASSERT_EQ(o.opt->m[i], 0.0f);
        ASSERT_EQ(o.opt->v[i], 0.0f);
    }
}

TEST(Adam, FirstStepMovesEachParameterByAboutAlphaAgainstItsGradient) {
    Optimizer o(4);
    std::vector<float> params = {1.0f, -1.0f, 0.25f, 3.0f};
    std::vector<float> grads = {0.5f, -2.0f, 0.0f, 1e3f};
    adam_update(o.opt, params.data(), grads.data());
    EXPECT_EQ(o.opt->t, 1);
    EXPECT_NEAR(params[0], 0.9999f, 1e-6f);
    EXPECT_NEAR(params[1], -0.9999f, 1e-6f);
    EXPECT_EQ(params[2], 0.25f);  // zero gradient: 0 / epsilon
    EXPECT_EQ(o.opt->m[2], 0.0f);
    EXPECT_EQ(o.opt->v[2], 0.0f);
    EXPECT_NEAR(params[3], 2.9999f, 1e-6f);
}

TEST(Adam, FollowsTheMethodOverManySteps) {
    // Steps across the dip and recovery of the bias-corrected step size.
    const std::vector<float> g_pattern = {0.5f, -0.25f, 1.5f, -3.0f, 0.01f};
    const int n = static_cast<int>(g_pattern.size());
    Optimizer o(n, 1e-3f);
    std::vector<float> params = {0.1f, -0.2f, 0.3f, -0.4f, 0.5f};
    std::vector<double> ref(params.begin(), params.end()), m(n, 0.0), v(n, 0.0);
    for (int t = 1; t <= 2000; ++t) {
        std::vector<float> g(n);
        // The pattern repeats every 5 steps and the sign every 3, so each parameter sees a cycle
        // of 15 gradients.
        for (int i = 0; i < n; ++i) g[i] = g_pattern[(i + t) % n] * (t % 3 == 0 ? -1.0f : 1.0f);
        adam_update(o.opt, params.data(), g.data());
        for (int i = 0; i < n; ++i) ref[i] = reference_step(ref[i], g[i], m[i], v[i], t, 1e-3);
    }
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(params[i], ref[i], 2e-5) << i;
        EXPECT_NEAR(o.opt->m[i], m[i], 1e-5 * std::fabs(m[i]) + 1e-7) << i;
        EXPECT_NEAR(o.opt->v[i], v[i], 1e-5 * std::fabs(v[i]) + 1e-9) << i;
    }
}

TEST(Adam, HalvingAlphaHalvesTheNextStep) {
    std::vector<float> grads = {0.7f, -0.3f};
    Optimizer full(2), half(2);
    // Starting from zero keeps the differences below exact enough for a tolerance of 1e-11: next
    // to 1.0, floats lie about 1e-7 apart.
    std::vector<float> a = {0.0f, 0.0f}, b = {0.0f, 0.0f};
    adam_update(full.opt, a.data(), grads.data());
    adam_update(half.opt, b.data(), grads.data());
    // The two must agree before alpha changes, or the second steps would not start from the same
    // place.
    ASSERT_EQ(a, b);
    half.opt->alpha = half.opt->alpha * 0.5f;
    const std::vector<float> before = a;
    adam_update(full.opt, a.data(), grads.data());
    adam_update(half.opt, b.data(), grads.data());
    for (int i = 0; i < 2; ++i)
        EXPECT_NEAR(b[i] - before[i], 0.5f * (a[i] - before[i]), 1e-11f) << i;
}

TEST(Adam, EmptyVectorOnlyAdvancesTheStepCount) {
    Optimizer o(0);
    float guard = 1.0f;
    // The guard serves as both vectors because null ones are refused; a single element processed
    // would move it by about 1e-4.
    adam_update(o.opt, &guard, &guard);
    adam_update(o.opt, &guard, &guard);
    EXPECT_EQ(o.opt->t, 2);
    EXPECT_EQ(guard, 1.0f);
}

TEST(Adam, NonFiniteGradientsFlowThroughUnguarded) {
    Optimizer o(2);
    std::vector<float> params = {1.0f, 1.0f};
    std::vector<float> grads = {NAN, 0.5f};
    adam_update(o.opt, params.data(), grads.data());
    EXPECT_TRUE(std::isnan(params[0]));
    EXPECT_NEAR(params[1], 0.9999f, 1e-6f);
}

// A firmware that never stops learning reaches any step count: past the last
// one an int holds, the count stays there, and the bias corrections, whose
// powers of beta1 and beta2 are 0 in float long before, stay 1.
TEST(Adam, StepCountStopsAtItsLimitAndTheStepsStayFinite) {
    Optimizer o(2, 1e-3f);
    // The first update reaches INT_MAX and the next two must leave it there.
    o.opt->t = INT_MAX - 1;
    std::vector<float> params = {1.0f, -1.0f};
    const std::vector<float> grads = {0.5f, -2.0f};
    for (int step = 0; step < 3; ++step) {
        std::vector<float> g = grads;
        adam_update(o.opt, params.data(), g.data());
        EXPECT_EQ(o.opt->t, INT_MAX);
    }
    // m = 0.271 g and v = 0.002997 g^2 after three steps from zero: the step is
    // alpha m / sqrt(v) each time, with no bias correction left.
    double m = 0.0, v = 0.0, expected = 1.0;
    for (int step = 0; step < 3; ++step) {
        m = 0.9 * m + 0.1 * 0.5;
        v = 0.999 * v + 0.001 * 0.25;
        expected -= 1e-3 * m / (std::sqrt(v) + 1e-8);
    }
    EXPECT_NEAR(params[0], expected, 1e-6);
    EXPECT_TRUE(std::isfinite(params[1]));
}

TEST(Adam, FreeAcceptsNull) { adam_free(nullptr); }

TEST(AdamDeathTest, ExhaustedHeapPanicsWithOutOfMemory) {
    // The statement runs in a child process, so the heap limit does not outlast it. The limit
    // leaves room for the struct and 400 bytes, while one vector of 881 floats takes 3,524.
    EXPECT_EXIT(
        {
            start_console_on_stderr();
            heap_set_limit(heap_allocated() + sizeof(AdamOptimizer) + 100 * sizeof(float));
            adam_init(881, 1e-4f, 0.9f, 0.999f, 1e-8f);
        },
        testing::ExitedWithCode(EXIT_FAILURE), "\\*\\*\\* PANIC \\*\\*\\*\r\n\r\nOut of memory\r\n\r\n");
}

}  // namespace
