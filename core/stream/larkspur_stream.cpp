/*
 * Puts a C interface over the learner: callers pass plain pointers and get a status back, and the
 * learning, scoring and flash work happen in the learner and checkpoint functions called here.
 * Memory belongs to the caller: lks_init checks it, builds an lks_learner inside it and hands back
 * a pointer that the other calls take. A sample is checked whole, learned, tested for finiteness,
 * perhaps saved to flash, and only then reported. Export and import move the same learning state
 * through a buffer closed by a CRC. Calls that read scores or forecasts leave the learner
 * unchanged.
 */
#include "larkspur_stream.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "checkpoint.h"
#include "learner.h"
#include "saved_state.h"

// The public header states these limits as numbers of its own, so the build stops here if they and
// the internal ones drift apart.
static_assert(sizeof(lks_learner) <= LKS_LEARNER_BYTES, "the compile-time bound holds the learner");
static_assert(alignof(lks_learner) <= LKS_LEARNER_ALIGN, "the learner's alignment is the one the header promises");
static_assert(LKS_VALUE_LIMIT == VALUE_LIMIT && LKS_VALUE_LEAST == VALUE_LEAST, "one limit of the values");
static_assert(FLASH_PAGE_LIMIT == LKS_FLASH_PAGE_LIMIT, "one limit of a flash page");

namespace {

// An exported state is the header, the learning state, then a CRC over both; lks_import accepts
// exactly this length.
constexpr uint32_t EXPORT_BYTES = STATE_HEADER_BYTES + STATE_BYTES + CRC_BYTES;

// True means the settings are refused. The two ranges are written as negated "inside" tests
// because a NaN fails every comparison: it is refused here, where a plain "below or above" test
// would let it through. Channels and horizon fix memory at build time, so a config can only
// confirm them. A budget of 0 is accepted on one core, but not on two.
bool config_problem(const lks_config &c) {
    return !(c.coverage >= 0.5f && c.coverage <= 0.995f) || !(c.anomaly_factor >= 1.0f && c.anomaly_factor <= 100.0f) ||
           c.event_limit < 1 || c.event_limit > EVENT_LIMIT_MAX || c.channels != STREAM_CHANNELS || c.horizon != STREAM_HORIZON ||
           (c.budget != 0 && c.budget < learner_budget_least(c.cores)) || c.cores < 1 || c.cores > 2 ||
           (c.cores == 2 && c.budget == 0);
}

// Copies n bytes into a buffer, keeping the CRC of all so far.
struct BufferSink {
    uint8_t *at;
    uint32_t crc;
};
// Matches the callback that state_header_write and state_write take. It does not check the space
// left: lks_export has compared the buffer with EXPORT_BYTES before the first call.
void to_buffer(void *sink, const uint8_t *bytes, uint32_t n) {
    auto *b = static_cast<BufferSink *>(sink);
    memcpy(b->at, bytes, n);
    b->at += n;
    b->crc = crc32_update(b->crc, bytes, n);
}

// Least significant byte first, whatever the processor's own order or the pointer's alignment:
// bytes 78 56 34 12 (hex) read as 0x12345678.
uint32_t read_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Zero is taken, but a nonzero value closer to zero than VALUE_LEAST is refused, as are NaN and
// the infinities.
bool value_taken(double value) {
    return isfinite(value) && fabs(value) <= VALUE_LIMIT && (value == 0.0 || fabs(value) >= VALUE_LEAST);
}

// What a sample brought a channel, and its forecast for the next.
lks_result result_of(const StreamState &s, const Scored &scored) {
    lks_result result = {};
    result.sample = s.samples;
    result.forecast_made = scored.forecast_made;
    result.forecast = scored.forecast;
    result.error = static_cast<double>(scored.error);
    result.has_interval = scored.has_interval;
    result.low = scored.low;
    result.high = scored.high;
    result.inside = scored.inside;
    result.anomaly = scored.anomaly;
    result.regime_change = scored.regime_change;
    result.event = scored.event;
    result.event_opened = scored.event_opened;
    result.event_ended = scored.event_ended;
    result.linear_reset = scored.linear_reset;
    result.missing = scored.missing;
    result.forecast_offset = static_cast<double>(scored.forecast_offset);
    // From here on the result describes the state after the sample, while the fields above (but
    // for the sample count) come from scoring it.
    result.next_forecast = learner_forecast(&s);
    // A negative half-width means no interval: next_low and next_high then bound nothing, and a
    // caller must look at this flag before using them.
    result.next_has_interval = s.half_width >= 0.0f;
    result.next_low = result.next_forecast - static_cast<double>(s.half_width);
    result.next_high = result.next_forecast + static_cast<double>(s.half_width);
    return result;
}

// Null for a null learner as well as for a channel out of range. The callers below test the
// learner first, so that null here can only mean a bad channel.
const Channel *channel_of(const lks_learner *l, uint32_t channel) {
    return l && channel < STREAM_CHANNELS ? &l->channel[channel] : nullptr;
}

}  // namespace

extern "C" {

// The texts are string literals: a caller may keep the pointer and must not free it.
const char *lks_status_text(int status) {
    switch (status) {
    case LKS_OK: return "ok";
    case LKS_ERROR_NULL: return "a pointer that must be given is null";
    case LKS_ERROR_MEMORY_SMALL: return "the memory given is smaller than a learner";
    case LKS_ERROR_MEMORY_ALIGN: return "the memory given is not aligned to 8 bytes";
    case LKS_ERROR_CONFIG: return "a setting is out of its range";
    case LKS_ERROR_FLASH_GEOMETRY: return "the flash's sector, page or region is not whole units";
    case LKS_ERROR_FLASH_SMALL: return "the flash region holds fewer than two slots";
    case LKS_ERROR_VALUE: return "not a value the learner takes";
    case LKS_ERROR_NO_FLASH: return "no flash device configured";
    case LKS_ERROR_FLASH_READ: return "the flash could not be read";
    case LKS_ERROR_FLASH_ERASE: return "the flash could not be erased";
    case LKS_ERROR_FLASH_PROGRAM: return "the flash could not be written";
    case LKS_ERROR_FLASH_VERIFY: return "the slot read back is not what was written";
    case LKS_ERROR_NOT_FINITE: return "the learning state is not finite";
    case LKS_ERROR_NO_CHECKPOINT: return "no valid checkpoint";
    case LKS_ERROR_STATE_SIZE: return "a state of another length";
    case LKS_ERROR_STATE_FORMAT: return "not a state of this build's format, shape and settings";
    case LKS_ERROR_STATE_CRC: return "CRC mismatch";
    case LKS_ERROR_STATE_IMPOSSIBLE: return "a state this build could not have written";
    default: return "unknown status";
    }
}

uint32_t lks_flash_region_size(uint32_t sector_size) {
    return sector_size == 0 ? 0 : 2 * checkpoint_slot_bytes(sector_size);
}

uint32_t lks_budget_least(uint32_t cores) { return learner_budget_least(cores); }

// Only the budget and the cores of the config count here; the other settings are the defaults.
// Without a config or a budget the answer is 0.
uint32_t lks_one_core_budget(const lks_config *config) {
    if (!config || config->budget == 0) return 0;
    LearnerSettings settings = learner_default_settings();
    settings.budget = config->budget;
    settings.cores = config->cores;
    return learner_one_core_budget(learner_train_allowance(&settings));
}

int lks_train(lks_learner *learner) { return learner && learner_train(learner) ? 1 : 0; }

uint32_t lks_sample_instructions(const lks_learner *learner) {
    return learner ? learner_sample_cost(&learner->settings) : 0;
}

lks_config lks_default_config(void) {
    lks_config c = {};
    // The build setting is a percentage and the config a share: 90 would become 0.9.
    c.coverage = STREAM_COVERAGE / 100.0f;
    c.anomaly_factor = ANOMALY_FACTOR;
    c.checkpoint_every = CHECKPOINT_EVERY;
    c.learning = 1;
    c.event_limit = EVENT_LIMIT;
    c.budget = STREAM_BUDGET;
    c.cores = STREAM_CORES;
    c.channels = STREAM_CHANNELS;
    c.horizon = STREAM_HORIZON;
    c.flash = nullptr;
    return c;
}

size_t lks_learner_size(void) { return sizeof(lks_learner); }

// Every check, the flash's included, comes before the first write to the memory, so a failed call
// leaves both the memory and *learner as they were. A stored checkpoint is not loaded here: that
// takes a call to lks_load.
int lks_init(void *memory, size_t size, const lks_config *config, lks_learner **learner) {
    if (!memory || !config || !learner) return LKS_ERROR_NULL;
    if (size < sizeof(lks_learner)) return LKS_ERROR_MEMORY_SMALL;
    if (reinterpret_cast<uintptr_t>(memory) % LKS_LEARNER_ALIGN != 0) return LKS_ERROR_MEMORY_ALIGN;
    if (config_problem(*config)) return LKS_ERROR_CONFIG;
    Slots slots;
    if (const int status = checkpoint_attach(&slots, config->flash)) return status;
    auto *l = static_cast<lks_learner *>(memory);
    // The learner works with the share of values to miss, not to cover: a coverage of 0.9 becomes
    // a miss target of about 0.1.
    const LearnerSettings settings = {1.0f - config->coverage, config->anomaly_factor, config->learning != 0,
                                      config->event_limit, config->budget, config->cores};
    learner_create(l, &settings);
    l->slots = slots;
    l->checkpoint_every = config->checkpoint_every;
    *learner = l;
    return LKS_OK;
}

int lks_add(lks_learner *l, double value, lks_result *result) {
    if (!l || !result) return LKS_ERROR_NULL;
    if (STREAM_CHANNELS > 1) return LKS_ERROR_CONFIG;  // a sample of several channels: lks_add_sample
    return lks_add_sample(l, &value, nullptr, result);
}

// The first loop only checks, so a refused sample changes nothing in any channel: with two
// channels, a NaN in the second also keeps the first from learning. A null `present` means that
// every channel has a value.
int lks_add_sample(lks_learner *l, const double *values, const int *present, lks_result *results) {
    if (!l || !values || !results) return LKS_ERROR_NULL;
    bool given[STREAM_CHANNELS];
    bool any = false;
    for (int k = 0; k < STREAM_CHANNELS; ++k) {
        given[k] = !present || present[k] != 0;
        // An absent channel's entry in `values` is never looked at, so it may hold anything.
        if (given[k] && !value_taken(values[k])) return LKS_ERROR_VALUE;
        // The first sample starts every channel's series: it has every value.
        if (!given[k] && l->channel[0].state.samples == 0) return LKS_ERROR_VALUE;
        any = any || given[k];
    }
    if (!any) return LKS_ERROR_VALUE;
    // Counted only once the sample is accepted. A caller who wants a refused input counted calls
    // lks_skip.
    for (Channel &c : l->channel) c.state.lines += 1;
    // One array serves all learners, so calls must not overlap, even on different learners.
    static Scored scored[STREAM_CHANNELS];  // static: the board's stack is small
    learner_add_sample(l, values, given, scored);
    int recovered = 0;
    uint64_t recovered_from = 0;
    // Comes before the save, so that recovery is tried before a state that is no longer finite
    // could reach the flash.
    if (!learner_is_finite(l)) recovered = checkpoint_recover_model(l, &recovered_from);
    int saved = 0, saved_slot = 0;
    // The test for 0 guards the remainder and turns periodic saving off. With checkpoint_every at
    // 100, samples 100, 200 and so on are saved.
    if (l->slots.present && l->checkpoint_every > 0 && l->channel[0].state.samples % l->checkpoint_every == 0) {
        const int status = checkpoint_save(l, &saved_slot);
        // Stays 0 when no save was due, is 1 after a good one and otherwise holds the error. A
        // failed save does not fail the call, since the sample has been learned: the caller must
        // look at `saved`.
        saved = status == LKS_OK ? 1 : status;
    }
    for (int k = 0; k < STREAM_CHANNELS; ++k) {
        // Built last, so the next forecast comes from the recovered model if there was a recovery.
        // Recovery and saving concern the whole learner, and each channel's result repeats them.
        results[k] = result_of(l->channel[k].state, scored[k]);
        results[k].recovered = recovered;
        results[k].recovered_from = recovered_from;
        results[k].saved = saved;
        results[k].saved_slot = saved_slot;
    }
    return LKS_OK;
}

int lks_skip(lks_learner *l) {
    if (!l) return LKS_ERROR_NULL;
    for (Channel &c : l->channel) {
        c.state.lines += 1;
        c.state.rejected += 1;
    }
    return LKS_OK;
}

int lks_get_info(const lks_learner *l, lks_info *info) {
    if (!l || !info) return LKS_ERROR_NULL;
    // Channel 0 answers for the learner: lks_add_sample and lks_skip raise the input count of all
    // channels together.
    info->samples = l->channel[0].state.samples;
    info->inputs = l->channel[0].state.lines;
    info->imported_at = l->channel[0].state.imported_at;
    info->newest_slot = l->slots.newest;
    info->newest_samples = l->slots.newest_samples;
    info->checkpoint_due = checkpoint_due(l);
    return LKS_OK;
}

int lks_get_scores(const lks_learner *l, lks_scores *scores) { return lks_channel_scores(l, 0, scores); }

int lks_channel_scores(const lks_learner *l, uint32_t channel, lks_scores *scores) {
    if (!l || !scores) return LKS_ERROR_NULL;
    if (!channel_of(l, channel)) return LKS_ERROR_CONFIG;
    const StreamState &s = channel_of(l, channel)->state;
    scores->scored = learner_scored(&s);
    scores->model_mse = learner_model_mse(&s);
    scores->naive_mse = learner_naive_mse(&s);
    scores->linear_mse = learner_forecaster_mse(&s, LINEAR);
    scores->network_mse = learner_forecaster_mse(&s, NETWORK);
    float weights[FORECASTERS];
    combination_weights(&s.final_mix, FORECASTERS, weights);
    for (int k = 0; k < FORECASTERS; ++k) scores->weights[k] = weights[k];
    scores->intervals = s.intervals;
    scores->inside = s.inside;
    scores->mean_width = learner_mean_width(&s);
    scores->naive_mean_width = learner_naive_mean_width(&s);
    scores->anomalies = s.anomalies;
    scores->regimes = s.regimes;
    scores->events = s.events;
    scores->median_width = median_value(&s.widths);
    scores->naive_median_width = median_value(&s.naive_widths);
    return LKS_OK;
}

int lks_get_ahead(const lks_learner *l, lks_ahead *ahead) { return lks_channel_ahead(l, 0, ahead); }

int lks_channel_ahead(const lks_learner *l, uint32_t channel, lks_ahead *ahead) {
    if (!l || !ahead) return LKS_ERROR_NULL;
    if (!channel_of(l, channel)) return LKS_ERROR_CONFIG;
    const StreamState &s = channel_of(l, channel)->state;
    *ahead = lks_ahead{};
    ahead->sample = s.samples;
    ahead->horizon = STREAM_HORIZON;
    // With no sample there is no forecast: the report stays zeroed except for its horizon, and the
    // call still succeeds.
    if (s.samples == 0) return LKS_OK;
    for (int h = 1; h <= STREAM_HORIZON; ++h) {
        const AheadMade made = learner_ahead(&s, h);
        // Added in double because a float would lose the offset beside a large origin: near
        // 100000000 floats lie 8 apart, so an offset of 0.25 would vanish. The offset is also
        // reported by itself below.
        const double forecast = s.origin + static_cast<double>(made.forecast);
        const double half_width = static_cast<double>(made.half_width);
        const bool has_interval = made.half_width >= 0.0f;
        ahead->forecast[h - 1] = forecast;
        ahead->forecast_offset[h - 1] = made.forecast;
        ahead->has_interval[h - 1] = has_interval;
        // Without an interval both bounds fall on the forecast, so the flag is what tells this
        // from an interval of width 0.
        ahead->low[h - 1] = has_interval ? forecast - half_width : forecast;
        ahead->high[h - 1] = has_interval ? forecast + half_width : forecast;
    }
    return LKS_OK;
}

int lks_get_ahead_scores(const lks_learner *l, uint32_t h, lks_ahead_scores *scores) {
    return lks_channel_ahead_scores(l, 0, h, scores);
}

int lks_channel_ahead_scores(const lks_learner *l, uint32_t channel, uint32_t h, lks_ahead_scores *scores) {
    if (!l || !scores) return LKS_ERROR_NULL;
    if (h < 1 || h > STREAM_HORIZON || !channel_of(l, channel)) return LKS_ERROR_CONFIG;
    const AheadScores a = learner_ahead_scores(&channel_of(l, channel)->state, static_cast<int>(h));
    // The means are taken only where something was counted, and are 0 otherwise. Widths are
    // divided by the intervals, not by the forecasts scored: 95 intervals with widths summing to
    // 190 give 2, even if 100 forecasts were scored.
    const double n = static_cast<double>(a.scored);
    *scores = lks_ahead_scores{h, a.scored, a.scored ? a.model_square_sum / n : 0.0,
                               a.scored ? a.naive_square_sum / n : 0.0, a.intervals, a.inside,
                               a.intervals ? a.width_sum / static_cast<double>(a.intervals) : 0.0};
    return LKS_OK;
}

// Points into the learner's own memory, so the text lasts no longer than that and later calls may
// change it.
const char *lks_problem(const lks_learner *l) { return l ? l->problem : ""; }

int lks_load(lks_learner *l, lks_load_report *report) {
    if (!l) return LKS_ERROR_NULL;
    lks_load_report ignored;
    return checkpoint_resume(l, report ? report : &ignored);
}

int lks_save(lks_learner *l, int *slot) {
    if (!l) return LKS_ERROR_NULL;
    // The caller's slot is written on failure too, and holds -1 unless checkpoint_save has set a
    // number.
    int saved_slot = -1;
    const int status = checkpoint_save(l, &saved_slot);
    if (slot) *slot = saved_slot;
    return status;
}

int lks_forget(lks_learner *l) {
    if (!l) return LKS_ERROR_NULL;
    // The learner starts afresh even if the flash could not be cleared. An error here therefore
    // means that learning is gone from memory while a checkpoint may still be in the flash.
    const int status = l->slots.present ? checkpoint_forget(l) : LKS_OK;
    learner_start_fresh(l);
    return status;
}

size_t lks_state_size(void) { return EXPORT_BYTES; }

int lks_export(const lks_learner *l, void *buffer, size_t size) {
    if (!l || !buffer) return LKS_ERROR_NULL;
    if (size < EXPORT_BYTES) return LKS_ERROR_STATE_SIZE;
    BufferSink sink = {static_cast<uint8_t *>(buffer), 0};
    const StateHeader header = state_header(0);
    state_header_write(&header, to_buffer, &sink);
    state_write(l, to_buffer, &sink);
    const uint32_t crc = sink.crc;
    const uint8_t crc_bytes[CRC_BYTES] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                                          static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
    // Copied directly rather than through to_buffer, as the CRC does not cover itself. Its bytes
    // go least significant first, the order read_u32 expects.
    memcpy(sink.at, crc_bytes, CRC_BYTES);
    return LKS_OK;
}

// The order of the checks matters: the length comes first because the reads below use fixed
// offsets, then the header, so that another build's state is reported as a wrong format, and then
// the CRC, so that damaged bytes are turned away before state_read is given the learner.
int lks_import(lks_learner *l, const void *bytes, size_t size) {
    if (!l || !bytes) return LKS_ERROR_NULL;
    const auto *p = static_cast<const uint8_t *>(bytes);
    if (size != EXPORT_BYTES) return LKS_ERROR_STATE_SIZE;
    const StateHeader header = state_header_read(p);
    if (header.magic != STATE_MAGIC) {
        snprintf(l->problem, sizeof l->problem, "no state there (no magic number)");
        return LKS_ERROR_STATE_FORMAT;
    }
    if (state_header_problem(&header, l->problem)) return LKS_ERROR_STATE_FORMAT;
    if (crc32_update(0, p, STATE_HEADER_BYTES + STATE_BYTES) != read_u32(p + STATE_HEADER_BYTES + STATE_BYTES))
        return LKS_ERROR_STATE_CRC;
    if (state_read(l, p + STATE_HEADER_BYTES, StatePart::All)) return LKS_ERROR_STATE_IMPOSSIBLE;
    // Marks where the imported learning ends: a state imported after 500 samples keeps 500 here
    // while its sample count goes on.
    for (Channel &c : l->channel) c.state.imported_at = c.state.samples;
    return LKS_OK;
}

}  // extern "C"
