#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ai/gru_nn.h"

namespace {

// The C library generator, written out from its definition.
struct Lcg64 {
    uint64_t s = 1;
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

}  // namespace
