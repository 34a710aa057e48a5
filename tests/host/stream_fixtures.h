// What the tests of the learner's C interface share: a learner in memory of
// its own, and a small generator of noise, the same values on every machine.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "larkspur_stream.h"

struct Owned {
    std::vector<uint64_t> memory = std::vector<uint64_t>(lks_learner_size() / 8 + 1);
    lks_learner *learner = nullptr;
    explicit Owned(const lks_config &config) {
        EXPECT_EQ(lks_init(memory.data(), memory.size() * 8, &config, &learner), LKS_OK);
    }
    Owned() : Owned(lks_default_config()) {}
};

struct Noise {
    uint32_t state = 12345u;
    double uniform() {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) * (1.0 / 16777216.0);
    }
    double gaussian() {  // the sum of twelve uniforms, less six: near enough
        double sum = 0.0;
        for (int k = 0; k < 12; ++k) sum += uniform();
        return sum - 6.0;
    }
};
