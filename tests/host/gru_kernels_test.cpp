// The GRU module's private layout function and kernels. They are internal to
// the module, so this test compiles the module's source into itself, with its
// own list of shapes that get a path compiled for their sizes: the demo's, one
// small enough to keep its vectors in registers and one above that (H > 32).
#define GRU_FAST_SHAPES(SHAPE) SHAPE(1, 16, 1) SHAPE(3, 13, 2) SHAPE(2, 37, 3)
#include "ai/gru_nn.cpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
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

    float tmp[H], q[H];
    forward_step(p.data(), FixedDims<1, 16, 1>{}, x, h_fixed, y_fixed, z[0], r[0], ht[0], tmp, q);
    forward_step(p.data(), Dims{I, H, O}, x, h_runtime, y_runtime, z[1], r[1], ht[1], tmp, q);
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

namespace {

// The bit patterns of n floats, so that a difference shows where it is.
std::vector<uint32_t> bits(const float *v, int n) {
    std::vector<uint32_t> out(n);
    if (n > 0) memcpy(out.data(), v, sizeof(float) * n);
    return out;
}

// A named shape through the library's entry points (its compiled path) against
// the run-time path over a short sequence: forward and inference steps from
// the same states, then the backward steps from the last to the first.
void expect_named_path_matches_run_time_path(int I, int H, int O) {
    constexpr int T = 4;
    const int N = gru_param_size(I, H, O);
    std::mt19937 rng(100 * I + 10 * H + O);
    std::uniform_real_distribution<float> weight(-0.7f, 0.7f), unit(-1.5f, 1.5f);
    auto random_vector = [&](int n, std::uniform_real_distribution<float> &d) {
        std::vector<float> v(n);
        for (float &e : v) e = d(rng);
        return v;
    };
    const std::vector<float> p = random_vector(N, weight), xs = random_vector(T * I, unit),
                             dly = random_vector(T * O, unit);
    // Per path: the states entering each step and after the last, and each step's caches.
    struct Run {
        std::vector<float> hs, zs, rs, hts, y, g, dh;
    };
    Run named{random_vector((T + 1) * H, unit), std::vector<float>(T * H), std::vector<float>(T * H),
              std::vector<float>(T * H), std::vector<float>(O), random_vector(N, unit),
              random_vector(H, unit)};
    Run run_time = named;
    std::vector<float> h_infer(named.hs.begin(), named.hs.begin() + H), y_infer(O), scratch(2 * H);

    for (int t = 0; t < T; ++t) {
        const float *x = &xs[t * I];
        for (Run *run : {&named, &run_time})
            std::copy_n(run->hs.begin() + t * H, H, run->hs.begin() + (t + 1) * H);
        gru_forward(p.data(), I, H, O, x, &named.hs[(t + 1) * H], named.y.data(), &named.zs[t * H],
                    &named.rs[t * H], &named.hts[t * H]);
        forward_step(p.data(), Dims{I, H, O}, x, &run_time.hs[(t + 1) * H], run_time.y.data(),
                     &run_time.zs[t * H], &run_time.rs[t * H], &run_time.hts[t * H], scratch.data(),
                     scratch.data() + H);
        gru_infer(p.data(), I, H, O, x, h_infer.data(), y_infer.data());
        EXPECT_EQ(bits(&named.hs[(t + 1) * H], H), bits(&run_time.hs[(t + 1) * H], H)) << "h, step " << t;
        EXPECT_EQ(bits(named.y.data(), O), bits(run_time.y.data(), O)) << "y, step " << t;
        EXPECT_EQ(bits(&named.zs[t * H], H), bits(&run_time.zs[t * H], H)) << "z, step " << t;
        EXPECT_EQ(bits(&named.rs[t * H], H), bits(&run_time.rs[t * H], H)) << "r, step " << t;
        EXPECT_EQ(bits(&named.hts[t * H], H), bits(&run_time.hts[t * H], H)) << "ht, step " << t;
        EXPECT_EQ(bits(h_infer.data(), H), bits(&run_time.hs[(t + 1) * H], H)) << "inferred h, step " << t;
        EXPECT_EQ(bits(y_infer.data(), O), bits(run_time.y.data(), O)) << "inferred y, step " << t;
    }
    for (int t = T - 1; t >= 0; --t) {
        const float *x = &xs[t * I], *dy = &dly[t * O];
        gru_backward(p.data(), I, H, O, x, &named.hs[t * H], &named.zs[t * H], &named.rs[t * H],
                     &named.hts[t * H], dy, named.dh.data(), named.g.data(), named.dh.data());
        backward_step(p.data(), Dims{I, H, O}, x, &run_time.hs[t * H], &run_time.zs[t * H],
                      &run_time.rs[t * H], &run_time.hts[t * H], dy, run_time.dh.data(),
                      run_time.g.data(), run_time.dh.data());
        EXPECT_EQ(bits(named.g.data(), N), bits(run_time.g.data(), N)) << "gradient, step " << t;
        EXPECT_EQ(bits(named.dh.data(), H), bits(run_time.dh.data(), H)) << "dh, step " << t;
    }
}

TEST(GruPaths, NamedShapeWithVectorsInRegistersGivesTheRunTimeBits) {
    expect_named_path_matches_run_time_path(3, 13, 2);
}

TEST(GruPaths, NamedShapeAbove32UnitsGivesTheRunTimeBits) {
    expect_named_path_matches_run_time_path(2, 37, 3);
}

TEST(GruPaths, DemoShapeThroughTheEntryPointsGivesTheRunTimeBits) {
    expect_named_path_matches_run_time_path(1, 16, 1);
}

}  // namespace
