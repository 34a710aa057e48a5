#include "cross.h"

#include <math.h>

namespace {

// Index of G_ij, i >= j, in the lower triangle stored row by row.
constexpr int at(int i, int j) { return i * (i + 1) / 2 + j; }

}  // namespace

void cross_learn(CrossRegression *cross, const float z[CROSS_TERMS], float y) {
    cross->rows += 1;
    const float rows = static_cast<float>(cross->rows);
    const float weight = rows < LINEAR_MEMORY ? 1.0f / rows : 1.0f / LINEAR_MEMORY;
    for (int i = 0; i < CROSS_TERMS; ++i) {
        for (int j = 0; j <= i; ++j) {
            float &g = cross->gram[at(i, j)];
            g = g + weight * (z[i] * z[j] - g);
        }
        cross->moment[i] = cross->moment[i] + weight * (z[i] * y - cross->moment[i]);
    }
}

bool cross_coefficients(const CrossRegression *cross, float c[CROSS_TERMS]) {
    // G + ridge I = L L^T, entry by entry, each sum taken in ascending order.
    float L[CROSS_GRAM];
    for (int i = 0; i < CROSS_TERMS; ++i) {
        for (int j = 0; j <= i; ++j) {
            float sum = cross->gram[at(i, j)] + (i == j ? LINEAR_RIDGE : 0.0f);
            for (int k = 0; k < j; ++k) sum = sum - L[at(i, k)] * L[at(j, k)];
            if (i > j) {
                L[at(i, j)] = sum / L[at(j, j)];
            } else {
                if (!(sum > 0.0f) || !isfinite(sum)) return false;
                L[at(i, i)] = sqrtf(sum);
            }
        }
    }
    // L w = b, then L^T c = w.
    float w[CROSS_TERMS];
    for (int i = 0; i < CROSS_TERMS; ++i) {
        float sum = cross->moment[i];
        for (int k = 0; k < i; ++k) sum = sum - L[at(i, k)] * w[k];
        w[i] = sum / L[at(i, i)];
    }
    float found[CROSS_TERMS];
    for (int i = CROSS_TERMS - 1; i >= 0; --i) {
        float sum = w[i];
        for (int k = i + 1; k < CROSS_TERMS; ++k) sum = sum - L[at(k, i)] * found[k];
        found[i] = sum / L[at(i, i)];
    }
    for (int i = 0; i < CROSS_TERMS; ++i)
        if (!isfinite(found[i])) return false;
    for (int i = 0; i < CROSS_TERMS; ++i) c[i] = found[i];
    return true;
}

float cross_change(const float c[CROSS_TERMS], const float z[CROSS_TERMS]) {
    float sum = 0.0f;
    for (int k = 0; k < CROSS_TERMS; ++k) sum = sum + c[k] * z[k];
    return sum;
}
