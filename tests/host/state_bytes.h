// A learner's state as the bytes a checkpoint or an export holds: for tests
// that compare states bit for bit.
#pragma once

#include <stdint.h>

#include <vector>

#include "saved_state.h"

inline std::vector<uint8_t> state_bytes(const Learner &learner) {
    std::vector<uint8_t> bytes;
    state_write(&learner, [](void *sink, const uint8_t *b, uint32_t n) {
        auto *v = static_cast<std::vector<uint8_t> *>(sink);
        v->insert(v->end(), b, b + n);
    }, &bytes);
    return bytes;
}
