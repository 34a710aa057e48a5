// A GRU cell with a linear output layer, over one flat parameter vector.
//
// Dimensions: I inputs, H hidden units, O outputs, passed on every call.
// The parameter vector holds eleven blocks back to back, matrices row-major
// (row i = hidden unit i, or output o for W_y); S = H*(I + H + 1):
//
//   block  shape   offset          block  shape   offset
//   Wx_z   H x I   0               Wx_h   H x I   2S
//   Wh_z   H x H   H*I             Wh_h   H x H   2S + H*I
//   b_z    H       H*I + H*H       b_h    H       2S + H*I + H*H
//   Wx_r   H x I   S               W_y    O x H   3S
//   Wh_r   H x H   S + H*I         b_y    O       3S + O*H
//   b_r    H       S + H*I + H*H
//
// A gradient vector has the same size and layout. All arithmetic is single
// precision; sums run from zero in ascending index order with fused multiply-adds,
// so every result is defined to the last bit.
#pragma once

#include <stdint.h>

// Number of floats in a parameter (or gradient) vector: 3*(I*H + H*H + H) + H*O + O.
constexpr int gru_param_size(int I, int H, int O) {
    return 3 * (I * H + H * H + H) + H * O + O;
}

// The forward and backward steps keep fixed static scratch of this many floats
// per vector, so H may not exceed it; a call with a larger H panics.
inline constexpr int GRU_MAX_HIDDEN = 256;

// Fills all gru_param_size(I, H, O) floats of p with values drawn uniformly from
// [-sqrt(1/I), +sqrt(1/I)], one draw per element in index order, then clears b_y.
// I >= 1.
void gru_xavier_init(float *p, int I, int H, int O);

// The module's random generator: the 64-bit linear congruential generator of the
// target's C library (s = s*6364136223846793005 + 1 mod 2^64, result bits 32..62),
// carried here so that every target starts from the same weights. Its state is
// 1 at start-up; gru_rand_reset puts it back there.
int gru_rand(void);
void gru_rand_reset(void);

// One time step. Reads x (I floats); replaces the hidden state h (H floats) by
// the new state; writes the output y (O floats) and the step's update gate z,
// reset gate r and candidate state ht (H floats each) for the backward step.
//   z  = sigm(Wx_z x + Wh_z h + b_z)
//   r  = sigm(Wx_r x + Wh_r h + b_r)
//   ht = tanh(Wx_h x + Wh_h (r . h) + b_h)
//   h' = z . h + (1 - z) . ht
//   y  = W_y h' + b_y
// x, h, y, z, r and ht must not overlap. Not reentrant (static scratch).
void gru_forward(const float *p, int I, int H, int O, const float *x, float *h, float *y,
                 float *z, float *r, float *ht);

// Back-propagation through one time step whose forward step has run. Given the
// step's input x, the state that entered it (h_prev), its cached z, r, ht, the
// loss gradient at its output (dly, O floats) and at its new state (dh_next,
// H floats), adds the step's contribution to every block of the gradient vector
// g (never clears it) and writes the gradient at h_prev into dh_prev.
// dh_prev may be the same array as dh_next; no other arguments may overlap.
// Not reentrant (static scratch).
void gru_backward(const float *p, int I, int H, int O, const float *x, const float *h_prev,
                  const float *z, const float *r, const float *ht, const float *dly,
                  const float *dh_next, float *g, float *dh_prev);
