#include "autoregression.h"

#include <math.h>

namespace {

// Index of G_ij, i >= j, in the lower triangle stored row by row.
constexpr int at(int i, int j) { return i * (i + 1) / 2 + j; }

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

// The factor is that of the family's block of G + ridge I bordered by two
// rows more, the moments b and the regressors z: its rows FAMILY_TERMS and
// FAMILY_TERMS + 1 are w = L^-1 b and u = L^-1 z. Each entry is its source less
// the products of the entries left of it in its row and in the row of its
// column, taken in ascending order, then over that column's pivot (the root
// of the diagonal's). The entries are computed in blocks of rows against
// blocks of columns, each sum kept in a register and each entry loaded once
// for all the sums of a block: the operations on every entry and their order
// are those of the entry-by-entry factorisation.
constexpr int BLOCK = 4;

// The factor's rows and where each reads its sources: row i of the family's
// block reads G's row of its term at the terms of its columns, the bordered
// rows read b and z.
struct Bordered {
    float *L, *w, *u;
    const float *gram, *moment, *z;
    const int *terms;
    float *row(int r) const { return r < FAMILY_TERMS ? L + at(r, 0) : r == FAMILY_TERMS ? w : u; }
    const float *source(int r) const {
        return r < FAMILY_TERMS ? gram + at(terms[r], 0) : r == FAMILY_TERMS ? moment : z;
    }
};

// Rows first .. first + R - 1 against columns c .. c + C - 1, all left of the
// rows' diagonals. A bordered row's products take the column's entry first
// (the same value either way, but for which NaN a product of two passes on).
// The arrays of R or C entries are filled whole before they are read: the
// analyser does not follow the template's bounds.
template <int R, int C, bool BORDER>
void off_diagonal(const Bordered &f, int first, int c) {
    float *rows[R];
    const float *columns[C];
    float s[R][C];
    for (int i = 0; i < R; ++i) {
        rows[i] = f.row(first + i);
        const float *source = f.source(first + i);
        for (int j = 0; j < C; ++j) s[i][j] = source[f.terms[c + j]];
    }
    for (int j = 0; j < C; ++j) columns[j] = f.row(c + j);
    for (int k = 0; k < c; ++k) {
        float x[R], y[C];
        // cppcheck-suppress uninitvar
        for (int i = 0; i < R; ++i) x[i] = rows[i][k];
        // cppcheck-suppress uninitvar
        for (int j = 0; j < C; ++j) y[j] = columns[j][k];
        for (int i = 0; i < R; ++i)
            // cppcheck-suppress [uninitvar, duplicateExpressionTernary]
            for (int j = 0; j < C; ++j) s[i][j] = s[i][j] - (BORDER ? y[j] * x[i] : x[i] * y[j]);
    }
    for (int j = 0; j < C; ++j) {
        const float pivot = columns[j][c + j];
        for (int i = 0; i < R; ++i) {
            const float v = s[i][j] / pivot;
            rows[i][c + j] = v;
            for (int m = j + 1; m < C; ++m)
                // cppcheck-suppress duplicateExpressionTernary
                s[i][m] = s[i][m] - (BORDER ? columns[m][c + j] * v : v * columns[m][c + j]);
        }
    }
}

// Rows and columns a .. a + R - 1 of the family's block: the entries on and
// below the diagonal. False if a pivot is not positive and finite.
template <int R>
bool diagonal(const Bordered &f, int a) {
    float *rows[R];
    float s[R][R];
    for (int i = 0; i < R; ++i) {
        rows[i] = f.row(a + i);
        const float *source = f.source(a + i);
        for (int j = 0; j <= i; ++j) s[i][j] = source[f.terms[a + j]];
        s[i][i] = s[i][i] + LINEAR_RIDGE;
    }
    for (int k = 0; k < a; ++k) {
        float x[R];
        // cppcheck-suppress uninitvar ; filled whole before it is read (the template's bound)
        for (int i = 0; i < R; ++i) x[i] = rows[i][k];
        for (int i = 0; i < R; ++i)
            // cppcheck-suppress uninitvar
            for (int j = 0; j <= i; ++j) s[i][j] = s[i][j] - x[i] * x[j];
    }
    for (int j = 0; j < R; ++j) {
        const float sum = s[j][j];
        if (!(sum > 0.0f) || !isfinite(sum)) return false;
        const float root = sqrtf(sum);
        rows[j][a + j] = root;
        for (int i = j + 1; i < R; ++i) {
            const float v = s[i][j] / root;
            rows[i][a + j] = v;
            for (int m = j + 1; m <= i; ++m) s[i][m] = s[i][m] - v * rows[m][a + j];
        }
    }
    return true;
}

// Rows first .. first + R - 1 against columns 0 .. end - 1 (a multiple of BLOCK).
template <int R, bool BORDER>
void off_diagonals(const Bordered &f, int first, int end) {
    for (int c = 0; c < end; c += BLOCK) off_diagonal<R, BLOCK, BORDER>(f, first, c);
}

// Rows a .. a + R - 1 of the family's block, a a multiple of BLOCK.
template <int R>
bool family_rows(const Bordered &f, int a) {
    off_diagonals<R, false>(f, a, a);
    return diagonal<R>(f, a);
}

// The Cholesky factor of the family's block of G + ridge I, lower triangle; the
// forward solutions w = L^-1 b and u = L^-1 z; then the running sums
// u_0 w_0 + ... for the orders used. False if a pivot is not positive and finite.
// The coefficients of the orders used: L_n^T c = w_n for each order's n = p + 1
// terms, by back-substitution, each sum in ascending order.
void family_coefficients(const ArScratch *scratch, float (*coefficients)[AR_FAMILY_TERMS]) {
    for (int order = 0; order < AR_ORDER_COUNT; ++order) {
        const int n = AR_ORDERS_USED[order] + 1;
        float *c = coefficients[order];
        for (int i = n - 1; i >= 0; --i) {
            float sum = 0.0f;
            for (int k = i + 1; k < n; ++k) sum = sum + scratch->L[at(k, i)] * c[k];
            c[i] = (scratch->w[i] - sum) / scratch->L[at(i, i)];
        }
        for (int i = n; i < FAMILY_TERMS; ++i) c[i] = 0.0f;
    }
}

bool family_forecasts(const Autoregression *ar, const Family &family, const float z[AR_TERMS], float *changes,
                      ArScratch *scratch) {
    const Bordered f = {scratch->L, scratch->w, scratch->u, ar->gram, ar->moment, z, family.terms};
    constexpr int TAIL = FAMILY_TERMS % BLOCK, WHOLE = FAMILY_TERMS - TAIL;
    for (int a = 0; a < WHOLE; a += BLOCK)
        if (!family_rows<BLOCK>(f, a)) return false;
    if constexpr (TAIL > 0)
        if (!family_rows<TAIL>(f, WHOLE)) return false;
    off_diagonals<2, true>(f, FAMILY_TERMS, WHOLE);
    if constexpr (TAIL > 0) off_diagonal<2, TAIL, true>(f, FAMILY_TERMS, WHOLE);
    // The model of order p in either family has p + 1 terms.
    const float *w = scratch->w, *u = scratch->u;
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
    // Two rows of G at a time, each z_j read once for both.
    auto learned = [weight](float g, float product) { return g + weight * (product - g); };
    int i = 0;
    for (; i + 1 < AR_TERMS; i += 2) {
        const float zi = z[i], zn = z[i + 1];
        float *gi = ar->gram + at(i, 0), *gn = ar->gram + at(i + 1, 0);
        for (int j = 0; j <= i; ++j) {
            const float zj = z[j];
            gi[j] = learned(gi[j], zi * zj);
            gn[j] = learned(gn[j], zn * zj);
        }
        gn[i + 1] = learned(gn[i + 1], zn * zn);
    }
    if (i < AR_TERMS) {
        const float zi = z[i];
        float *gi = ar->gram + at(i, 0);
        for (int j = 0; j <= i; ++j) gi[j] = learned(gi[j], zi * z[j]);
    }
    for (int k = 0; k < AR_TERMS; ++k) ar->moment[k] = learned(ar->moment[k], z[k] * y);
}

// z' = T z with z'_0 = z_0, z'_1 = r z_1 + c z_0 and z'_k = r z_k otherwise,
// where r = scale / new scale and c = (mean - new mean) / new scale; the
// target scales by r as well. G' = T G T^T, b' = r T b.
void ar_move_coordinates(Autoregression *ar, float mean, float scale) {
    const float r = ar->scale / scale, c = (ar->mean - mean) / scale;
    const float r2 = r * r;
    float *g = ar->gram;
    for (int i = 1; i < AR_TERMS; ++i) {
        float *row = g + at(i, 0);
        row[0] = r * row[0];
        int j = 1;
        for (; j + 4 <= i + 1; j += 4) {  // four at a time: fewer turns of the loop
            row[j] = r2 * row[j];
            row[j + 1] = r2 * row[j + 1];
            row[j + 2] = r2 * row[j + 2];
            row[j + 3] = r2 * row[j + 3];
        }
        for (; j <= i; ++j) row[j] = r2 * row[j];
    }
    for (int i = 0; i < AR_TERMS; ++i) ar->moment[i] = (i == 0 ? r : r2) * ar->moment[i];
    // The shear of the level term: row and column 1 take c times row and column 0.
    g[at(1, 1)] = g[at(1, 1)] + c * (2.0f * g[at(1, 0)] + c * g[at(0, 0)]);
    g[at(1, 0)] = g[at(1, 0)] + c * g[at(0, 0)];
    for (int i = 2; i < AR_TERMS; ++i) g[at(i, 1)] = g[at(i, 1)] + c * g[at(i, 0)];
    ar->moment[1] = ar->moment[1] + c * ar->moment[0];
    ar->mean = mean;
    ar->scale = scale;
}

bool ar_forecast(const Autoregression *ar, const float z[AR_TERMS], float changes[2 * AR_ORDER_COUNT],
                 ArScratch *scratch, ArCoefficients *coefficients) {
    float found[2][AR_ORDER_COUNT];
    for (int f = 0; f < 2; ++f) {
        if (!family_forecasts(ar, FAMILIES[f], z, found[f], scratch)) return false;
        if (coefficients) family_coefficients(scratch, coefficients->c[f]);
    }
    for (int k = 0; k < 2 * AR_ORDER_COUNT; ++k) changes[k] = found[k / AR_ORDER_COUNT][k % AR_ORDER_COUNT] * ar->scale;
    return true;
}

float ar_change_with(const ArCoefficients *coefficients, int m, const float z[AR_TERMS]) {
    const int family = m / AR_ORDER_COUNT, order = m % AR_ORDER_COUNT;
    const int *terms = FAMILIES[family].terms;
    const float *c = coefficients->c[family][order];
    float sum = 0.0f;
    for (int k = 0; k <= AR_ORDERS_USED[order]; ++k) sum = sum + c[k] * z[terms[k]];
    return sum;
}

void ar_step_regressors(float z[AR_TERMS], float change) {
    z[1] = z[1] + change;
    for (int k = AR_TERMS - 1; k > 2; --k) z[k] = z[k - 1];
    z[2] = change;
}
