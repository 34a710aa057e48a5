#include "horizon.h"

#include <math.h>
#include <string.h>

namespace {

template <int H>
ArCoefficients *coefficients_of(AheadWork<H> *work) {
    if constexpr (H > 1) return &work->coefficients;
    else return nullptr;
}

template <int H>
void restart(AheadRecord<H> *a, float miss_target) {
    if constexpr (H > 1) {
        for (int k = 0; k < H - 1; ++k) {
            a->mix[k] = Combination{};
            interval_start(&a->interval[k], miss_target);
        }
    }
}

template <int H>
void start(AheadRecord<H> *a, float miss_target) {
    if constexpr (H > 1) {
        memset(a, 0, sizeof *a);  // cppcheck-suppress memsetClassFloat ; all zero bits are 0.0f
        restart(a, miss_target);
        for (auto &made : a->made)
            for (AheadMade &m : made) m.half_width = -1.0f;
    }
}

template <int H>
void score(AheadRecord<H> *a, uint64_t sample, float value, bool anomaly, float floor, float miss_target) {
    if constexpr (H > 1) {
        for (int h = 2; h <= H && static_cast<uint64_t>(h) < sample; ++h) {
            const int k = h - 2;
            const AheadMade &m = a->made[(sample - h) % H][k];
            const float error = value - m.forecast;
            const double model = static_cast<double>(error), naive = static_cast<double>(value - m.last_seen);
            a->scored[k] += 1;
            a->model_square_sum[k] += model * model;
            a->naive_square_sum[k] += naive * naive;
            const bool had_interval = m.half_width >= 0.0f, inside = had_interval && fabsf(error) <= m.half_width;
            if (had_interval) {
                a->intervals[k] += 1;
                a->inside[k] += inside;
                a->width_sum[k] += 2.0 * static_cast<double>(m.half_width);
            }
            // Errors h samples ahead overlap h - 1 samples: the forecasters are
            // weighed over h times as many samples as one step ahead.
            if (!anomaly)
                combination_score_over(&a->mix[k], m.forecasts, AHEAD_FORECASTERS, value,
                                       COMBINATION_MEMORY * static_cast<float>(h));
            interval_learn(&a->interval[k], error, had_interval, inside, floor, anomaly, miss_target);
        }
    }
}

template <int H>
void make(AheadRecord<H> *a, uint64_t sample, const float paths[AHEAD_SLOTS][AHEAD_FORECASTERS], float last_seen,
          float floor) {
    if constexpr (H > 1) {
        for (int k = 0; k < H - 1; ++k) {
            AheadMade &m = a->made[sample % H][k];
            memcpy(m.forecasts, paths[k], sizeof m.forecasts);
            m.forecast = combination_forecast(&a->mix[k], m.forecasts, AHEAD_FORECASTERS);
            m.half_width = interval_half_width(&a->interval[k], floor);
            m.last_seen = last_seen;
        }
    }
}

template <int H>
const AheadMade *made_at(const AheadRecord<H> *a, uint64_t sample, int h) {
    if constexpr (H > 1) return &a->made[sample % H][h - 2];
    else return nullptr;
}

template <int H>
void move(AheadRecord<H> *a, double shift) {
    if constexpr (H > 1) {
        auto moved = [shift](float &level) { level = static_cast<float>(static_cast<double>(level) - shift); };
        for (auto &made : a->made)
            for (AheadMade &m : made) {
                for (float &f : m.forecasts) moved(f);
                moved(m.forecast);
                moved(m.last_seen);
            }
    }
}

template <int H>
AheadScores scores_of(const AheadRecord<H> *a, int h) {
    if constexpr (H > 1) {
        const int k = h - 2;
        return AheadScores{a->scored[k],          a->intervals[k],        a->inside[k],
                           a->model_square_sum[k], a->naive_square_sum[k], a->width_sum[k]};
    } else {
        return AheadScores{};
    }
}

template <int H>
bool is_finite(const AheadRecord<H> *a) {
    if constexpr (H > 1) {
        auto finite = [](const float *v, int n) {
            for (int k = 0; k < n; ++k)
                if (!isfinite(v[k])) return false;
            return true;
        };
        for (int k = 0; k < H - 1; ++k) {
            if (!finite(a->mix[k].square_error, COMBINATION_MAX) || !isfinite(a->interval[k].error_square_mean) ||
                !isfinite(a->model_square_sum[k]) || !isfinite(a->naive_square_sum[k]) || !isfinite(a->width_sum[k]))
                return false;
        }
        for (const auto &made : a->made)
            for (const AheadMade &m : made)
                if (!finite(m.forecasts, AHEAD_FORECASTERS) || !isfinite(m.forecast) || !isfinite(m.half_width) ||
                    !isfinite(m.last_seen))
                    return false;
    }
    return true;
}

}  // namespace

ArCoefficients *ahead_coefficients(AheadScratch *scratch) { return coefficients_of(scratch); }
void ahead_start(AheadState *ahead, float miss_target) { start(ahead, miss_target); }
void ahead_restart(AheadState *ahead, float miss_target) { restart(ahead, miss_target); }
void ahead_score(AheadState *ahead, uint64_t sample, float value, bool anomaly, float floor, float miss_target) {
    score(ahead, sample, value, anomaly, floor, miss_target);
}
void ahead_make(AheadState *ahead, uint64_t sample, const float paths[AHEAD_SLOTS][AHEAD_FORECASTERS],
                float last_seen, float floor) {
    make(ahead, sample, paths, last_seen, floor);
}
const AheadMade *ahead_made(const AheadState *ahead, uint64_t sample, int h) { return made_at(ahead, sample, h); }
void ahead_move(AheadState *ahead, double shift) { move(ahead, shift); }
AheadScores ahead_scores(const AheadState *ahead, int h) { return scores_of(ahead, h); }
bool ahead_is_finite(const AheadState *ahead) { return is_finite(ahead); }
