#include "gru_nn.h"

#include <stddef.h>

#include "exact_float.h"
#include "float_math.h"

// The firmware's panic (the chip's SDK has one): prints and stops for good.
extern "C" [[noreturn]] void panic(const char *fmt, ...);

// The shapes that get a path compiled for their sizes: a header of the
// firmware's that defines GRU_FAST_SHAPES(SHAPE) as a list SHAPE(I, H, O) ...
#ifdef GRU_SHAPES_HEADER
#include GRU_SHAPES_HEADER
#endif
#ifndef GRU_FAST_SHAPES
#define GRU_FAST_SHAPES(SHAPE)
#endif

namespace {

// ---------------------------------------------------------------------------
// Layout

// Start of each of the eleven blocks of the parameter vector p.
inline void off(const float *p, int I, int H, int O, const float **Wx_z, const float **Wh_z,
                const float **b_z, const float **Wx_r, const float **Wh_r, const float **b_r,
                const float **Wx_h, const float **Wh_h, const float **b_h, const float **W_y,
                const float **b_y) {
    // Each gate (and the candidate) owns H x I input weights, H x H recurrent
    // weights and H biases; the output layer follows the three groups.
    const int in_weights = 0, rec_weights = H * I, biases = H * I + H * H;
    const int z_group = 0, r_group = H * (I + H + 1), h_group = 2 * r_group, y_group = 3 * r_group;
    const int y_bias = y_group + O * H;
    *Wx_z = p + z_group + in_weights;
    *Wh_z = p + z_group + rec_weights;
    *b_z = p + z_group + biases;
    *Wx_r = p + r_group + in_weights;
    *Wh_r = p + r_group + rec_weights;
    *b_r = p + r_group + biases;
    *Wx_h = p + h_group + in_weights;
    *Wh_h = p + h_group + rec_weights;
    *b_h = p + h_group + biases;
    *W_y = p + y_group;
    *b_y = p + y_bias;
}

// ---------------------------------------------------------------------------
// Kernels

// 1 / (1 + e^-x)
inline float sigm(float x) {
    const float e = ai_expf(-x);
    const float t = e + 1.0f;
    return 1.0f / t;
}

// sigm'(a) from y = sigm(a): y (1 - y)
inline float dsigm_y(float y) { return y * (1.0f - y); }

// tanh'(a) from y = tanh(a): 1 - y^2, one rounding
inline float dtanh_y(float y) { return fmadd(-y, y, 1.0f); }

// o = W v, W is R x C row-major; o is overwritten.
inline void matvec(const float *__restrict W, int R, int C, const float *__restrict v,
                   float *__restrict o) {
    for (int r = 0; r < R; ++r) {
        float s = 0.0f;
        for (int c = 0; c < C; ++c) s = fmadd(W[r * C + c], v[c], s);
        o[r] = s;
    }
}

// G += k a b^T, G is A x B row-major. k scales a[i] first (every caller passes 1,
// which leaves a[i] as it is).
inline void outer_add(float *__restrict G, const float *__restrict a, int A,
                      const float *__restrict b, int B, float k) {
    for (int i = 0; i < A; ++i) {
        const float ka = k * a[i];
        // Written out for rows of up to 16: b stays in registers across the rows.
#pragma GCC unroll 16
        for (int j = 0; j < B; ++j) G[i * B + j] = fmadd(ka, b[j], G[i * B + j]);
    }
}

// d += s
inline void add(float *__restrict d, const float *__restrict s, int n) {
    for (int i = 0; i < n; ++i) d[i] = d[i] + s[i];
}

// d += b, for a bias block
inline void addb(float *__restrict d, const float *__restrict b, int n) {
    for (int i = 0; i < n; ++i) d[i] = d[i] + b[i];
}

// d = a . b, element-wise
inline void had(float *__restrict d, const float *__restrict a, const float *__restrict b,
                int n) {
    for (int i = 0; i < n; ++i) d[i] = a[i] * b[i];
}

// h' = z h + (1 - z) ht, as the forward step forms it
inline float new_state(float z, float h_prev, float ht) {
    return fmadd(1.0f - z, ht, z * h_prev);
}

// Gradient block at the same distance from g as the parameter block from p.
inline float *grad_block(float *g, const float *p, const float *block) { return g + (block - p); }

// ---------------------------------------------------------------------------
// Dimensions

// The steps take their dimensions as a template parameter (cppcheck does not
// follow the members' use through it). Known only at run time...
struct Dims {
    static constexpr bool fixed = false;         // cppcheck-suppress unusedStructMember
    static constexpr bool in_registers = false;  // cppcheck-suppress unusedStructMember
    int I, H, O;  // cppcheck-suppress unusedStructMember
};

// ...or at compile time, for the shapes the firmware names: the same code, with
// every loop bound a constant, so the compiler unrolls the loops and keeps
// small vectors in registers. The order of every operation, and so every
// result bit, is the same.
template <int I_, int H_, int O_>
struct FixedDims {
    static_assert(gru_shape_fits(I_, H_, O_), "a named shape has a negative size or too many parameters");
    static_assert(H_ <= GRU_MAX_HIDDEN, "a named shape's hidden size exceeds GRU_MAX_HIDDEN");
    static constexpr bool fixed = true;  // cppcheck-suppress unusedStructMember
    static constexpr int I = I_, H = H_, O = O_;  // cppcheck-suppress unusedStructMember
    // Vectors this short are copied to locals the compiler keeps in registers.
    static constexpr bool in_registers = H_ <= 32;  // cppcheck-suppress unusedStructMember
};

// Runs f on a vector of H floats: with few fixed dimensions a local copy that
// the compiler keeps in registers, otherwise the vector itself.
template <typename D, typename F>
inline void in_registers(D d, const float *v, F f) {
    if constexpr (D::fixed && D::in_registers) {
        float copy[D::H];
        for (int c = 0; c < d.H; ++c) copy[c] = v[c];
        f(copy);
    } else {
        f(v);
    }
}

// Runs f on H floats of working storage: with few fixed dimensions a local
// array held in registers, otherwise the given static scratch.
template <typename D, typename F>
inline void with_work(D /*d*/, float *scratch, F f) {
    if constexpr (D::fixed && D::in_registers) {
        float work[D::H];
        f(work);
    } else {
        f(scratch);
    }
}

// Sizes the steps cannot run are stopped before any access.
void check_step_shape(const char *step, int I, int H, int O) {
    if (!gru_shape_fits(I, H, O)) gru_bad_shape(step, I, H, O);
    if (H > GRU_MAX_HIDDEN)
        panic("%s: hidden size H=%d exceeds the scratch limit of %d", step, H, GRU_MAX_HIDDEN);
}

void check_init_shape(const char *init, int I, int H, int O) {
    if (I < 1) panic("%s: input size I=%d is below 1 (the weights' scale is sqrt(1/I))", init, I);
    if (!gru_shape_fits(I, H, O)) gru_bad_shape(init, I, H, O);
}

// ---------------------------------------------------------------------------
// State

uint64_t rand_state = 1;

// Forward scratch: the recurrent products, then the gated state r . h; q holds
// the candidate's recurrent product apart from it.
float fwd_tmp[GRU_MAX_HIDDEN];
float fwd_q[GRU_MAX_HIDDEN];

// Backward scratch: gradients at the new state, at the gates' and candidate's
// pre-activations, and the gated state (also the recomputed new state). The
// inference step of a shape not named borrows dz, dr and dht for its gates
// and candidate: both steps write their scratch before they read it.
float dh[GRU_MAX_HIDDEN];
float dz[GRU_MAX_HIDDEN];
float dr[GRU_MAX_HIDDEN];
float dht[GRU_MAX_HIDDEN];
float bwd_tmp[GRU_MAX_HIDDEN];

}  // namespace

// ---------------------------------------------------------------------------
// Shapes

void gru_bad_shape(const char *function, int I, int H, int O) {
    if (I < 0) panic("%s: input size I=%d is negative", function, I);
    if (H < 0) panic("%s: hidden size H=%d is negative", function, H);
    if (O < 0) panic("%s: output size O=%d is negative", function, O);
    panic("%s: shape I=%d H=%d O=%d has more parameters than an int counts", function, I, H, O);
}

// ---------------------------------------------------------------------------
// Initialisation

int gru_rand(void) {
    rand_state = rand_state * 6364136223846793005ULL + 1;
    return static_cast<int>((rand_state >> 32) & 0x7FFFFFFF);
}

void gru_rand_reset(void) { rand_state = 1; }

void gru_rand_seed(uint64_t seed) { rand_state = seed; }

namespace {

// n values uniform in [-sd, +sd], one draw each, in index order.
void draw_uniform(float *v, int n, float sd) {
    for (int i = 0; i < n; ++i) {
        const float u = static_cast<float>(gru_rand()) * 0x1p-31f;  // [0, 1]
        v[i] = (u - 0.5f) * (2.0f * sd);
    }
}

// sqrt(1/n), the half-width for a fan-in of n
float fan_in_scale(int n) { return sqrtf(1.0f / static_cast<float>(n)); }

void clear_output_bias(float *p, int I, int H, int O) {
    const float *dummy, *b_y;
    off(p, I, H, O, &dummy, &dummy, &dummy, &dummy, &dummy, &dummy, &dummy, &dummy, &dummy,
        &dummy, &b_y);
    float *by = p + (b_y - p);
    for (int o = 0; o < O; ++o) by[o] = 0.0f;
}

}  // namespace

void gru_xavier_init(float *p, int I, int H, int O) {
    check_init_shape("gru_xavier_init", I, H, O);
    draw_uniform(p, gru_param_size(I, H, O), fan_in_scale(I));
    clear_output_bias(p, I, H, O);
}

void gru_fanin_init(float *p, int I, int H, int O) {
    check_init_shape("gru_fanin_init", I, H, O);
    const float input = fan_in_scale(I), hidden = fan_in_scale(H), gate = fan_in_scale(I + H);
    const int in_weights = H * I, rec_weights = H * H, output_layer = O * H + O;
    float *block = p;
    for (int group = 0; group < 3; ++group) {  // z, r, ht: input and recurrent weights, biases
        draw_uniform(block, in_weights, input);
        block += in_weights;
        draw_uniform(block, rec_weights, hidden);
        block += rec_weights;
        draw_uniform(block, H, gate);
        block += H;
    }
    draw_uniform(block, output_layer, hidden);  // W_y, and b_y whose draws are cleared
    clear_output_bias(p, I, H, O);
}

// ---------------------------------------------------------------------------
// Forward step

namespace {

template <typename D>
inline void forward_step(const float *p, D d, const float *__restrict x, float *__restrict h,
                         float *__restrict y, float *__restrict z, float *__restrict r,
                         float *__restrict ht, float *__restrict tmp, float *__restrict q) {
    const int I = d.I, H = d.H, O = d.O;
    const float *Wx_z, *Wh_z, *b_z, *Wx_r, *Wh_r, *b_r, *Wx_h, *Wh_h, *b_h, *W_y, *b_y;
    off(p, I, H, O, &Wx_z, &Wh_z, &b_z, &Wx_r, &Wh_r, &b_r, &Wx_h, &Wh_h, &b_h, &W_y, &b_y);

    if (H > 0) {
        // z = sigm(Wx_z x + Wh_z h + b_z), r = sigm(Wx_r x + Wh_r h + b_r): both
        // gates row by row, reading h once for the two. Each pre-activation is
        // (input product + recurrent product) + bias, each product summed from 0
        // in ascending column order, as matvec, add and addb would form it.
        auto gates = [&](const float *__restrict hv) {
            for (int i = 0; i < H; ++i) {
                float xz = 0.0f, xr = 0.0f, hz = 0.0f, hr = 0.0f;
                for (int j = 0; j < I; ++j) {
                    xz = fmadd(Wx_z[i * I + j], x[j], xz);
                    xr = fmadd(Wx_r[i * I + j], x[j], xr);
                }
                // Written out for up to 16 units: with hv in registers.
#pragma GCC unroll 16
                for (int c = 0; c < H; ++c) {
                    hz = fmadd(Wh_z[i * H + c], hv[c], hz);
                    hr = fmadd(Wh_r[i * H + c], hv[c], hr);
                }
                z[i] = (xz + hz) + b_z[i];
                r[i] = (xr + hr) + b_r[i];
            }
        };
        in_registers(d, h, gates);
        for (int i = 0; i < H; ++i) z[i] = sigm(z[i]);
        for (int i = 0; i < H; ++i) r[i] = sigm(r[i]);

        // ht = tanh(Wx_h x + Wh_h (r . h) + b_h)
        had(tmp, r, h, H);
        matvec(Wx_h, H, I, x, ht);
        matvec(Wh_h, H, H, tmp, q);
        add(ht, q, H);
        addb(ht, b_h, H);
        for (int i = 0; i < H; ++i) ht[i] = ai_tanhf(ht[i]);

        for (int i = 0; i < H; ++i) h[i] = new_state(z[i], h[i], ht[i]);
    }

    // y = W_y h + b_y, from the new state
    if (O > 0) {
        matvec(W_y, O, H, h, y);
        addb(y, b_y, O);
    }
}

// A named shape keeps its products in the step's own locals (registers), so
// that its inference may run on one core while another trains...
template <typename D>
inline void named_forward(const float *p, D d, const float *x, float *h, float *y, float *z, float *r, float *ht) {
    float tmp[D::H], q[D::H];
    forward_step(p, d, x, h, y, z, r, ht, tmp, q);
}

// ... and its inference its gates and candidate too, which nobody reads afterwards.
template <typename D>
inline void named_infer(const float *p, D d, const float *x, float *h, float *y) {
    float z[D::H], r[D::H], ht[D::H];
    named_forward(p, d, x, h, y, z, r, ht);
}

}  // namespace

// A named shape runs its own compiled path; any other is checked, then runs
// the path with run-time sizes. Both give the same bits.
#define FIXED_FORWARD(I_, H_, O_)                                            \
    if (I == (I_) && H == (H_) && O == (O_))                                 \
        return named_forward(p, FixedDims<(I_), (H_), (O_)>{}, x, h, y, z, r, ht);

#define FIXED_INFER(I_, H_, O_)                                               \
    if (I == (I_) && H == (H_) && O == (O_))                                 \
        return named_infer(p, FixedDims<(I_), (H_), (O_)>{}, x, h, y);

void gru_forward(const float *p, int I, int H, int O, const float *x, float *h, float *y,
                 float *z, float *r, float *ht) {
    GRU_FAST_SHAPES(FIXED_FORWARD)
    check_step_shape("gru_forward", I, H, O);
    forward_step(p, Dims{I, H, O}, x, h, y, z, r, ht, fwd_tmp, fwd_q);
}

void gru_infer(const float *p, int I, int H, int O, const float *x, float *h, float *y) {
    GRU_FAST_SHAPES(FIXED_INFER)
    check_step_shape("gru_infer", I, H, O);
    // The gates and the candidate go to scratch that nobody reads afterwards.
    forward_step(p, Dims{I, H, O}, x, h, y, dz, dr, dht, fwd_tmp, fwd_q);
}

#undef FIXED_FORWARD
#undef FIXED_INFER

// ---------------------------------------------------------------------------
// Backward step

namespace {

// dh_prev may be dh_next: dh_next is read only in step 1, dh_prev written from
// step 9 on, so neither pointer is restrict.
template <typename D>
inline void backward_step(const float *__restrict p, D d, const float *__restrict x,
                          const float *__restrict h_prev, const float *__restrict z,
                          const float *__restrict r, const float *__restrict ht,
                          const float *__restrict dly, const float *dh_next, float *__restrict g,
                          float *dh_prev) {
    const int I = d.I, H = d.H, O = d.O;
    const float *Wxz, *Whz, *bz, *Wxr, *Whr, *br, *Wxh, *Whh, *bh, *Wy, *by;
    off(p, I, H, O, &Wxz, &Whz, &bz, &Wxr, &Whr, &br, &Wxh, &Whh, &bh, &Wy, &by);
    float *gWxz = grad_block(g, p, Wxz), *gWhz = grad_block(g, p, Whz), *gbz = grad_block(g, p, bz);
    float *gWxr = grad_block(g, p, Wxr), *gWhr = grad_block(g, p, Whr), *gbr = grad_block(g, p, br);
    float *gWxh = grad_block(g, p, Wxh), *gWhh = grad_block(g, p, Whh), *gbh = grad_block(g, p, bh);
    float *gWy = grad_block(g, p, Wy), *gby = grad_block(g, p, by);
    float *tmp = bwd_tmp;

    if (H <= 0) {
        add(gby, dly, O);
        return;
    }

    // 1. dh = dh_next + Wy^T dly (the only read of dh_next)
    for (int i = 0; i < H; ++i) {
        float s = 0.0f;
        for (int o = 0; o < O; ++o) s = fmadd(Wy[o * H + i], dly[o], s);
        dh[i] = dh_next[i] + s;
    }

    // 2. output layer: gWy += dly h_t^T, gby += dly, with h_t recomputed
    for (int j = 0; j < H; ++j) tmp[j] = new_state(z[j], h_prev[j], ht[j]);
    outer_add(gWy, dly, O, tmp, H, 1.0f);
    add(gby, dly, O);

    // 3. through h_t = z h_prev + (1 - z) ht into the pre-activations of z and ht
    for (int i = 0; i < H; ++i) {
        dz[i] = dh[i] * (h_prev[i] - ht[i]) * dsigm_y(z[i]);
        dht[i] = dh[i] * (1.0f - z[i]) * dtanh_y(ht[i]);
    }

    // 4. reset gate: dr = (Whh^T dht) . h_prev . sigm'(r). The column sums run
    // over the rows of Whh in order, all columns at once: each column's sum
    // still starts at 0 and adds its terms in ascending j.
    with_work(d, dr, [&](float *sum) {  // may be dr itself
        for (int i = 0; i < H; ++i) sum[i] = 0.0f;
        for (int j = 0; j < H; ++j) {
            const float dhtj = dht[j];
            const int row = j * H;
            const float *Whh_j = Whh + row;
            for (int i = 0; i < H; ++i) sum[i] = fmadd(Whh_j[i], dhtj, sum[i]);
        }
        for (int i = 0; i < H; ++i) dr[i] = sum[i] * h_prev[i] * dsigm_y(r[i]);
    });

    // 5. update-gate and 6. reset-gate parameters
    outer_add(gWxz, dz, H, x, I, 1.0f);
    outer_add(gWxr, dr, H, x, I, 1.0f);
    in_registers(d, h_prev, [&](const float *__restrict hp) {
        outer_add(gWhz, dz, H, hp, H, 1.0f);
        outer_add(gWhr, dr, H, hp, H, 1.0f);
    });
    add(gbz, dz, H);
    add(gbr, dr, H);

    // 7. the gated state the candidate read: r . h_prev
    had(tmp, r, h_prev, H);

    // 8. candidate parameters
    outer_add(gWxh, dht, H, x, I, 1.0f);
    in_registers(d, tmp, [&](const float *__restrict gated) { outer_add(gWhh, dht, H, gated, H, 1.0f); });
    add(gbh, dht, H);

    // 9. direct path through the convex combination, and
    // 10. recurrent paths through z, r and ht: the sum over j of each column's
    // three-term contributions, formed row by row of the weights as in step 4,
    // then added to the direct path.
    auto recurrent_paths = [&](float *__restrict sum) {
        for (int i = 0; i < H; ++i) sum[i] = 0.0f;
        for (int j = 0; j < H; ++j) {
            const float dzj = dz[j], drj = dr[j], dhtj = dht[j];
            const int row = j * H;
            const float *Whz_j = Whz + row, *Whr_j = Whr + row, *Whh_j = Whh + row;
            for (int i = 0; i < H; ++i) {
                const float c = (Whz_j[i] * dzj + Whr_j[i] * drj) + r[i] * Whh_j[i] * dhtj;
                sum[i] = sum[i] + c;
            }
        }
        for (int i = 0; i < H; ++i) dh_prev[i] = z[i] * dh[i] + sum[i];
    };
    with_work(d, tmp, recurrent_paths);  // tmp is free again after step 8
}

}  // namespace

#define FIXED_BACKWARD(I_, H_, O_)                                                          \
    if (I == (I_) && H == (H_) && O == (O_))                                                \
        return backward_step(p, FixedDims<(I_), (H_), (O_)>{}, x, h_prev, z, r, ht, dly, dh_next, \
                             g, dh_prev);

void gru_backward(const float *p, int I, int H, int O, const float *x, const float *h_prev,
                  const float *z, const float *r, const float *ht, const float *dly,
                  const float *dh_next, float *g, float *dh_prev) {
    GRU_FAST_SHAPES(FIXED_BACKWARD)
    check_step_shape("gru_backward", I, H, O);
    backward_step(p, Dims{I, H, O}, x, h_prev, z, r, ht, dly, dh_next, g, dh_prev);
}

#undef FIXED_BACKWARD

// ---------------------------------------------------------------------------
// Sequences

namespace {

// Row t of a sequence's array of rows of n floats.
template <typename T>
T *row(T *base, int t, int n) { return base + static_cast<ptrdiff_t>(t) * n; }

}  // namespace

void gru_sequence_forward(const float *p, int I, int H, int O, int T, const float *x,
                          const GruSequence *seq) {
    for (int t = 0; t < T; ++t) {
        float *h = row(seq->h, t + 1, H);
        const float *h_before = row(seq->h, t, H);
        for (int i = 0; i < H; ++i) h[i] = h_before[i];  // the step updates the state in place
        gru_forward(p, I, H, O, row(x, t, I), h, row(seq->y, t, O), row(seq->z, t, H), row(seq->r, t, H),
                    row(seq->ht, t, H));
    }
}

void gru_sequence_backward(const float *p, int I, int H, int O, int T, const float *x,
                           const GruSequence *seq, const float *dy, float *g, float *dh) {
    for (int t = T - 1; t >= 0; --t)
        gru_backward(p, I, H, O, row(x, t, I), row(seq->h, t, H), row(seq->z, t, H), row(seq->r, t, H),
                     row(seq->ht, t, H), row(dy, t, O), dh, g, dh);
}

float gru_train_sequence(const float *p, int I, int H, int O, int T, const float *x,
                         const GruSequence *seq, GruLoss loss, void *context, float *dy, float *g,
                         float *dh) {
    gru_sequence_forward(p, I, H, O, T, x, seq);
    float total = 0.0f;
    for (int t = 0; t < T; ++t) total = loss(context, t, row(seq->y, t, O), row(dy, t, O), total);
    for (int i = 0; i < H; ++i) dh[i] = 0.0f;
    gru_sequence_backward(p, I, H, O, T, x, seq, dy, g, dh);
    return total;
}
