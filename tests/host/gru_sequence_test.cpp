// One call trains a sequence: gru_train_sequence (and its two halves) gives
// the same bits as the loop every firmware wrote before it: copy the state,
// forward each step, the outputs' loss, back-propagation from the last step
// to the first with dh carried back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ai/gru_nn.h"

namespace {

// The sizes all differ, so a row stride taken from the wrong one reads other elements and shows up
// in the comparison.
constexpr int I = 2, H = 8, O = 3, T = 12;

// h has one row more than the caches: row 0 is the starting state and row t + 1 the state after
// step t. dh starts at zero because no loss lies beyond the last step.
struct Pass {
    std::vector<float> h = std::vector<float>((T + 1) * H), z = std::vector<float>(T * H),
                       r = std::vector<float>(T * H), ht = std::vector<float>(T * H), y = std::vector<float>(T * O),
                       dy = std::vector<float>(T * O), g, dh = std::vector<float>(H);
    float loss = 0.0f;
};

std::vector<float> targets(T * O);

// The running total comes in and goes out, so the caller carries the loss from step to step. With
// a total of 1 and one error of 2, the result is 4 * 0.5 + 1 = 3. The order of the fused additions
// decides the last bits.
float half_square_loss(void * /*context*/, int t, const float *y, float *dy, float total) {
    for (int o = 0; o < O; ++o) {
        const float e = y[o] - targets[t * O + o];
        dy[o] = e;
        total = std::fmaf(e * e, 0.5f, total);
    }
    return total;
}

TEST(GruSequence, OneCallGivesTheBitsOfTheLoopWrittenOut) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> p(GRU_PARAM_SIZE(I, H, O)), x(T * I), h0(H);
    for (float &v : p) v = u(rng);
    for (float &v : x) v = u(rng);
    for (float &v : h0) v = u(rng);  // a starting state of the caller's
    for (float &v : targets) v = u(rng);

    Pass loop, call;
    loop.g = call.g = std::vector<float>(p.size(), 0.0f);
    std::memcpy(loop.h.data(), h0.data(), sizeof(float) * H);
    for (int t = 0; t < T; ++t) {
        // gru_forward updates the state in place, so it works on a copy; row t must keep the state
        // entering step t for gru_backward.
        std::memcpy(&loop.h[(t + 1) * H], &loop.h[t * H], sizeof(float) * H);
        gru_forward(p.data(), I, H, O, &x[t * I], &loop.h[(t + 1) * H], &loop.y[t * O], &loop.z[t * H],
                    &loop.r[t * H], &loop.ht[t * H]);
        loop.loss = half_square_loss(nullptr, t, &loop.y[t * O], &loop.dy[t * O], loop.loss);
    }
    // dh is both input and output: step t reads what step t + 1 left there, which is why the order
    // must run backwards.
    for (int t = T - 1; t >= 0; --t)
        gru_backward(p.data(), I, H, O, &x[t * I], &loop.h[t * H], &loop.z[t * H], &loop.r[t * H], &loop.ht[t * H],
                     &loop.dy[t * O], loop.dh.data(), loop.g.data(), loop.dh.data());

    // Only row 0 is filled in; the call itself has to produce the rows after it.
    std::memcpy(call.h.data(), h0.data(), sizeof(float) * H);
    const GruSequence seq = {call.h.data(), call.z.data(), call.r.data(), call.ht.data(), call.y.data()};
    call.loss = gru_train_sequence(p.data(), I, H, O, T, x.data(), &seq, half_square_loss, nullptr, call.dy.data(),
                                   call.g.data(), call.dh.data());

    EXPECT_EQ(call.h, loop.h);
    EXPECT_EQ(call.z, loop.z);
    EXPECT_EQ(call.y, loop.y);
    EXPECT_EQ(call.dy, loop.dy);
    EXPECT_EQ(call.g, loop.g);
    EXPECT_EQ(call.dh, loop.dh) << "the gradient at the starting state";
    EXPECT_EQ(std::memcmp(&call.loss, &loop.loss, sizeof(float)), 0);
    // Here that is 104 + 288 + 36 = 428 floats.
    EXPECT_EQ(GRU_SEQUENCE_FLOATS(T, H, O), (T + 1) * H + 3 * T * H + T * O);
}

}  // namespace
