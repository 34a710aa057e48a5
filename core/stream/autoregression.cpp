#include "autoregression.h"

#include <math.h>

namespace {

// Index of G_ij, i >= j, in the lower triangle stored row by row.
constexpr int at(int i, int j) { return i * (i + 1) / 2 + j; }

float gram(const float *g, int i, int j) { return i >= j ? g[at(i, j)] : g[at(j, i)]; }

// The terms of each family, in the order they nest.
struct Family {
    int terms[AR_TERMS - 1];
};
constexpr Family level_family() {
    Family f = {};
    for (int k = 0; k < AR_TERMS - 1; ++k) f.terms[k] = k;  // 1, the level, changes
    return f;
}
constexpr Family change_family() {
    Family f = {};
    f.terms[0] = 0;  // 1, then the changes
    for (int k = 1; k < AR_TERMS - 1; ++k) f.terms[k] = k + 1;
    return f;
}
constexpr Family FAMILIES[2] = {level_family(), change_family()};
constexpr int FAMILY_TERMS = AR_FAMILY_TERMS;

// Cholesky factor of the family's block of G + ridge I, lower triangle; the
// forward solutions w = L^-1 b and u = L^-1 z; then the running sums
// u_0 w_0 + ... for the orders used. False if a pivot is not positive and finite.
bool family_forecasts(const Autoregression *ar, const Family &family, const float z[AR_TERMS], float *changes,
                      ArScratch *scratch) {
    float *L = scratch->L, *w = scratch->w, *u = scratch->u;
    for (int i = 0; i < FAMILY_TERMS; ++i) {
        const int ti = family.terms[i];
        for (int j = 0; j <= i; ++j) {
            float sum = gram(ar->gram, ti, family.terms[j]);
            if (i == j) sum = sum + LINEAR_RIDGE;
            for (int k = 0; k < j; ++k) sum = sum - L[at(i, k)] * L[at(j, k)];
            if (i == j) {
                if (!(sum > 0.0f) || !isfinite(sum)) return false;
                L[at(i, i)] = sqrtf(sum);
            } else {
                L[at(i, j)] = sum / L[at(j, j)];
            }
        }
        float wi = ar->moment[ti], ui = z[ti];
        for (int k = 0; k < i; ++k) {
            wi = wi - L[at(i, k)] * w[k];
            ui = ui - L[at(i, k)] * u[k];
        }
        w[i] = wi / L[at(i, i)];
        u[i] = ui / L[at(i, i)];
    }
    // The model of order p in either family has p + 1 terms.
    float sum = 0.0f;
    int next = 0;
    for (int k = 0; k < FAMILY_TERMS && next < AR_ORDER_COUNT; ++k) {
        sum = sum + u[k] * w[k];
        if (k == AR_ORDERS_USED[next]) changes[next++] = sum;
    }
    return true;
}

}  // namespace

void ar_regressors(const Autoregression *ar, const float *values, int n, float z[AR_TERMS]) {
    const float scale = ar->scale;
    z[0] = 1.0f;
    z[1] = (values[n - 1] - ar->mean) / scale;
    for (int k = 0; k < AR_ORDER; ++k) {
        const int newer = n - 1 - k;
        z[2 + k] = newer >= 1 ? (values[newer] - values[newer - 1]) / scale : 0.0f;
    }
}

void ar_learn(Autoregression *ar, const float z[AR_TERMS], float change) {
    ar->rows += 1;
    const float rows = static_cast<float>(ar->rows);
    const float weight = rows < LINEAR_MEMORY ? 1.0f / rows : 1.0f / LINEAR_MEMORY;
    const float y = change / ar->scale;
    for (int i = 0; i < AR_TERMS; ++i) {
        for (int j = 0; j <= i; ++j) {
            float &g = ar->gram[at(i, j)];
            g = g + weight * (z[i] * z[j] - g);
        }
        ar->moment[i] = ar->moment[i] + weight * (z[i] * y - ar->moment[i]);
    }
}

// z' = T z with z'_0 = z_0, z'_1 = r z_1 + c z_0 and z'_k = r z_k otherwise,
// where r = scale / new scale and c = (mean - new mean) / new scale; the
// target scales by r as well. G' = T G T^T, b' = r T b.
void ar_move_coordinates(Autoregression *ar, float mean, float scale) {
    const float r = ar->scale / scale, c = (ar->mean - mean) / scale;
    float *g = ar->gram;
    for (int i = 1; i < AR_TERMS; ++i) {
        g[at(i, 0)] = r * g[at(i, 0)];
        for (int j = 1; j <= i; ++j) g[at(i, j)] = (r * r) * g[at(i, j)];
    }
    for (int i = 0; i < AR_TERMS; ++i) ar->moment[i] = (i == 0 ? r : r * r) * ar->moment[i];
    // The shear of the level term: row and column 1 take c times row and column 0.
    g[at(1, 1)] = g[at(1, 1)] + c * (2.0f * g[at(1, 0)] + c * g[at(0, 0)]);
    g[at(1, 0)] = g[at(1, 0)] + c * g[at(0, 0)];
    for (int i = 2; i < AR_TERMS; ++i) g[at(i, 1)] = g[at(i, 1)] + c * g[at(i, 0)];
    ar->moment[1] = ar->moment[1] + c * ar->moment[0];
    ar->mean = mean;
    ar->scale = scale;
}

bool ar_forecast(const Autoregression *ar, const float z[AR_TERMS], float changes[2 * AR_ORDER_COUNT],
                 ArScratch *scratch) {
    float found[2][AR_ORDER_COUNT];
    for (int f = 0; f < 2; ++f)
        if (!family_forecasts(ar, FAMILIES[f], z, found[f], scratch)) return false;
    for (int k = 0; k < 2 * AR_ORDER_COUNT; ++k) changes[k] = found[k / AR_ORDER_COUNT][k % AR_ORDER_COUNT] * ar->scale;
    return true;
}
