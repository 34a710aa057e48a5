/* larkspur's continual learner: a series arrives one value at a time; for
 * each value the learner scores the forecast it made for it, learns from it
 * (a GRU network trained on the latest values by back-propagation through
 * time, linear models of every order refitted at every value, and weights
 * of the three by their recent errors) and forecasts the next value, with an
 * interval and an anomaly flag. Every result is the same bits on every
 * target. For C and C++ alike.
 *
 *     static uint64_t memory[LKS_LEARNER_WORDS];        // or lks_learner_size() bytes, 8-aligned
 *     lks_config config = lks_default_config();
 *     config.flash = &my_flash;                          // optional: checkpoints
 *     lks_learner *learner;
 *     if (lks_init(memory, sizeof memory, &config, &learner) != LKS_OK) ...
 *     lks_load(learner, NULL);                          // resume the newest checkpoint, if any
 *     for (;;) {
 *         lks_result r;
 *         lks_add(learner, read_sensor(), &r);           // r.next_forecast, r.next_low .. r.next_high
 *     }
 *
 * What fixes memory is a build setting (LARKSPUR_STREAM_WINDOW, _HIDDEN,
 * _AR_ORDER, ...: compile definitions of the library, see stream_model.h);
 * how the learner runs is its configuration, given at run time (lks_config).
 * Nothing is allocated: the learner lives in the memory its user gives, and
 * two learners in two buffers are independent (one at a time: the network's
 * step functions share a scratch). A learner is used where it was set up: to
 * move it, export its state and import it elsewhere.
 *
 * Every function returns LKS_OK or an error code, and changes nothing when it
 * fails (but lks_add, whose value is taken whatever a due checkpoint does).
 */
#ifndef LARKSPUR_STREAM_H
#define LARKSPUR_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "stream_settings.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum lks_status {
    LKS_OK = 0,
    LKS_ERROR_NULL = -1,            /* a pointer that must be given is null */
    LKS_ERROR_MEMORY_SMALL = -2,    /* the memory is smaller than lks_learner_size() */
    LKS_ERROR_MEMORY_ALIGN = -3,    /* the memory is not aligned to LKS_LEARNER_ALIGN */
    LKS_ERROR_CONFIG = -4,          /* a setting out of its range (lks_config says each) */
    LKS_ERROR_FLASH_GEOMETRY = -5,  /* sector or page size not a power of two, a page larger than
                                       LKS_FLASH_PAGE_LIMIT or a sector, the region not whole sectors */
    LKS_ERROR_FLASH_SMALL = -6,     /* the region holds fewer than two slots (lks_flash_region_size) */
    LKS_ERROR_VALUE = -7,           /* not finite, above LKS_VALUE_LIMIT or, but 0, below LKS_VALUE_LEAST */
    LKS_ERROR_NO_FLASH = -8,        /* a checkpoint asked for, and no flash device configured */
    LKS_ERROR_FLASH_READ = -9,      /* the read callback failed */
    LKS_ERROR_FLASH_ERASE = -10,    /* the erase callback failed */
    LKS_ERROR_FLASH_PROGRAM = -11,  /* the program callback failed */
    LKS_ERROR_FLASH_VERIFY = -12,   /* a slot read back is not what was written (lks_problem says how) */
    LKS_ERROR_NOT_FINITE = -13,     /* the learning state is not finite: not saved */
    LKS_ERROR_NO_CHECKPOINT = -14,  /* no valid checkpoint in the region */
    LKS_ERROR_STATE_SIZE = -15,     /* a state of another length, or a buffer too small for one */
    LKS_ERROR_STATE_FORMAT = -16,   /* not a state, or another format version, shape or settings */
    LKS_ERROR_STATE_CRC = -17,      /* its CRC does not hold: changed or cut on the way */
    LKS_ERROR_STATE_IMPOSSIBLE = -18 /* a field this build could not have written (lks_problem says which) */
} lks_status;

/* A short text for a status. */
const char *lks_status_text(int status);

/* The values a learner takes. */
#define LKS_VALUE_LIMIT 1e18
#define LKS_VALUE_LEAST 1e-15

/* The flash (or any erasable store) where checkpoints go: the learner's
 * region of it, and the callbacks that reach it. Offsets are the device's
 * own, from offset to offset + size. Each callback returns 0 on success and
 * anything else on failure, which the learner reports (the other slot, the
 * newest complete checkpoint, stays as it was). */
typedef struct lks_flash {
    void *context; /* given back to every callback */
    int (*read)(void *context, uint32_t offset, void *buffer, uint32_t size);
    int (*erase)(void *context, uint32_t offset);                                  /* one sector, at its start */
    int (*program)(void *context, uint32_t offset, const void *data, uint32_t size); /* one page, at its start */
    uint32_t sector_size; /* the erase unit: a power of two */
    uint32_t page_size;   /* the program unit: a power of two, at most the sector and LKS_FLASH_PAGE_LIMIT */
    uint32_t offset;      /* the region: whole sectors, at least lks_flash_region_size(sector_size) */
    uint32_t size;
} lks_flash;

#define LKS_FLASH_PAGE_LIMIT 1024

/* The least region that holds the two slots, for a sector size. Two slots
 * take turns: a save writes the one that does not hold the newest checkpoint,
 * so a reset at any instant leaves the last complete checkpoint. */
uint32_t lks_flash_region_size(uint32_t sector_size);

typedef struct lks_config {
    float coverage;            /* the share of values the intervals are to hold: 0.5 to 0.995 (0.9) */
    float anomaly_factor;      /* flag a value beyond this many times the errors' 98th percentile:
                                  1 to 100 (2) */
    uint32_t checkpoint_every; /* samples between checkpoints lks_add saves: 0 for none (3600) */
    int learning;              /* non-zero: the network trains on every value; 0: forecasts only (1) */
    uint32_t event_limit;      /* the values an event lasts before it is taken as the series' new normal
                                  and learned: 1 to 100000 (LARKSPUR_STREAM_EVENT_LIMIT, 200) */
    uint32_t budget;           /* instructions a value may take on a Cortex-M33: 0 for no bound (every
                                  value trains two epochs over the window), or lks_budget_least(cores) and up:
                                  the forecast runs the network one step a value, and its training goes
                                  in slices, the same bits on every target (LARKSPUR_STREAM_BUDGET, 0) */
    uint32_t cores;            /* 1, or 2 with a budget: the network's training runs in lks_train, called
                                  on a second core, and lks_add takes each round's update over at the
                                  value the one-core schedule gives: the same bits as one core that has
                                  the same training time a value (learner_train_allowance) (1) */
    uint32_t channels;         /* values a sample has: the build's, LKS_CHANNELS (lks_add_sample) */
    uint32_t horizon;          /* samples ahead forecast: the build's, LKS_HORIZON (lks_get_ahead) */
    const lks_flash *flash;    /* where checkpoints go; NULL: none (NULL). Copied by lks_init. */
} lks_config;

/* The configuration the firmware's build settings give (in parentheses above). */
lks_config lks_default_config(void);

/* The least budget a value (lks_config.budget) that still trains the network,
 * in Cortex-M33 instructions, on one core or two (the first core's share). */
uint32_t lks_budget_least(uint32_t cores);

/* The memory a learner takes, in bytes, and its alignment: lks_learner_size()
 * exactly, and LKS_LEARNER_BYTES as a bound known at compile time (for a
 * static buffer), from the build settings. */
size_t lks_learner_size(void);
#define LKS_LEARNER_ALIGN 8
#define LKS_I_ (2 * LARKSPUR_STREAM_CHANNELS)
#define LKS_PARAMS_ (3 * LARKSPUR_STREAM_HIDDEN * (LARKSPUR_STREAM_HIDDEN + LKS_I_) + 4 * LARKSPUR_STREAM_HIDDEN + 1)
#define LKS_W_ LARKSPUR_STREAM_WINDOW
#define LKS_A_ LARKSPUR_STREAM_AR_ORDER
/* the state (network, windows of values and of an event's, a training round's inputs and
 * targets, the carried network state, linear models, two intervals of 200 errors, the rest) */
#define LKS_STATE_BOUND_ (4 * LKS_PARAMS_ + 12 * (LKS_W_ + 1) + 4 * (LKS_I_ + 1) * LKS_W_ + 4 * LARKSPUR_STREAM_HIDDEN + \
                          2 * (LKS_A_ + 2) * (LKS_A_ + 3) + 4 * (LKS_A_ + 2) + 5400 + 1024 + LKS_AHEAD_BYTES_)
/* the forecasts ahead waiting for their values, and each horizon's record */
#define LKS_AHEAD_BYTES_ ((LARKSPUR_STREAM_HORIZON - 1) * (24 * LARKSPUR_STREAM_HORIZON + 2600))
/* one training pass over the window (where it was, once done, a second core's update) */
#define LKS_PASS_BYTES_ (4 * (LKS_W_ + 1) * LARKSPUR_STREAM_HIDDEN + 12 * LKS_W_ * LARKSPUR_STREAM_HIDDEN)
#define LKS_NEXT_BYTES_ (12 * LKS_PARAMS_ + 4)
#define LKS_TRAINING_BYTES_ (4 * LKS_PARAMS_ + 4 * LKS_I_ * (LKS_W_ + 1) + 8 * LKS_W_ + 4 * LARKSPUR_STREAM_HIDDEN + \
                             (LKS_PASS_BYTES_ > LKS_NEXT_BYTES_ ? LKS_PASS_BYTES_ : LKS_NEXT_BYTES_))
#define LKS_INCOMING_BOUND_ (LKS_STATE_BOUND_ + 8 * LKS_PARAMS_)
/* a channel's (its state, a state coming in or the training's working memory, the linear
 * models' scratch, the forecasts ahead's), every channel's, and the flash page and the rest */
#define LKS_CHANNEL_BYTES_ \
    (LKS_INCOMING_BOUND_ + \
     (LKS_TRAINING_BYTES_ > LKS_INCOMING_BOUND_ ? LKS_TRAINING_BYTES_ : LKS_INCOMING_BOUND_) + \
     2 * (LKS_A_ + 1) * (LKS_A_ + 2) + 12 * (LKS_A_ + 2) + 4 * LARKSPUR_STREAM_HIDDEN + 64 + 4 * LARKSPUR_STREAM_HORIZON + \
     (LARKSPUR_STREAM_HORIZON > 1 ? 8 * (LKS_A_ + 1) * 8 : 0))
#define LKS_LEARNER_BYTES (LARKSPUR_STREAM_CHANNELS * LKS_CHANNEL_BYTES_ + 1024 + 160 + 256)

typedef struct lks_learner lks_learner;

/* Sets up a learner in `memory` (size bytes, LKS_LEARNER_ALIGN-aligned), fresh:
 * nothing learned. Checks the configuration and the flash's geometry; reads
 * nothing from the flash (lks_load does). */
int lks_init(void *memory, size_t size, const lks_config *config, lks_learner **learner);

/* What one value brought. */
typedef struct lks_result {
    uint64_t sample;        /* its number, from 1 */
    int forecast_made;      /* 0 for the first value: nothing to score */
    int missing;            /* the sample had no value in this channel: nothing scored or learned, and
                               the forecast holds its place (forecast is the one made for it) */
    double forecast;        /* the forecast made for it */
    double error;           /* the value minus the forecast */
    int has_interval;       /* an interval was made for it (after the first few values): */
    double low, high;       /*   its ends */
    int inside;             /*   and whether the value fell in it */
    int anomaly;            /* flagged: far outside what the errors so far allow, or a sensor stuck:
                               in an event, and not learned from */
    uint64_t event;         /* the event it is in, opened, ended or made the new normal: 1, 2, ...; 0: none */
    int event_opened;       /* it opened the event */
    uint32_t event_ended;   /* > 0: it is back in the normal band (not flagged), and the event ended
                               after this many values, none of them learned */
    uint32_t regime_change; /* > 0: the event lasted event_limit values and is the series' new normal:
                               this many values, learned after all (this one, not flagged, with them) */
    int linear_reset;       /* the linear models' statistics overflowed and started again */
    int recovered;          /* the state went non-finite: 1, the network came back from the newest
                               checkpoint; 2, it started again (the stream goes on either way) */
    uint64_t recovered_from; /*   the checkpoint's sample, with 1 */
    int saved;              /* a checkpoint was due: 1 saved, or an error code; 0 none due */
    int saved_slot;         /*   the slot it went to, 0 or 1 */
    double forecast_offset; /* the forecast's distance from the learner's origin (its precision's scale) */
    double next_forecast;   /* the forecast for the next value */
    int next_has_interval;  /* and its interval, once there is one */
    double next_low, next_high;
} lks_result;

/* Takes one value (|value| <= LKS_VALUE_LIMIT, finite, 0 or |value| >=
 * LKS_VALUE_LEAST; else LKS_ERROR_VALUE and nothing changes), on a learner of
 * one channel (else LKS_ERROR_CONFIG: lks_add_sample). */
int lks_add(lks_learner *learner, double value, lks_result *result);

/* ---- several channels ---- */

/* The values a sample has: the build setting LARKSPUR_STREAM_CHANNELS (1 to
 * 16, 1 by default), which fixes memory. Every channel has its own scaling,
 * linear models, intervals, events and forecasts ahead, and a network of its
 * own that sees every channel (each one's latest value and the change its
 * linear models expect) and learns its own channel's next change. */
#define LKS_CHANNELS LARKSPUR_STREAM_CHANNELS

/* Takes one sample: values[c] for channel c, where present is NULL or
 * present[c] is non-zero; a channel without its value learns nothing from
 * this sample, and its forecast holds the value's place in its window. Every
 * given value as lks_add takes it; the first sample (after a fresh start) has
 * every value, and every sample one at least: else LKS_ERROR_VALUE, and
 * nothing changes. results[c] (LKS_CHANNELS of them) is channel c's. */
int lks_add_sample(lks_learner *learner, const double *values, const int *present, lks_result *results);

/* Counts an input that was not a value (a console's rejected line): the state's count of inputs. */
int lks_skip(lks_learner *learner);

/* Where the learner stands. */
typedef struct lks_info {
    uint64_t samples;          /* values taken */
    uint64_t inputs;           /* values and skipped inputs */
    uint64_t imported_at;      /* the samples of the state last imported (0: none) */
    int newest_slot;           /* the newest valid checkpoint's slot, 0 or 1; -1: none known */
    uint64_t newest_samples;   /*   its samples */
    int checkpoint_due;        /* inputs taken since the last save or load */
} lks_info;
int lks_get_info(const lks_learner *learner, lks_info *info);

/* The budget a value that gives one core the training time a value that
 * `config` gives (with cores = 2: the second core's): the same schedule, and so
 * the same bits, where a build for two cores runs on a chip with one. 0 when
 * config has no budget. */
uint32_t lks_one_core_budget(const lks_config *config);

/* On the second core of a learner configured with two (cores = 2), over and
 * over: runs the training round lks_add handed over, if any. Returns 1 when
 * it trained, 0 when there was nothing to do (or the learner is NULL). Every
 * other call belongs to the first core; those that replace the learning state
 * (lks_load, lks_import, lks_forget) wait for a round under way to finish. */
int lks_train(lks_learner *learner);

/* The most instructions a value takes on a Cortex-M33 with this learner's
 * configuration: its budget, or without one an estimate (at one instruction
 * a cycle, a 150 MHz core keeps up with 150e6 / this many values a second). */
uint32_t lks_sample_instructions(const lks_learner *learner);

/* ---- forecasts further ahead ---- */

/* The samples ahead a learner forecasts: the build setting LARKSPUR_STREAM_HORIZON
 * (1 to 64, 1 by default), which fixes memory. Forecast h samples ahead is a
 * weighing, by their errors h samples ahead, of the last value repeated, the
 * linear models fed their own forecasts and the network fed its own; each
 * horizon has its own interval, whose coverage is kept by its own errors (an
 * h-step forecast is scored when its value comes, h samples later). */
#define LKS_HORIZON LARKSPUR_STREAM_HORIZON

/* The latest forecasts: [h - 1] for h samples after the latest ([0] is
 * lks_result's next_forecast and its interval). */
typedef struct lks_ahead {
    uint64_t sample;   /* the latest sample (0: none yet, nothing below) */
    uint32_t horizon;  /* LKS_HORIZON */
    double forecast[LKS_HORIZON];
    double forecast_offset[LKS_HORIZON]; /* its distance from the learner's origin (its precision's scale) */
    int has_interval[LKS_HORIZON];
    double low[LKS_HORIZON], high[LKS_HORIZON];
} lks_ahead;
int lks_get_ahead(const lks_learner *learner, lks_ahead *ahead);
/* The same for a channel, 0 to LKS_CHANNELS - 1 (else LKS_ERROR_CONFIG); lks_get_ahead is channel 0's. */
int lks_channel_ahead(const lks_learner *learner, uint32_t channel, lks_ahead *ahead);

/* How the forecasts h samples ahead have done (h from 1 to LKS_HORIZON, else LKS_ERROR_CONFIG). */
typedef struct lks_ahead_scores {
    uint32_t h;
    uint64_t scored;      /* forecasts whose values came */
    double model_mse;     /* their mean squared error */
    double naive_mse;     /* that of the last value repeated */
    uint64_t intervals;   /* of them with an interval */
    uint64_t inside;      /*   and the value inside it */
    double mean_width;    /* the intervals' mean width */
} lks_ahead_scores;
int lks_get_ahead_scores(const lks_learner *learner, uint32_t h, lks_ahead_scores *scores);
int lks_channel_ahead_scores(const lks_learner *learner, uint32_t channel, uint32_t h, lks_ahead_scores *scores);

/* How the forecasts have done so far. */
typedef struct lks_scores {
    uint64_t scored;          /* forecasts scored: every value's but the first */
    double model_mse;         /* the learner's mean squared error */
    double naive_mse;         /* that of "next = last" */
    double linear_mse;        /* the linear models' alone */
    double network_mse;       /* the network's alone */
    float weights[3];         /* the weights now of "next = last", the linear models, the network */
    uint64_t intervals;       /* values that had an interval */
    uint64_t inside;          /*   and fell in it */
    double mean_width;        /* the intervals' mean width */
    double naive_mean_width;  /* that of the same method on "next = last" */
    double median_width;      /* the intervals' median width (a running estimate, exact up to 5 values) */
    double naive_median_width;
    uint64_t anomalies;       /* values flagged */
    uint64_t events;          /* events: runs of flagged values */
    uint64_t regimes;         /* changes of regime */
} lks_scores;
int lks_get_scores(const lks_learner *learner, lks_scores *scores);
/* The same for a channel, 0 to LKS_CHANNELS - 1 (else LKS_ERROR_CONFIG); lks_get_scores is channel 0's. */
int lks_channel_scores(const lks_learner *learner, uint32_t channel, lks_scores *scores);

/* Why the last state refused (a slot, an import, a read-back) was refused, in words. */
const char *lks_problem(const lks_learner *learner);

/* ---- checkpoints, through the flash device ---- */

/* Why each slot was passed over by lks_load, in the order found. */
typedef struct lks_load_report {
    int slot;           /* the slot resumed, 0 or 1; -1: none */
    int any_content;    /* a slot held something (valid or not) */
    int ignored_count;
    int ignored_slot[2];
    char ignored_why[2][200];
} lks_load_report;

/* Makes the newest valid checkpoint the learner's state (the learner must be
 * fresh, as lks_init leaves it). LKS_ERROR_NO_CHECKPOINT: none, the learner
 * stays fresh. report may be NULL. */
int lks_load(lks_learner *learner, lks_load_report *report);

/* Saves the learning state into the slot that does not hold the newest
 * checkpoint, and reads it back to check it. slot (may be NULL) tells which. */
int lks_save(lks_learner *learner, int *slot);

/* Erases both slots, the older first, and starts the learner fresh. On a
 * failed erase the slots keep their order (the next save is still the
 * newest) and the learner still starts fresh. */
int lks_forget(lks_learner *learner);

/* ---- the state as bytes, for any link ---- */

/* The bytes of a state: the slot's layout, a header (format, shape,
 * settings), the state, and a CRC-32 over both. */
size_t lks_state_size(void);

/* Writes the learner's state into buffer (at least lks_state_size() bytes). */
int lks_export(const lks_learner *learner, void *buffer, size_t size);

/* Checks a state whole (length, format, shape, settings, CRC, every field)
 * and only then makes it the learner's. */
int lks_import(lks_learner *learner, const void *bytes, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* LARKSPUR_STREAM_H */
