// Fuzzes the library's interface. Two kinds of input:
//
// - within the contract: forward and backward steps with small I and O and H
//   up to the scratch limit, arbitrary float data (NaN and infinities
//   included), dh_next and dh_prev as one array or two, then Adam;
// - any sizes: I, H and O as whole ints (negative, beyond the scratch, or with
//   more parameters than an int counts) for every entry point that takes a
//   size. A size the library must refuse has to panic before any access: every
//   array is then null. A size it accepts runs on arrays of exactly its size.
//
// Every array is a heap block of exactly its contracted size, so the sanitizer
// catches any access beyond it. A panic where none is due, or none where one
// is due, is a crash (the input is kept).
#include <limits.h>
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

// A panic jumps back here when the input expects one, and crashes otherwise.
jmp_buf after_panic;
bool panic_due = false;
void on_panic(void) {
    if (!panic_due) __builtin_trap();
    longjmp(after_panic, 1);
}

// Takes bytes from the input in order; past its end, it starts over.
class Bytes {
  public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t next() { return size_ ? data_[at_++ % size_] : 0; }
    // Four bytes, most significant first.
    uint32_t next_word() {
        uint32_t bits = 0;
        for (int k = 0; k < 4; ++k) bits = bits << 8 | next();
        return bits;
    }
    int next_int() {
        const uint32_t bits = next_word();
        int value;
        memcpy(&value, &bits, sizeof value);
        return value;
    }
    float next_float() {
        const uint32_t bits = next_word();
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

// ---------------------------------------------------------------------------
// Within the contract

void steps_and_adam(Bytes &in, int I, int H, int O, uint8_t mode) {
    const size_t n = static_cast<size_t>(gru_param_size(I, H, O));
    std::vector<float> p(n), x(I), h(H), y(O), z(H), r(H), ht(H);
    in.fill(p);
    in.fill(x);
    in.fill(h);
    const std::vector<float> h_prev = h;
    gru_forward(p.data(), I, H, O, x.data(), h.data(), y.data(), z.data(), r.data(), ht.data());

    // The inference step gives the same state and output, bit for bit.
    std::vector<float> h_infer = h_prev, y_infer(O);
    gru_infer(p.data(), I, H, O, x.data(), h_infer.data(), y_infer.data());
    if (!same_bits(h_infer, h) || !same_bits(y_infer, y)) __builtin_trap();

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
}

// ---------------------------------------------------------------------------
// Any sizes

enum Entry { FORWARD, INFER, BACKWARD, XAVIER_INIT, FANIN_INIT, PARAM_SIZE, ADAM_INIT, ENTRIES };

// The parameter count 3 (I H + H H + H) + H O + O in exact arithmetic, for sizes from 0.
unsigned __int128 exact_param_count(int I, int H, int O) {
    const unsigned __int128 i = static_cast<unsigned>(I), h = static_cast<unsigned>(H), o = static_cast<unsigned>(O);
    return 3 * (i * h + h * h + h) + h * o + o;
}

// Whether the library must refuse the call, by its contract: a negative size or
// a count beyond int anywhere; for the steps also H above the scratch; for the
// initialisers also I < 1; adam_init takes I as its parameter count.
bool must_refuse(Entry entry, int I, int H, int O) {
    if (entry == ADAM_INIT) return I < 0;
    const bool shape_refused = I < 0 || H < 0 || O < 0 || exact_param_count(I, H, O) > INT_MAX;
    switch (entry) {
    case FORWARD:
    case INFER:
    case BACKWARD:
        return shape_refused || H > GRU_MAX_HIDDEN;
    case XAVIER_INIT:
    case FANIN_INIT:
        return shape_refused || I < 1;
    default:
        return shape_refused;
    }
}

// The call with every array null: it must panic before touching one.
void call_with_null_arrays(Entry entry, int I, int H, int O) {
    float *const none = nullptr;
    switch (entry) {
    case FORWARD: gru_forward(none, I, H, O, none, none, none, none, none, none); break;
    case INFER: gru_infer(none, I, H, O, none, none, none); break;
    case BACKWARD:
        gru_backward(none, I, H, O, none, none, none, none, none, none, none, none, none);
        break;
    case XAVIER_INIT: gru_xavier_init(none, I, H, O); break;
    case FANIN_INIT: gru_fanin_init(none, I, H, O); break;
    case PARAM_SIZE: (void)gru_param_size(I, H, O); break;
    default: adam_init(I, 1e-3f, 0.9f, 0.999f, 1e-8f); break;
    }
}

void expect_refused(Entry entry, int I, int H, int O) {
    panic_due = true;
    if (setjmp(after_panic) == 0) {
        call_with_null_arrays(entry, I, H, O);
        __builtin_trap();  // returned: a size the contract refuses ran
    }
    panic_due = false;
}

// Accepted sizes run when their arrays are small enough to allocate.
constexpr long long LARGEST_ARRAY = 1 << 16;

void run_accepted(Bytes &in, Entry entry, int I, int H, int O) {
    if (entry == ADAM_INIT) {
        if (I > LARGEST_ARRAY) return;
        std::vector<float> params(I), gradients(I);
        in.fill(params);
        in.fill(gradients);
        AdamOptimizer *opt = adam_init(I, 1e-3f, 0.9f, 0.999f, 1e-8f);
        adam_update(opt, params.data(), gradients.data());
        adam_free(opt);
        return;
    }
    const int n = gru_param_size(I, H, O);
    if (n != static_cast<long long>(exact_param_count(I, H, O))) __builtin_trap();
    if (n > LARGEST_ARRAY || I > LARGEST_ARRAY || O > LARGEST_ARRAY) return;
    if (entry == XAVIER_INIT || entry == FANIN_INIT) {
        std::vector<float> p(n);
        (entry == XAVIER_INIT ? gru_xavier_init : gru_fanin_init)(p.data(), I, H, O);
        for (int o = n - O; o < n; ++o)
            if (p[o] != 0.0f) __builtin_trap();  // b_y cleared
        return;
    }
    if (entry != PARAM_SIZE) steps_and_adam(in, I, H, O, in.next());
}

void any_sizes(Bytes &in) {
    const int I = in.next_int(), H = in.next_int(), O = in.next_int();
    const Entry entry = static_cast<Entry>(in.next() % ENTRIES);
    if (must_refuse(entry, I, H, O))
        expect_refused(entry, I, H, O);
    else
        run_accepted(in, entry, I, H, O);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    host_set_halt_hook(on_panic);
    Bytes in(data, size);
    const int I = in.next() % 5;
    const int O = in.next() % 4;
    const uint8_t shape = in.next();
    if ((shape & 0xC0) == 0xC0) {
        any_sizes(in);
        return 0;
    }
    const int H = shape & 0x80 ? in.next() + 1 : shape % 24;
    steps_and_adam(in, I, H, O, in.next());
    return 0;
}
