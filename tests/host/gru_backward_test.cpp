// The backward step against central finite differences of a double-precision
// model of the cell, over whole sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ai/gru_nn.h"
#include "console_capture.h"
#include "reference/gru_reference.h"

namespace {

struct Shape {
    int I, H, O, T;
};

// The eleven blocks of the reference layout: name, offset, length.
struct Block {
    const char *name;
    int offset, length;
};
// The same offsets index the library's gradient and the finite-difference one, so the checks by
// block also hold the library to the reference's parameter order. For (I,H,O) = (2,3,2) the gate
// and candidate groups take 6 + 9 + 3 = 18 values each, 54 together, and the output blocks 6 + 2
// more, 62 in all.
std::vector<Block> layout(int I, int H, int O) {
    const GruReferenceLayout at = gru_reference_layout(I, H, O);
    return {{"Wx_z", at.Wx_z, H * I}, {"Wh_z", at.Wh_z, H * H}, {"b_z", at.b_z, H},
            {"Wx_r", at.Wx_r, H * I}, {"Wh_r", at.Wh_r, H * H}, {"b_r", at.b_r, H},
            {"Wx_h", at.Wx_h, H * I}, {"Wh_h", at.Wh_h, H * H}, {"b_h", at.b_h, H},
            {"W_y", at.W_y, O * H},   {"b_y", at.b_y, O}};
}

// A sequence task: inputs, targets and the state entering the first step.
struct Task {
    Shape shape;
    std::vector<float> p, h0, xs, targets;  // xs: T x I, targets: T x O
};

// One generator fills the vectors in a fixed order, so shape and seed settle the whole task. Both
// gradients are taken of these same float values.
Task make_task(Shape shape, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> weight(-0.6f, 0.6f), unit(-1.0f, 1.0f);
    Task task{shape, std::vector<float>(gru_param_size(shape.I, shape.H, shape.O)),
              std::vector<float>(shape.H), std::vector<float>(shape.T * shape.I),
              std::vector<float>(shape.T * shape.O)};
    for (float &v : task.p) v = weight(rng);
    for (float &v : task.h0) v = unit(rng);
    for (float &v : task.xs) v = unit(rng);
    for (float &v : task.targets) v = unit(rng);
    return task;
}

// Sequence loss of the reference cell, the sum over steps of half the squared
// output errors, in double.
double model_loss(const Shape &s, const std::vector<double> &p, const std::vector<double> &h0,
                  const Task &task) {
    std::vector<double> h = h0, z(s.H), r(s.H), ht(s.H), x(s.I), y(s.O);
    double loss = 0.0;
    for (int t = 0; t < s.T; ++t) {
        std::copy_n(task.xs.begin() + t * s.I, s.I, x.begin());
        // h is passed both as the entering state and as the place for the new one, which carries
        // the state to the next step. The reference step has to allow the two to be the same
        // array.
        gru_reference_step(p.data(), s.I, s.H, s.O, x.data(), h.data(), z.data(), r.data(),
                           ht.data(), h.data(), y.data());
        for (int o = 0; o < s.O; ++o) {
            const double e = y[o] - task.targets[t * s.O + o];
            // The half makes the derivative with respect to y[o] exactly e, the plain output error
            // that library_gradient hands to gru_backward.
            loss += 0.5 * e * e;
        }
    }
    return loss;
}

// Gradient of the model loss by central differences: parameters, then h0.
struct Gradient {
    std::vector<double> params, h0;
};
// Costs two runs of the whole sequence per parameter and per element of h0, so the time grows
// quickly with H and T.
Gradient finite_difference_gradient(const Task &task) {
    std::vector<double> p(task.p.begin(), task.p.end()), h0(task.h0.begin(), task.h0.end());
    // In double, the truncation error goes with eps squared, about 1e-10, and the rounding error
    // with 1e-16 / eps, about 1e-11. Both lie well under the 1e-5 tolerance of the check.
    const double eps = 1e-5;
    // v must be this function's own p or h0: model_loss reads those two, so a nudge to a copy
    // would give a difference of zero.
    auto central = [&](std::vector<double> &v, size_t k) {
        const double keep = v[k];
        v[k] = keep + eps;
        const double up = model_loss(task.shape, p, h0, task);
        v[k] = keep - eps;
        const double down = model_loss(task.shape, p, h0, task);
        // Restores the saved value instead of adding eps back, so no rounding residue leaks into
        // the differences taken after it.
        v[k] = keep;
        return (up - down) / (2 * eps);
    };
    Gradient g{std::vector<double>(p.size()), std::vector<double>(h0.size())};
    for (size_t k = 0; k < p.size(); ++k) g.params[k] = central(p, k);
    for (size_t k = 0; k < h0.size(); ++k) g.h0[k] = central(h0, k);
    return g;
}

// The library's gradient: forward over the sequence, then backward from the
// last step to the first, carrying dh through one array (or two).
struct Bptt {
    std::vector<float> g, dh0;
};
// The forward loop keeps each step's entering state, gate values and candidate, because the
// backward loop needs them again in reverse order. After step 0 has run backward, dh0 holds the
// loss gradient with respect to the initial state.
Bptt library_gradient(const Task &task, bool one_dh_array) {
    const int I = task.shape.I, H = task.shape.H, O = task.shape.O, T = task.shape.T;
    // hs has T + 1 rows: row t is the state entering step t and row t + 1 the one leaving it.
    std::vector<float> hs((T + 1) * H), zs(T * H), rs(T * H), hts(T * H), ys(T * O), err(T * O);
    std::copy(task.h0.begin(), task.h0.end(), hs.begin());
    for (int t = 0; t < T; ++t) {
        // gru_forward updates the state in place, so the entering state is copied one row on
        // first. Row t then survives as the h_prev of the backward step.
        std::copy(&hs[t * H], &hs[t * H] + H, &hs[(t + 1) * H]);
        gru_forward(task.p.data(), I, H, O, &task.xs[t * I], &hs[(t + 1) * H], &ys[t * O],
                    &zs[t * H], &rs[t * H], &hts[t * H]);
        for (int o = 0; o < O; ++o) err[t * O + o] = ys[t * O + o] - task.targets[t * O + o];
    }
    // The gradient must start at zero because gru_backward adds to it. dh0 starts at zero because
    // no loss follows the last step.
    Bptt out{std::vector<float>(task.p.size(), 0.0f), std::vector<float>(H, 0.0f)};
    std::vector<float> other(H, 123.0f);  // garbage: dh_prev's old contents must not matter
    for (int t = T - 1; t >= 0; --t) {
        // With one array, dh_next and dh_prev are the same memory, so gru_backward has to be done
        // with each value of dh_next before it overwrites it.
        float *dh_prev = one_dh_array ? out.dh0.data() : other.data();
        gru_backward(task.p.data(), I, H, O, &task.xs[t * I], &hs[t * H], &zs[t * H], &rs[t * H],
                     &hts[t * H], &err[t * O], out.dh0.data(), out.g.data(), dh_prev);
        if (!one_dh_array) {
            // What this step wrote becomes the dh_next of step t - 1. The refill uses a different
            // garbage value, so a read of dh_prev's old contents would show up in the result.
            out.dh0 = other;
            std::fill(other.begin(), other.end(), -77.0f);
        }
    }
    return out;
}

// Largest error relative to the largest reference value of the block.
double block_error(const std::vector<float> &got, const std::vector<double> &want, int offset,
                   int length) {
    double scale = 0.0, worst = 0.0;
    for (int k = offset; k < offset + length; ++k) {
        scale = std::max(scale, std::fabs(want[k]));
        worst = std::max(worst, std::fabs(static_cast<double>(got[k]) - want[k]));
    }
    // A block whose reference is all zero has no scale, so its absolute error is returned instead
    // of a division by zero. Otherwise, a worst error of 1e-7 in a block whose largest value is
    // 0.02 gives 5e-6.
    return scale > 0.0 ? worst / scale : worst;
}

class GruGradientCheck : public testing::TestWithParam<Shape> {};

TEST_P(GruGradientCheck, EveryBlockAndTheInitialStateMatchFiniteDifferences) {
    const Shape shape = GetParam();
    // The seed follows from the sizes, so each shape gets its own repeatable task: (1,16,1) gives
    // 1000 + 100 + 160 + 1 = 1261.
    const Task task = make_task(shape, 1000u + shape.I * 100u + shape.H * 10u + shape.O);
    const Gradient want = finite_difference_gradient(task);
    const Bptt got = library_gradient(task, true);

    // A block left out, or fed the wrong term, is off by order one of its own
    // scale; float rounding over the sequence stays far below this bound.
    const double tolerance = 1e-5;
    std::string summary;
    for (const Block &block : layout(shape.I, shape.H, shape.O)) {
        const double error = block_error(got.g, want.params, block.offset, block.length);
        EXPECT_LT(error, tolerance) << block.name;
        char line[64];
        snprintf(line, sizeof line, " %s %.1e", block.name, error);
        summary += line;
    }
    const double h0_error = block_error(got.dh0, want.h0, 0, shape.H);
    EXPECT_LT(h0_error, tolerance) << "h0";
    char line[64];
    snprintf(line, sizeof line, " h0 %.1e", h0_error);
    summary += line;
    // Also stores the figures in the test's XML report, so they can be read without the console
    // output.
    RecordProperty("relative_errors", summary);
    printf("(I,H,O)=(%d,%d,%d) T=%d relative error per block:%s\n", shape.I, shape.H, shape.O,
           shape.T, summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(Shapes, GruGradientCheck,
                         testing::Values(Shape{1, 16, 1, 24}, Shape{2, 3, 2, 7}, Shape{3, 8, 2, 9},
                                         Shape{1, 1, 1, 12}, Shape{4, 32, 3, 6}),
                         [](const testing::TestParamInfo<Shape> &info) {
                             // The returned string becomes part of the test's name, such as
                             // I1_H16_O1_T24. Names must be unique within the suite, so shapes
                             // that differ in any one size stay apart.
                             const Shape &s = info.param;
                             char name[32];
                             snprintf(name, sizeof name, "I%d_H%d_O%d_T%d", s.I, s.H, s.O, s.T);
                             return std::string(name);
                         });

// The finite-difference check runs with one shared array only. Equality here extends its result to
// callers that keep dh_next and dh_prev apart.
TEST(GruBackward, OneOrTwoHiddenGradientArraysGiveTheSameBits) {
    const Task task = make_task(Shape{3, 8, 2, 9}, 7);
    const Bptt one = library_gradient(task, true);
    const Bptt two = library_gradient(task, false);
    EXPECT_EQ(one.g, two.g);
    EXPECT_EQ(one.dh0, two.dh0);
}

// One step's arguments, with a forward step already run.
struct OneStep {
    int I, H, O;
    // Members are initialised in this order, and later sizes are read from p, h_prev, h and y, so
    // those must stay declared ahead of the vectors that use them.
    std::vector<float> p, x, h_prev, h, y, z, r, ht, dly, dh_next, g, dh_prev;
    // Sizes of zero still get one element, which gives valid pointers and a place where a stray
    // write shows. g has one element more than p as a guard, and dh_prev starts at 55 so that
    // replacing it can be told from adding to it.
    OneStep(int I_, int H_, int O_, unsigned seed)
        : I(I_), H(H_), O(O_), p(gru_param_size(I_, H_, O_)), x(std::max(I_, 1)),
          h_prev(std::max(H_, 1)), h(h_prev.size()), y(std::max(O_, 1)), z(h.size()),
          r(h.size()), ht(h.size()), dly(y.size()), dh_next(h.size()), g(p.size() + 1, 0.0f),
          dh_prev(h.size(), 55.0f) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> d(-0.9f, 0.9f);
        for (auto *v : {&p, &x, &h_prev, &dly, &dh_next})
            for (float &e : *v) e = d(rng);
        // gru_forward overwrites h, while the backward step needs the state that entered, so
        // h_prev stays as drawn.
        h = h_prev;
        gru_forward(p.data(), I, H, O, x.data(), h.data(), y.data(), z.data(), r.data(),
                    ht.data());
    }
    // Can be called repeatedly on the same step: the inputs and caches stay as they are, g
    // accumulates and dh_prev is replaced.
    void backward() {
        gru_backward(p.data(), I, H, O, x.data(), h_prev.data(), z.data(), r.data(), ht.data(),
                     dly.data(), dh_next.data(), g.data(), dh_prev.data());
    }
    // Returns a copy, so a block taken before another backward call keeps its values. A name that
    // layout does not list gives an empty vector, just like a block of length zero.
    std::vector<float> block(const char *name) const {
        for (const Block &b : layout(I, H, O))
            if (std::string(b.name) == name)
                return std::vector<float>(g.begin() + b.offset, g.begin() + b.offset + b.length);
        return {};
    }
};

TEST(GruBackward, AccumulatesIntoTheGradient) {
    OneStep s(2, 3, 2, 21);
    s.backward();
    const std::vector<float> once = s.g;
    const std::vector<float> dh_once = s.dh_prev;
    s.backward();
    // The first call starts from zero and leaves c, the second adds the same c. Doubling a float
    // is exact, so equality is the right test. The guard element is left out here and checked
    // below.
    for (size_t k = 0; k + 1 < s.g.size(); ++k) EXPECT_EQ(s.g[k], once[k] + once[k]) << k;
    EXPECT_EQ(s.dh_prev, dh_once);  // replaced, not accumulated
    EXPECT_EQ(s.g.back(), 0.0f);    // nothing past the vector
}

// Starting g at 0.5 rather than 0 tells adding nothing apart from clearing or overwriting.
TEST(GruBackward, NoIncomingGradientChangesNothing) {
    OneStep s(2, 3, 2, 22);
    std::fill(s.dly.begin(), s.dly.end(), 0.0f);
    std::fill(s.dh_next.begin(), s.dh_next.end(), 0.0f);
    std::fill(s.g.begin(), s.g.end(), 0.5f);
    s.backward();
    for (float v : s.g) EXPECT_EQ(v, 0.5f);
    for (float v : s.dh_prev) EXPECT_EQ(v, 0.0f);
}

TEST(GruBackward, NoHiddenUnitsOnlyAddsTheOutputGradientToTheOutputBias) {
    OneStep s(2, 0, 2, 23);
    // With H = 0 the only parameters are the two output biases: 1 + 0.25 = 1.25 and 2 - 0.5 = 1.5.
    // The 9 is the guard past the end.
    s.g = {1.0f, 2.0f, 9.0f};
    s.dly = {0.25f, -0.5f};
    s.dh_prev = {55.0f};
    s.backward();
    EXPECT_EQ(s.g, (std::vector<float>{1.25f, 1.5f, 9.0f}));
    EXPECT_EQ(s.dh_prev[0], 55.0f);
}

TEST(GruBackward, NoOutputsPassesDhNextStraightThrough) {
    OneStep with_outputs(2, 3, 2, 24);
    OneStep no_outputs(2, 3, 0, 24);
    // Same gate and candidate parameters, same inputs and caches.
    std::copy(no_outputs.p.begin(), no_outputs.p.end(), with_outputs.p.begin());
    // The shared seed is not enough: with two outputs p is 2 * 3 + 2 = 8 values longer, so
    // everything drawn after it differs, and the caches with it. The copy of p above works because
    // the output blocks come last.
    with_outputs.x = no_outputs.x;
    with_outputs.h_prev = no_outputs.h_prev;
    with_outputs.z = no_outputs.z;
    with_outputs.r = no_outputs.r;
    with_outputs.ht = no_outputs.ht;
    with_outputs.dh_next = no_outputs.dh_next;
    std::fill(with_outputs.dly.begin(), with_outputs.dly.end(), 0.0f);  // dh = dh_next
    with_outputs.backward();
    no_outputs.backward();
    for (const char *name : {"Wx_z", "Wh_z", "b_z", "Wx_r", "Wh_r", "b_r", "Wx_h", "Wh_h", "b_h"})
        EXPECT_EQ(no_outputs.block(name), with_outputs.block(name)) << name;
    EXPECT_EQ(no_outputs.dh_prev, with_outputs.dh_prev);
    EXPECT_EQ(no_outputs.g.back(), 0.0f);
}

TEST(GruBackward, NoInputsLeavesInputWeightBlocksEmpty) {
    OneStep s(0, 3, 1, 25);
    s.backward();
    EXPECT_TRUE(s.block("Wx_z").empty());
    // The state gradient still flows: the other blocks receive contributions.
    for (const char *name : {"Wh_z", "b_z", "Wh_r", "Wh_h", "b_h", "W_y", "b_y"}) {
        // One nonzero value is enough to show that the block was reached; the sizes of the values
        // are checked against finite differences elsewhere.
        const std::vector<float> b = s.block(name);
        EXPECT_TRUE(std::any_of(b.begin(), b.end(), [](float v) { return v != 0.0f; })) << name;
    }
}

TEST(GruBackwardDeathTest, HiddenSizeAboveTheScratchPanics) {
    OneStep s(1, 2, 1, 26);
    // Only the size is raised, to 256 + 44 = 300, while the vectors still fit H = 2. The panic
    // therefore has to come before any array is touched.
    s.H = GRU_MAX_HIDDEN + 44;
    EXPECT_EXIT((start_console_on_stderr(), s.backward()), testing::ExitedWithCode(EXIT_FAILURE),
                "gru_backward: hidden size H=300 exceeds the scratch limit of 256");
}

}  // namespace
