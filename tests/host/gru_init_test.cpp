#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ai/gru_nn.h"
#include "demo_model.h"
#include "reference/gru_reference.h"

namespace {

// The C library generator, written out from its definition.
struct Lcg64 {
    uint64_t s = 1;
    explicit Lcg64(uint64_t seed = 1) : s(seed) {}
    int next() {
        s = s * 0x5851F42D4C957F2DULL + 1;
        return static_cast<int>((s >> 32) & 0x7FFFFFFF);
    }
};

TEST(GruRand, FirstValuesFromStateOne) {
    gru_rand_reset();
    EXPECT_EQ(gru_rand(), 1481765933);
    EXPECT_EQ(gru_rand(), 1085377743);
    EXPECT_EQ(gru_rand(), 1270216262);
    gru_rand_reset();
    EXPECT_EQ(gru_rand(), 1481765933);
}

TEST(GruRand, FollowsTheGeneratorLongTerm) {
    gru_rand_reset();
    Lcg64 reference;
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(gru_rand(), reference.next()) << i;
}

TEST(GruXavierInit, DemoShapeStartingValues) {
    gru_rand_reset();
    std::vector<float> p(881, 42.0f);
    gru_xavier_init(p.data(), 1, 16, 1);
    EXPECT_NEAR(p[0], 0.38000202f, 1e-7f);
    EXPECT_NEAR(p[1], 0.010836840f, 1e-8f);
    EXPECT_NEAR(p[2], 0.18298113f, 1e-7f);
    EXPECT_EQ(p[880], 0.0f);  // b_y cleared
    for (float v : p) {
        EXPECT_GE(v, -1.0f);
        EXPECT_LE(v, 1.0f);
    }
    // 881 draws: the next value is the 882nd of the sequence.
    Lcg64 reference;
    for (int i = 0; i < 881; ++i) reference.next();
    EXPECT_EQ(gru_rand(), reference.next());
}

TEST(GruXavierInit, EachElementIsOneDrawInIndexOrder) {
    // With I = 4 the half-width is sqrt(1/4) = 0.5, so p = (u - 0.5) * 1.
    gru_rand_reset();
    const int I = 4, H = 3, O = 2;
    std::vector<float> p(gru_param_size(I, H, O));
    gru_xavier_init(p.data(), I, H, O);
    Lcg64 reference;
    const int by = static_cast<int>(p.size()) - O;
    for (int i = 0; i < by; ++i) {
        const float u = static_cast<float>(reference.next()) * 0x1p-31f;
        ASSERT_EQ(p[i], u - 0.5f) << i;
    }
    EXPECT_EQ(p[by], 0.0f);
    EXPECT_EQ(p[by + 1], 0.0f);
}

TEST(GruXavierInit, NoOutputsMeansNothingCleared) {
    gru_rand_reset();
    std::vector<float> p(gru_param_size(1, 2, 0));
    gru_xavier_init(p.data(), 1, 2, 0);
    Lcg64 reference;
    for (float v : p) EXPECT_EQ(v, (static_cast<float>(reference.next()) * 0x1p-31f - 0.5f) * 2.0f);
}

TEST(GruXavierInit, EmptyVectorDrawsNothing) {
    gru_rand_reset();
    float guard = 7.0f;
    gru_xavier_init(&guard, 1, 0, 0);
    EXPECT_EQ(guard, 7.0f);
    EXPECT_EQ(gru_rand(), 1481765933);
}

TEST(GruXavierInit, RepeatsAfterReset) {
    std::vector<float> a(881), b(881);
    gru_rand_reset();
    gru_xavier_init(a.data(), 1, 16, 1);
    gru_rand_reset();
    gru_xavier_init(b.data(), 1, 16, 1);
    EXPECT_EQ(a, b);
}

TEST(GruRandSeed, SetsTheGeneratorState) {
    // Small, zero, and states whose high half matters: the state is all 64 bits.
    for (const uint64_t seed : {uint64_t{1}, uint64_t{0}, uint64_t{42}, uint64_t{0xDEADBEEFCAFEF00D},
                                UINT64_MAX}) {
        gru_rand_seed(seed);
        Lcg64 reference(seed);
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(gru_rand(), reference.next()) << seed << " draw " << i;
    }
}

TEST(GruRandSeed, SeedOneIsTheStartUpState) {
    gru_rand_seed(12345);
    gru_rand();
    gru_rand_seed(1);
    EXPECT_EQ(gru_rand(), 1481765933);
    gru_rand_seed(12345);
    gru_rand_reset();
    EXPECT_EQ(gru_rand(), 1481765933);
}

// The half-width of each element's block, from the reference layout: input
// weights sqrt(1/I), recurrent weights sqrt(1/H), gate biases sqrt(1/(I + H)),
// output weights sqrt(1/H); b_y is cleared (0).
std::vector<double> fanin_half_widths(int I, int H, int O) {
    const GruReferenceLayout at = gru_reference_layout(I, H, O);
    const double input = std::sqrt(1.0 / I), hidden = std::sqrt(1.0 / H), gate = std::sqrt(1.0 / (I + H));
    std::vector<double> width(at.size);
    for (const int group : {at.Wx_z, at.Wx_r, at.Wx_h}) {
        std::fill_n(width.begin() + group, H * I, input);
        std::fill_n(width.begin() + group + H * I, H * H, hidden);
        std::fill_n(width.begin() + group + H * I + H * H, H, gate);
    }
    std::fill_n(width.begin() + at.W_y, O * H, hidden);
    std::fill_n(width.begin() + at.b_y, O, 0.0);
    return width;
}

TEST(GruFaninInit, EachElementIsOneDrawScaledByItsBlocksFanIn) {
    const int I = 3, H = 5, O = 2;
    const std::vector<double> width = fanin_half_widths(I, H, O);
    std::vector<float> p(width.size(), 42.0f);
    gru_rand_seed(7);
    gru_fanin_init(p.data(), I, H, O);
    Lcg64 reference(7);
    for (size_t k = 0; k < p.size(); ++k) {
        // u in [0, 1], the element uniform in [-width, +width]
        const double u = reference.next() * 0x1p-31;
        const double want = (2.0 * u - 1.0) * width[k];
        ASSERT_NEAR(p[k], want, 1e-6 * width[k]) << k;
    }
    EXPECT_EQ(p[p.size() - 2], 0.0f);  // b_y cleared
    EXPECT_EQ(p[p.size() - 1], 0.0f);
    // One draw per element, b_y's included: the next draw follows them.
    EXPECT_EQ(gru_rand(), reference.next());
}

TEST(GruFaninInit, EqualInputAndHiddenSizesChangeOnlyTheGateBiasesFromXavier) {
    // With I = H every weight has the fan-in I, as gru_xavier_init scales them all.
    const int I = 4, H = 4, O = 3;
    const GruReferenceLayout at = gru_reference_layout(I, H, O);
    std::vector<float> xavier(at.size), fanin(at.size);
    gru_rand_reset();
    gru_xavier_init(xavier.data(), I, H, O);
    gru_rand_reset();
    gru_fanin_init(fanin.data(), I, H, O);
    for (int k = 0; k < at.size; ++k) {
        const bool gate_bias = (k >= at.b_z && k < at.b_z + H) || (k >= at.b_r && k < at.b_r + H) ||
                               (k >= at.b_h && k < at.b_h + H);
        if (gate_bias)
            EXPECT_NEAR(fanin[k], xavier[k] * std::sqrt(0.5), 1e-6) << k;  // sqrt(1/8) for sqrt(1/4)
        else
            EXPECT_EQ(fanin[k], xavier[k]) << k;
    }
}

TEST(GruFaninInit, EmptyVectorDrawsNothing) {
    gru_rand_reset();
    float guard = 7.0f;
    gru_fanin_init(&guard, 1, 0, 0);
    EXPECT_EQ(guard, 7.0f);
    EXPECT_EQ(gru_rand(), 1481765933);
}

// The demo's first-epoch loss (before any update): the series sin(0.2 k),
// k = 0..24, each step predicting the next sample from a zero initial state,
// the sum over the 24 steps of half the squared error.
double first_epoch_loss(const std::vector<float> &p, int H) {
    float series[SERIES_LENGTH];
    for (int k = 0; k < SERIES_LENGTH; ++k) series[k] = sinf(static_cast<float>(k) * 0.2f);
    std::vector<float> h(H, 0.0f);
    double loss = 0.0;
    for (int s = 0; s < STEPS; ++s) {
        float y[1];
        gru_infer(p.data(), 1, H, 1, &series[s], h.data(), y);
        const double e = static_cast<double>(y[0]) - series[s + 1];
        loss += 0.5 * e * e;
    }
    return loss;
}

// A wider network from the same draws: gru_xavier_init's sqrt(1/I) = 1 for
// every weight saturates the 64 units and sums 64 large terms into the
// output, where the fan-in scales keep it small. Prints both figures.
TEST(GruFaninInit, WideNetworkStartsWithALowerLossThanXavier) {
    const int H = 64, P = gru_param_size(1, H, 1);
    std::vector<float> xavier(P), fanin(P);
    gru_rand_reset();
    gru_xavier_init(xavier.data(), 1, H, 1);
    gru_rand_reset();
    gru_fanin_init(fanin.data(), 1, H, 1);
    const double xavier_loss = first_epoch_loss(xavier, H), fanin_loss = first_epoch_loss(fanin, H);
    printf("first-epoch loss, (1, %d, 1) on the demo's series: gru_xavier_init %.6f, gru_fanin_init %.6f\n",
           H, xavier_loss, fanin_loss);
    RecordProperty("xavier_loss", std::to_string(xavier_loss));
    RecordProperty("fanin_loss", std::to_string(fanin_loss));
    EXPECT_LT(fanin_loss, xavier_loss);
}

}  // namespace
