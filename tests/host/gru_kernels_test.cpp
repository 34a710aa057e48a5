// The GRU module's private layout function and kernels. They are internal to
// the module, so this test compiles the module's source into itself.
#include "ai/gru_nn.cpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

TEST(GruLayout, ParamSize) {
    struct Case { int I, H, O, size; };
    for (const Case c : {Case{1, 16, 1, 881}, Case{1, 1, 1, 11}, Case{0, 0, 0, 0},
                         Case{2, 3, 2, 3 * (6 + 9 + 3) + 6 + 2}, Case{4, 32, 3, 3651}}) {
        EXPECT_EQ(gru_param_size(c.I, c.H, c.O), c.size) << c.I << "," << c.H << "," << c.O;
    }
    static_assert(gru_param_size(1, 16, 1) == 881);
}

std::vector<int> block_offsets(int I, int H, int O) {
    static const float base[1] = {};
    const float *b[11];
    off(base, I, H, O, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9],
        &b[10]);
    std::vector<int> offsets;
    for (const float *block : b) offsets.push_back(static_cast<int>(block - base));
    return offsets;
}

TEST(GruLayout, BlockOffsets) {
    // Wx_z Wh_z b_z Wx_r Wh_r b_r Wx_h Wh_h b_h W_y b_y
    EXPECT_EQ(block_offsets(1, 16, 1),
              (std::vector<int>{0, 16, 272, 288, 304, 560, 576, 592, 848, 864, 880}));
    // I=2, H=3, O=2: S = 3*(2+3+1) = 18
    EXPECT_EQ(block_offsets(2, 3, 2),
              (std::vector<int>{0, 6, 15, 18, 24, 33, 36, 42, 51, 54, 60}));
    // b_y ends the vector
    EXPECT_EQ(block_offsets(3, 8, 2).back() + 2, gru_param_size(3, 8, 2));
}

TEST(GruKernels, ActivationsAndDerivatives) {
    EXPECT_EQ(sigm(0.0f), 0.5f);
    EXPECT_EQ(sigm(100.0f), 1.0f);
    EXPECT_EQ(sigm(-100.0f), 0.0f);  // e^100 overflows to +inf in single precision
    EXPECT_TRUE(std::isnan(sigm(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(dsigm_y(0.5f), 0.25f);
    EXPECT_EQ(dtanh_y(1.0f), 0.0f);
    EXPECT_EQ(dtanh_y(-1.0f), 0.0f);
}

TEST(GruKernels, DtanhRoundsOnce) {
    // y*y is not rounded on its own: for y = 1 - 3*2^-24, y^2 carries a 9*2^-48
    // term that a rounded product loses and the fused form keeps.
    const float y = 1.0f - 3 * 0x1p-24f;
    const double exact = 1.0 - static_cast<double>(y) * y;
    EXPECT_EQ(dtanh_y(y), static_cast<float>(exact));
    EXPECT_NE(dtanh_y(y), 1.0f - y * y);
}

TEST(GruKernels, MatvecAccumulatesWithFusedMultiplyAdd) {
    // Row 0: -1 + (1 + 2^-12)^2 keeps its 2^-24 term only when fused.
    const float a = 1.0f + 0x1p-12f;
    const float W[2 * 3] = {-1.0f, a, 0.0f, 1.0f, 2.0f, 3.0f};
    const float v[3] = {1.0f, a, 5.0f};
    float o[2] = {99.0f, 99.0f};
    matvec(W, 2, 3, v, o);
    EXPECT_EQ(o[0], 0x1p-11f + 0x1p-24f);
    EXPECT_EQ(o[1], 18.0f + 0x1p-11f);
}

TEST(GruKernels, MatvecEmptyShapes) {
    const float W[1] = {7.0f};
    const float v[1] = {3.0f};
    float o[3] = {5.0f, 5.0f, 5.0f};
    matvec(W, 3, 0, v, o);  // no columns: every row is the empty sum
    EXPECT_EQ(o[0], 0.0f);
    EXPECT_EQ(o[2], 0.0f);
    o[0] = 5.0f;
    matvec(W, 0, 1, v, o);  // no rows: nothing written
    EXPECT_EQ(o[0], 5.0f);
}

TEST(GruKernels, OuterAddAccumulates) {
    const float a[2] = {1.0f, -2.0f};
    const float b[3] = {0.5f, 3.0f, -1.0f};
    float G[6] = {1, 1, 1, 1, 1, 1};
    outer_add(G, a, 2, b, 3, 1.0f);
    outer_add(G, a, 2, b, 3, 1.0f);
    const float expected[6] = {2.0f, 7.0f, -1.0f, -1.0f, -11.0f, 5.0f};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(G[k], expected[k]) << k;
}

[[gnu::noinline]] void all_elementwise(float *d, const float *s, int n) {
    add(d, s, n);
    addb(d, s, n);
    had(d, s, s, n);
}

TEST(GruKernels, ElementwiseWithEmptyLength) {
    float d[2] = {1.0f, 2.0f};
    const float s[2] = {10.0f, 20.0f};
    all_elementwise(d, s, 0);
    all_elementwise(d, s, -3);
    EXPECT_EQ(d[0], 1.0f);
    EXPECT_EQ(d[1], 2.0f);
    add(d, s, 2);
    addb(d, s, 1);
    EXPECT_EQ(d[0], 21.0f);
    EXPECT_EQ(d[1], 22.0f);
    had(d, s, s, 2);
    EXPECT_EQ(d[0], 100.0f);
    EXPECT_EQ(d[1], 400.0f);
}

}  // namespace

namespace {

// The demo's shape runs a path compiled for its fixed sizes; the same code with
// run-time sizes must give the same bits.
TEST(GruPaths, FixedAndRunTimeDimensionsGiveTheSameBits) {
    constexpr int I = 1, H = 16, O = 1, N = gru_param_size(I, H, O);
    std::vector<float> p(N), g_fixed(N), g_runtime(N);
    gru_rand_reset();
    gru_xavier_init(p.data(), I, H, O);
    float x[I] = {0.37f}, h_fixed[H], h_runtime[H], h_prev[H], y_fixed[O], y_runtime[O];
    float z[2][H], r[2][H], ht[2][H], dly[O] = {-0.8f}, dh_fixed[H], dh_runtime[H];
    for (int i = 0; i < H; ++i) h_prev[i] = h_fixed[i] = h_runtime[i] = 0.05f * static_cast<float>(i) - 0.4f;
    for (int k = 0; k < N; ++k) g_fixed[k] = g_runtime[k] = 0.01f * static_cast<float>(k % 7);
    for (int i = 0; i < H; ++i) dh_fixed[i] = dh_runtime[i] = 0.02f * static_cast<float>(i % 5) - 0.03f;

    forward_step(p.data(), FixedDims<1, 16, 1>{}, x, h_fixed, y_fixed, z[0], r[0], ht[0]);
    forward_step(p.data(), Dims{I, H, O}, x, h_runtime, y_runtime, z[1], r[1], ht[1]);
    EXPECT_EQ(0, memcmp(h_fixed, h_runtime, sizeof h_fixed));
    EXPECT_EQ(0, memcmp(y_fixed, y_runtime, sizeof y_fixed));
    EXPECT_EQ(0, memcmp(z[0], z[1], sizeof z[0]));
    EXPECT_EQ(0, memcmp(r[0], r[1], sizeof r[0]));
    EXPECT_EQ(0, memcmp(ht[0], ht[1], sizeof ht[0]));

    backward_step(p.data(), FixedDims<1, 16, 1>{}, x, h_prev, z[0], r[0], ht[0], dly, dh_fixed, g_fixed.data(), dh_fixed);
    backward_step(p.data(), Dims{I, H, O}, x, h_prev, z[1], r[1], ht[1], dly, dh_runtime, g_runtime.data(),
                  dh_runtime);
    EXPECT_EQ(0, memcmp(g_fixed.data(), g_runtime.data(), sizeof(float) * N));
    EXPECT_EQ(0, memcmp(dh_fixed, dh_runtime, sizeof dh_fixed));
}

}  // namespace
