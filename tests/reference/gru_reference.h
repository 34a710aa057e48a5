// The GRU cell in double precision, written from its equations and the
// parameter layout alone (nothing from the library): the reference that the
// host tests and the emulated board's checks hold the library's steps to.
// Plain C++ without allocation or containers, so the board's test firmware
// compiles it as well.
#pragma once

#include <math.h>

// Where each of the eleven blocks starts in a parameter vector of shape
// (I, H, O), and the vector's length. One gate (or the candidate) owns H x I
// input weights, H x H recurrent weights and H biases, S = H (I + H + 1) floats;
// the output layer's O x H weights and O biases follow the three groups.
struct GruReferenceLayout {
    int Wx_z, Wh_z, b_z, Wx_r, Wh_r, b_r, Wx_h, Wh_h, b_h, W_y, b_y, size;
};

inline GruReferenceLayout gru_reference_layout(int I, int H, int O) {
    const int S = H * (I + H + 1);
    const int rec = H * I, bias = H * I + H * H;
    return {0,     rec,         bias,           S,     S + rec,          S + bias,
            2 * S, 2 * S + rec, 2 * S + bias,   3 * S, 3 * S + O * H,    3 * S + O * H + O};
}

// One time step from the state h_prev (H values) and the input x (I values):
//   z  = sigm(Wx_z x + Wh_z h_prev + b_z)
//   r  = sigm(Wx_r x + Wh_r h_prev + b_r)
//   ht = tanh(Wx_h x + Wh_h (r . h_prev) + b_h)
//   h  = z . h_prev + (1 - z) . ht
//   y  = W_y h + b_y
// writes z, r, ht and h (H values each) and y (O values). h may be h_prev.
inline void gru_reference_step(const double *p, int I, int H, int O, const double *x,
                               const double *h_prev, double *z, double *r, double *ht, double *h,
                               double *y) {
    const GruReferenceLayout at = gru_reference_layout(I, H, O);
    for (int i = 0; i < H; ++i) {
        double az = p[at.b_z + i], ar = p[at.b_r + i];
        for (int j = 0; j < I; ++j) {
            az += p[at.Wx_z + i * I + j] * x[j];
            ar += p[at.Wx_r + i * I + j] * x[j];
        }
        for (int j = 0; j < H; ++j) {
            az += p[at.Wh_z + i * H + j] * h_prev[j];
            ar += p[at.Wh_r + i * H + j] * h_prev[j];
        }
        z[i] = 1.0 / (1.0 + exp(-az));
        r[i] = 1.0 / (1.0 + exp(-ar));
    }
    for (int i = 0; i < H; ++i) {
        double a = p[at.b_h + i];
        for (int j = 0; j < I; ++j) a += p[at.Wx_h + i * I + j] * x[j];
        for (int j = 0; j < H; ++j) a += p[at.Wh_h + i * H + j] * (r[j] * h_prev[j]);
        ht[i] = tanh(a);
    }
    // Every read of h_prev for the candidate is done: h may overwrite it now.
    for (int i = 0; i < H; ++i) h[i] = z[i] * h_prev[i] + (1.0 - z[i]) * ht[i];
    for (int o = 0; o < O; ++o) {
        double a = p[at.b_y + o];
        for (int j = 0; j < H; ++j) a += p[at.W_y + o * H + j] * h[j];
        y[o] = a;
    }
}
