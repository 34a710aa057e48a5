// Fuzzes the library's interface: forward and backward steps with dimensions
// within the contract (H up to the scratch limit), arbitrary float data (NaN and
// infinities included), dh_next and dh_prev as one array or two, and H above the
// limit, which must be rejected (panic) before anything is written. Every array
// is a heap block of exactly its contracted size, so the sanitizer catches any
// access beyond it.
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "ai/adam_optim.h"
#include "ai/gru_nn.h"
#include "platform_model.h"

namespace {

jmp_buf after_panic;
void back_from_panic(void) { longjmp(after_panic, 1); }

// Takes bytes from the input in order; past its end, it starts over.
class Bytes {
  public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t next() { return size_ ? data_[at_++ % size_] : 0; }
    float next_float() {
        uint32_t bits = 0;
        for (int k = 0; k < 4; ++k) bits = bits << 8 | next();
        float value;
        memcpy(&value, &bits, sizeof value);
        return value;
    }
    void fill(std::vector<float> &v) {
        std::generate(v.begin(), v.end(), [this] { return next_float(); });
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    if (a.size() != b.size()) return false;
    return a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Bytes in(data, size);
    const int I = in.next() % 5;
    const int O = in.next() % 4;
    const uint8_t shape = in.next();
    const bool above_limit = (shape & 0xC0) == 0xC0;
    const int H = above_limit ? GRU_MAX_HIDDEN + 1 + in.next() : (shape & 0x80 ? in.next() + 1 : shape % 24);
    const uint8_t mode = in.next();

    if (above_limit) {
        host_set_halt_hook(back_from_panic);
        if (setjmp(after_panic) == 0) {
            // Rejected before any access: every array is a single float.
            static float one[10];
            float *p = &one[0], *x = &one[1], *h = &one[2], *y = &one[3], *z = &one[4];
            float *r = &one[5], *ht = &one[6], *g = &one[7], *dly = &one[8], *dh = &one[9];
            if (mode & 1)
                gru_forward(p, I, H, O, x, h, y, z, r, ht);
            else
                gru_backward(p, I, H, O, x, h, z, r, ht, dly, dh, g, dh);
            __builtin_trap();  // a hidden size above the scratch must never run
        }
        host_set_halt_hook(nullptr);
        return 0;
    }

    const size_t n = static_cast<size_t>(gru_param_size(I, H, O));
    std::vector<float> p(n), x(I), h(H), y(O), z(H), r(H), ht(H);
    in.fill(p);
    in.fill(x);
    in.fill(h);
    const std::vector<float> h_prev = h;
    gru_forward(p.data(), I, H, O, x.data(), h.data(), y.data(), z.data(), r.data(), ht.data());

    std::vector<float> dly(O), dh_next(H), g(n);
    in.fill(dly);
    in.fill(dh_next);
    in.fill(g);
    std::vector<float> g_two = g, dh_prev(H), dh_shared = dh_next;
    in.fill(dh_prev);
    gru_backward(p.data(), I, H, O, x.data(), h_prev.data(), z.data(), r.data(), ht.data(),
                 dly.data(), dh_next.data(), g_two.data(), dh_prev.data());
    gru_backward(p.data(), I, H, O, x.data(), h_prev.data(), z.data(), r.data(), ht.data(),
                 dly.data(), dh_shared.data(), g.data(), dh_shared.data());
    // One array for dh_next and dh_prev gives the same bits as two (H <= 0
    // writes no dh_prev at all, so there the shared array keeps dh_next).
    if (!same_bits(g, g_two)) __builtin_trap();
    if (H > 0 && !same_bits(dh_shared, dh_prev)) __builtin_trap();

    if (mode & 2) {
        AdamOptimizer *opt = adam_init(static_cast<int>(n), in.next_float(), in.next_float(),
                                       in.next_float(), in.next_float());
        adam_update(opt, p.data(), g.data());
        adam_update(opt, p.data(), g.data());
        adam_free(opt);
    }
    return 0;
}
