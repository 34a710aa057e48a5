// The stream firmware's linear models against least squares solved in double
// precision: the same forecasts, every order of both families, to float
// tolerance; statistics re-expressed in new coordinates as if their rows had
// been made there; a factorisation of statistics that overflowed refused; and
// the forecasts to the last bit those of the factorisation computed entry by
// entry, in the order that defines them.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "autoregression.h"
#include "float_bits.h"

namespace {

ArScratch scratch;  // the factorisation's working memory

using Matrix = std::vector<std::vector<double>>;

// The solution of A x = b by Gaussian elimination with partial pivoting.
std::vector<double> solve(Matrix A, std::vector<double> b) {
    const size_t n = b.size();
    for (size_t c = 0; c < n; ++c) {
        size_t pivot = c;
        for (size_t r = c + 1; r < n; ++r)
            if (std::fabs(A[r][c]) > std::fabs(A[pivot][c])) pivot = r;
        std::swap(A[c], A[pivot]);
        std::swap(b[c], b[pivot]);
        for (size_t r = c + 1; r < n; ++r) {
            const double f = A[r][c] / A[c][c];
            for (size_t k = c; k < n; ++k) A[r][k] -= f * A[c][k];
            b[r] -= f * b[c];
        }
    }
    std::vector<double> x(n);
    for (size_t i = n; i-- > 0;) {
        double s = b[i];
        for (size_t k = i + 1; k < n; ++k) s -= A[i][k] * x[k];
        x[i] = s / A[i][i];
    }
    return x;
}

// One row: regressors and the change that followed, in the model's coordinates.
struct Row {
    std::vector<double> z;
    double y;
};

// A series with structure for every order: two cycles, a drift and noise.
std::vector<float> series(int n) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> v(n);
    for (int t = 0; t < n; ++t)
        v[t] = 50.0f + 0.02f * t + 4.0f * std::sin(0.52f * t) + 2.0f * std::sin(2.1f * t) + noise(rng);
    return v;
}

// The forecast of the next change by each used order of each family, from
// rows weighed equally, by ridge least squares in double.
std::vector<double> reference_forecasts(const std::vector<Row> &rows, const std::vector<double> &z, double scale) {
    std::vector<double> out;
    for (int family = 0; family < 2; ++family) {
        for (int order : AR_ORDERS_USED) {
            std::vector<int> terms = {0};
            if (family == 0) {
                for (int k = 1; k <= order; ++k) terms.push_back(k);  // the level, order - 1 changes
            } else {
                for (int k = 0; k < order; ++k) terms.push_back(2 + k);  // order changes
            }
            const size_t n = terms.size();
            Matrix G(n, std::vector<double>(n, 0.0));
            std::vector<double> b(n, 0.0);
            for (const Row &row : rows)
                for (size_t i = 0; i < n; ++i) {
                    for (size_t j = 0; j < n; ++j) G[i][j] += row.z[terms[i]] * row.z[terms[j]] / rows.size();
                    b[i] += row.z[terms[i]] * row.y / rows.size();
                }
            for (size_t i = 0; i < n; ++i) G[i][i] += LINEAR_RIDGE;
            const std::vector<double> beta = solve(G, b);
            double f = 0.0;
            for (size_t i = 0; i < n; ++i) f += beta[i] * z[terms[i]];
            out.push_back(f * scale);
        }
    }
    return out;
}

// Learns the rows of a series in fixed coordinates; returns them as learned.
std::vector<Row> learn(Autoregression *ar, const std::vector<float> &v) {
    std::vector<Row> rows;
    for (int n = AR_FIRST_ROW_VALUES; n < static_cast<int>(v.size()); ++n) {
        float z[AR_TERMS];
        ar_regressors(ar, v.data(), n, z);
        const float change = v[n] - v[n - 1];
        ar_learn(ar, z, change);
        rows.push_back({std::vector<double>(z, z + AR_TERMS), double{change} / ar->scale});
    }
    return rows;
}

void expect_forecasts(const Autoregression &ar, const std::vector<float> &v, const std::vector<Row> &rows) {
    float z[AR_TERMS], changes[2 * AR_ORDER_COUNT];
    ar_regressors(&ar, v.data(), static_cast<int>(v.size()), z);
    ASSERT_TRUE(ar_forecast(&ar, z, changes, &scratch));
    const std::vector<double> expected = reference_forecasts(rows, std::vector<double>(z, z + AR_TERMS), ar.scale);
    for (int k = 0; k < 2 * AR_ORDER_COUNT; ++k)
        EXPECT_NEAR(changes[k], expected[k], 2e-3 * ar.scale + 1e-3 * std::fabs(expected[k]))
            << (k < AR_ORDER_COUNT ? "level" : "change") << " family, order " << AR_ORDERS_USED[k % AR_ORDER_COUNT];
}

TEST(Autoregression, ForecastsEqualRidgeLeastSquaresForEveryOrderOfBothFamilies) {
    const std::vector<float> v = series(400);
    Autoregression ar = {};
    ar.mean = 50.0f;
    ar.scale = 3.0f;
    const std::vector<Row> rows = learn(&ar, v);
    expect_forecasts(ar, v, rows);
}

TEST(Autoregression, StatisticsMovedToNewCoordinatesAreThoseOfRowsMadeThere) {
    const std::vector<float> v = series(300);
    Autoregression moved = {}, there = {};
    moved.mean = 0.0f;
    moved.scale = 1.0f;
    learn(&moved, v);
    ar_move_coordinates(&moved, 52.5f, 2.75f);
    there.mean = 52.5f;
    there.scale = 2.75f;
    const std::vector<Row> rows = learn(&there, v);
    // Moving the level from a mean of 0 to 52.5 cancels most of its square
    // (about 2,500 in the old coordinates): float keeps about 1e-4 of it.
    for (int k = 0; k < AR_GRAM; ++k)
        EXPECT_NEAR(moved.gram[k], there.gram[k], 5e-4f * (1.0f + std::fabs(there.gram[k]))) << k;
    for (int k = 0; k < AR_TERMS; ++k) EXPECT_NEAR(moved.moment[k], there.moment[k], 1e-4f) << k;
    expect_forecasts(moved, v, rows);
}

TEST(Autoregression, StatisticsThatOverflowedAreRefused) {
    const std::vector<float> v = series(100);
    Autoregression ar = {};
    ar.scale = 1.0f;
    learn(&ar, v);
    float z[AR_TERMS], changes[2 * AR_ORDER_COUNT] = {};
    ar_regressors(&ar, v.data(), 100, z);
    ar.gram[2] = INFINITY;  // the level's own square
    EXPECT_FALSE(ar_forecast(&ar, z, changes, &scratch));
    ar.gram[2] = NAN;
    EXPECT_FALSE(ar_forecast(&ar, z, changes, &scratch));
    for (float c : changes) EXPECT_EQ(c, 0.0f) << "nothing written";
}

// The forecasts as defined, one entry at a time: Cholesky row by row, each
// sum from its source down in ascending order, then the forward solutions
// and the running sums of u_k w_k. False (nothing written) if a pivot is not
// positive and finite.
bool entry_by_entry(const Autoregression &ar, const float z[AR_TERMS], float changes[2 * AR_ORDER_COUNT]) {
    constexpr int n = AR_FAMILY_TERMS;
    auto g = [&](int i, int j) { return i >= j ? ar.gram[i * (i + 1) / 2 + j] : ar.gram[j * (j + 1) / 2 + i]; };
    float found[2][AR_ORDER_COUNT];
    for (int family = 0; family < 2; ++family) {
        int t[n];
        for (int k = 0; k < n; ++k) t[k] = family == 0 || k == 0 ? k : k + 1;
        float L[n][n] = {}, w[n], u[n];
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j <= i; ++j) {
                float sum = g(t[i], t[j]);
                if (i == j) sum = sum + LINEAR_RIDGE;
                for (int k = 0; k < j; ++k) sum = sum - L[i][k] * L[j][k];
                if (i == j) {
                    if (!(sum > 0.0f) || !std::isfinite(sum)) return false;
                    L[i][i] = std::sqrt(sum);
                } else {
                    L[i][j] = sum / L[j][j];
                }
            }
            float wi = ar.moment[t[i]], ui = z[t[i]];
            for (int k = 0; k < i; ++k) {
                wi = wi - L[i][k] * w[k];
                ui = ui - L[i][k] * u[k];
            }
            w[i] = wi / L[i][i];
            u[i] = ui / L[i][i];
        }
        float sum = 0.0f;
        for (int k = 0, next = 0; k < n && next < AR_ORDER_COUNT; ++k) {
            sum = sum + u[k] * w[k];
            if (k == AR_ORDERS_USED[next]) found[family][next++] = sum;
        }
    }
    for (int k = 0; k < 2 * AR_ORDER_COUNT; ++k) changes[k] = found[k / AR_ORDER_COUNT][k % AR_ORDER_COUNT] * ar.scale;
    return true;
}

// Statistics learned from rows of independent regressors whose sizes span
// six orders of magnitude: a factorisation far from the identity.
Autoregression spread_statistics(unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Autoregression ar = {};
    ar.scale = 1.5f;
    for (int row = 0; row < 300; ++row) {
        float z[AR_TERMS];
        z[0] = 1.0f;
        for (int k = 1; k < AR_TERMS; ++k) z[k] = normal(rng) * std::pow(10.0f, static_cast<float>(k % 7) - 3.0f);
        ar_learn(&ar, z, normal(rng));
    }
    return ar;
}

TEST(Autoregression, ForecastsAreTheBitsOfTheEntryByEntryFactorisation) {
    const std::vector<float> v = series(400);
    Autoregression learned = {};
    learned.mean = 50.0f;
    learned.scale = 3.0f;
    learn(&learned, v);
    Autoregression few = {};  // a handful of rows: the ridge dominates
    few.mean = 50.0f;
    few.scale = 3.0f;
    learn(&few, std::vector<float>(v.begin(), v.begin() + AR_FIRST_ROW_VALUES + 3));
    const Autoregression spread = spread_statistics(3);
    auto with = [](Autoregression ar, auto change) {
        change(ar);
        return ar;
    };
    constexpr int last = AR_TERMS - 1;
    auto diagonal = [](int i) { return i * (i + 1) / 2 + i; };
    const struct {
        const char *name;
        Autoregression ar;
        bool finite_regressors;
    } cases[] = {
        {"learned from a series", learned, true},
        {"few rows", few, true},
        {"regressors of spread sizes", spread, true},
        {"a pivot not positive late in the level family",
         with(learned, [&](Autoregression &a) { a.gram[diagonal(last - 3)] = -1.0f; }), true},
        // The last change is a term of the change family only.
        {"a pivot not positive in the change family alone",
         with(learned, [&](Autoregression &a) { a.gram[diagonal(last)] = -1.0f; }), true},
        {"a pivot that is NaN", with(spread, [&](Autoregression &a) { a.gram[diagonal(17)] = NAN; }), true},
        {"an infinite moment", with(learned, [](Autoregression &a) { a.moment[5] = INFINITY; }), true},
        {"an infinite regressor", learned, false},
    };
    for (const auto &c : cases) {
        float z[AR_TERMS];
        ar_regressors(&c.ar, v.data(), static_cast<int>(v.size()), z);
        if (!c.finite_regressors) z[7] = INFINITY;
        float expected[2 * AR_ORDER_COUNT], got[2 * AR_ORDER_COUNT];
        for (int k = 0; k < 2 * AR_ORDER_COUNT; ++k) expected[k] = got[k] = 1234.5f;  // unwritten
        const bool fine = entry_by_entry(c.ar, z, expected);
        EXPECT_EQ(ar_forecast(&c.ar, z, got, &scratch), fine) << c.name;
        for (int k = 0; k < 2 * AR_ORDER_COUNT; ++k) {
            if (std::isnan(expected[k])) EXPECT_TRUE(std::isnan(got[k])) << c.name << ", forecast " << k;
            else EXPECT_EQ(bits_of(got[k]), bits_of(expected[k])) << c.name << ", forecast " << k;
        }
    }
}

// Rows learned and coordinates moved as defined, one entry at a time: each
// mean moves by weight * (its new product - itself); a move scales by r
// (r^2 off row and column 0), then shears the level by c.
void learn_entry_by_entry(Autoregression &ar, const float z[AR_TERMS], float change) {
    ar.rows += 1;
    const float rows = static_cast<float>(ar.rows);
    const float weight = rows < LINEAR_MEMORY ? 1.0f / rows : 1.0f / LINEAR_MEMORY;
    const float y = change / ar.scale;
    for (int i = 0, k = 0; i < AR_TERMS; ++i) {
        for (int j = 0; j <= i; ++j, ++k) ar.gram[k] = ar.gram[k] + weight * (z[i] * z[j] - ar.gram[k]);
        ar.moment[i] = ar.moment[i] + weight * (z[i] * y - ar.moment[i]);
    }
}

void move_entry_by_entry(Autoregression &ar, float mean, float scale) {
    const float r = ar.scale / scale, c = (ar.mean - mean) / scale;
    auto g = [&](int i, int j) -> float & { return ar.gram[i * (i + 1) / 2 + j]; };
    for (int i = 0; i < AR_TERMS; ++i)
        for (int j = 0; j <= i; ++j) g(i, j) = i == 0 ? g(i, j) : j == 0 ? r * g(i, j) : (r * r) * g(i, j);
    for (int i = 0; i < AR_TERMS; ++i) ar.moment[i] = (i == 0 ? r : r * r) * ar.moment[i];
    g(1, 1) = g(1, 1) + c * (2.0f * g(1, 0) + c * g(0, 0));
    g(1, 0) = g(1, 0) + c * g(0, 0);
    for (int i = 2; i < AR_TERMS; ++i) g(i, 1) = g(i, 1) + c * g(i, 0);
    ar.moment[1] = ar.moment[1] + c * ar.moment[0];
    ar.mean = mean;
    ar.scale = scale;
}

void expect_same_bits(const Autoregression &got, const Autoregression &expected, const char *what) {
    for (int k = 0; k < AR_GRAM; ++k) ASSERT_EQ(bits_of(got.gram[k]), bits_of(expected.gram[k])) << what << ", G " << k;
    for (int k = 0; k < AR_TERMS; ++k)
        ASSERT_EQ(bits_of(got.moment[k]), bits_of(expected.moment[k])) << what << ", b " << k;
}

TEST(Autoregression, RowsAndMovesAreTheBitsOfTheEntryByEntryUpdates) {
    const std::vector<float> v = series(120);
    Autoregression ar = {}, expected = {};
    ar.mean = expected.mean = 50.0f;
    ar.scale = expected.scale = 3.0f;
    for (int n = AR_FIRST_ROW_VALUES; n < static_cast<int>(v.size()); ++n) {
        float z[AR_TERMS];
        ar_regressors(&ar, v.data(), n, z);
        ar_learn(&ar, z, v[n] - v[n - 1]);
        learn_entry_by_entry(expected, z, v[n] - v[n - 1]);
        expect_same_bits(ar, expected, "a row learned");
        // The mean drifts, the scale grows and shrinks, as the learner's do.
        const float mean = ar.mean + 0.37f * static_cast<float>(n % 5) - 0.7f;
        const float scale = ar.scale * (n % 3 == 0 ? 1.25f : 0.9f);
        ar_move_coordinates(&ar, mean, scale);
        move_entry_by_entry(expected, mean, scale);
        expect_same_bits(ar, expected, "coordinates moved");
    }
}

}  // namespace
