/* A GRU cell with a linear output layer, over one flat parameter vector.
 * For C and C++ alike.
 *
 * Dimensions: I inputs, H hidden units, O outputs, passed on every call.
 * The parameter vector holds eleven blocks back to back, matrices row-major
 * (row i = hidden unit i, or output o for W_y); S = H*(I + H + 1):
 *
 *   block  shape   offset          block  shape   offset
 *   Wx_z   H x I   0               Wx_h   H x I   2S
 *   Wh_z   H x H   H*I             Wh_h   H x H   2S + H*I
 *   b_z    H       H*I + H*H       b_h    H       2S + H*I + H*H
 *   Wx_r   H x I   S               W_y    O x H   3S
 *   Wh_r   H x H   S + H*I         b_y    O       3S + O*H
 *   b_r    H       S + H*I + H*H
 *
 * A gradient vector has the same size and layout. All arithmetic is single
 * precision; sums run from zero in ascending index order with fused multiply-adds,
 * so every result is defined to the last bit.
 *
 * Bad sizes stop the firmware through its panic(fmt, ...), with a text that
 * names the function and the value, before any array is read or written: a
 * negative I, H or O, a shape whose parameter count does not fit an int, an H
 * above GRU_MAX_HIDDEN, and I < 1 for the initialisers. Data is never checked:
 * NaN and infinities in parameters, inputs or gradients flow through every
 * step as IEEE arithmetic makes them.
 */
#ifndef LARKSPUR_AI_GRU_NN_H
#define LARKSPUR_AI_GRU_NN_H

#include <stdint.h>

/* The forward and backward steps keep fixed static scratch of this many floats
 * per vector (7 vectors, 28 bytes per unit: 7 KiB at 256), so H may not
 * exceed it. Set it for the whole build, e.g. -DGRU_MAX_HIDDEN=32. */
#ifndef GRU_MAX_HIDDEN
#define GRU_MAX_HIDDEN 256
#endif

/* Number of floats in a parameter (or gradient) vector, as a constant
 * expression for array sizes: 3*(I*H + H*H + H) + H*O + O. Unchecked; the
 * function gru_param_size below checks the shape. */
#define GRU_PARAM_SIZE(I, H, O) (3 * ((I) * (H) + (H) * (H) + (H)) + (H) * (O) + (O))

#ifdef __cplusplus
extern "C" {
#endif

/* Stops the firmware with a text naming the function and the bad shape. */
void gru_bad_shape(const char *function, int I, int H, int O)
#if defined(__GNUC__)
    __attribute__((noreturn))
#endif
    ;

#ifdef __cplusplus
}
#define GRU_SHAPE_FN constexpr inline
#else
#define GRU_SHAPE_FN static inline
#endif

/* True when no size is negative and the parameter count fits an int. */
GRU_SHAPE_FN int gru_shape_fits(int I, int H, int O) {
    return I >= 0 && H >= 0 && O >= 0 &&
           (uint64_t)I * (uint64_t)H + (uint64_t)H * (uint64_t)H + (uint64_t)H <= 0x7FFFFFFF / 3 &&
           3 * ((uint64_t)I * (uint64_t)H + (uint64_t)H * (uint64_t)H + (uint64_t)H) +
                   (uint64_t)H * (uint64_t)O + (uint64_t)O <=
               0x7FFFFFFF;
}

/* Number of floats in a parameter (or gradient) vector. Panics for a shape that
 * gru_shape_fits rejects (in a C++ constant expression: does not compile). */
GRU_SHAPE_FN int gru_param_size(int I, int H, int O) {
    return gru_shape_fits(I, H, O) ? GRU_PARAM_SIZE(I, H, O)
                                   : (gru_bad_shape("gru_param_size", I, H, O), 0);
}

#undef GRU_SHAPE_FN

#ifdef __cplusplus
extern "C" {
#endif

/* Fills all gru_param_size(I, H, O) floats of p with values drawn uniformly from
 * [-sqrt(1/I), +sqrt(1/I)], one draw of gru_rand per element in index order, then
 * clears b_y. I >= 1. */
void gru_xavier_init(float *p, int I, int H, int O);

/* The same draws, each block scaled by its own fan-in: input weights by
 * sqrt(1/I), recurrent weights by sqrt(1/H), gate biases by sqrt(1/(I + H)),
 * output weights by sqrt(1/H); then clears b_y. Keeps larger networks' first
 * outputs small, where gru_xavier_init's sqrt(1/I) saturates them. I >= 1. */
void gru_fanin_init(float *p, int I, int H, int O);

/* The initialisers' random generator: the 64-bit linear congruential generator
 * of newlib's rand (s = s*6364136223846793005 + 1 mod 2^64, result bits 32..62),
 * carried here so that every target starts from the same weights. Its state is
 * 1 at start-up; gru_rand_reset puts it back there, gru_rand_seed sets it. */
int gru_rand(void);
void gru_rand_reset(void);
void gru_rand_seed(uint64_t seed);

/* One time step. Reads x (I floats); replaces the hidden state h (H floats) by
 * the new state; writes the output y (O floats) and the step's update gate z,
 * reset gate r and candidate state ht (H floats each) for the backward step.
 *   z  = sigm(Wx_z x + Wh_z h + b_z)
 *   r  = sigm(Wx_r x + Wh_r h + b_r)
 *   ht = tanh(Wx_h x + Wh_h (r . h) + b_h)
 *   h' = z . h + (1 - z) . ht
 *   y  = W_y h' + b_y
 * x, h, y, z, r and ht must not overlap. Not reentrant (static scratch). */
void gru_forward(const float *p, int I, int H, int O, const float *x, float *h, float *y,
                 float *z, float *r, float *ht);

/* The forward step for inference: the same new state h and output y, bit for
 * bit, without keeping z, r and ht. x, h and y must not overlap. Not reentrant;
 * but for the shapes the build names (LARKSPUR_AI_SHAPES_HEADER) it keeps its
 * work in its own locals: one core may infer while another runs the training
 * steps (gru_forward, gru_backward and the sequences). */
void gru_infer(const float *p, int I, int H, int O, const float *x, float *h, float *y);

/* Back-propagation through one time step whose forward step has run. Given the
 * step's input x, the state that entered it (h_prev), its cached z, r, ht, the
 * loss gradient at its output (dly, O floats) and at its new state (dh_next,
 * H floats), adds the step's contribution to every block of the gradient vector
 * g (never clears it) and writes the gradient at h_prev into dh_prev.
 * dh_prev may be the same array as dh_next; no other arguments may overlap.
 * Not reentrant (static scratch). */
void gru_backward(const float *p, int I, int H, int O, const float *x, const float *h_prev,
                  const float *z, const float *r, const float *ht, const float *dly,
                  const float *dh_next, float *g, float *dh_prev);

/* ---- Sequences ------------------------------------------------------------
 *
 * T steps in a row, each from the state the one before left, as training
 * through time needs them. What the forward pass keeps for the backward pass
 * lives in the caller's arrays, GRU_SEQUENCE_FLOATS(T, H, O) floats in all:
 *   h   (T + 1) x H  the state entering each step; h[0] is the starting state
 *                    (the caller's: zeros for a fresh start), row T the last
 *                    step's new state
 *   z, r, ht  T x H  each step's update gate, reset gate and candidate
 *   y   T x O        each step's output
 * x holds the T inputs (T x I), dy the loss gradient at each output (T x O),
 * all row by row. */
#define GRU_SEQUENCE_FLOATS(T, H, O) (((T) + 1) * (H) + 3 * (T) * (H) + (T) * (O))

typedef struct GruSequence {
    float *h, *z, *r, *ht, *y;
} GruSequence;

/* Runs the T steps: for each t, copies h[t] into h[t + 1] and runs gru_forward
 * on it. Not reentrant. */
void gru_sequence_forward(const float *p, int I, int H, int O, int T, const float *x,
                          const GruSequence *seq);

/* Back-propagation through the T steps of a forward pass, from the last to
 * the first: adds every step's contribution to g (never clears it). dh
 * (H floats) holds the loss gradient at the last state on entry (zeros when
 * the loss is only in the outputs) and the one at the starting state on return.
 * Not reentrant. */
void gru_sequence_backward(const float *p, int I, int H, int O, int T, const float *x,
                           const GruSequence *seq, const float *dy, float *g, float *dh);

/* The loss at step t's output y (O floats): writes its gradient with respect
 * to y into dy (O floats) and returns the loss of the steps before, total,
 * with this step's added (the caller decides how: e.g. fmaf(e * e, 0.5f, total)). */
typedef float (*GruLoss)(void *context, int t, const float *y, float *dy, float total);

/* One pass of training through time: the forward pass, the loss of every
 * step in order (from 0, step 0 first), and the backward pass from a zero dh;
 * returns the loss. g gets the gradient added, dh (H floats) ends as the
 * gradient at the starting state. Not reentrant. */
float gru_train_sequence(const float *p, int I, int H, int O, int T, const float *x,
                         const GruSequence *seq, GruLoss loss, void *context, float *dy, float *g,
                         float *dh);

#ifdef __cplusplus
}
#endif

#endif /* LARKSPUR_AI_GRU_NN_H */
