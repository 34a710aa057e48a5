// The stream firmware: learns a series that arrives over the console, one value
// a line (with several channels, a value a channel, comma-separated),
// forecasting each next value before it comes.
//
//   start-up   clock at exactly 150 MHz, LED pin, console, banner and settings,
//              then the learning state from the newest valid checkpoint in
//              flash, or a fresh start
//   per line   a sample: its line (number, value, the forecast made for it, the
//              error), then learning from the window that ends with it and the
//              forecast of the next one; a checkpoint every CHECKPOINT_EVERY
//              samples; anything else: one line saying why it was rejected, and
//              nothing else changes
//   commands   "end": a checkpoint, then the summary (samples, rejected lines,
//              the model's and the naive forecast's mean squared errors);
//              "status": where the stream stands; "ahead": the latest
//              forecasts, 1 to the horizon samples ahead, with their intervals
//              (after every sample with AHEAD_EVERY); "forget": erase the
//              checkpoints and start again from nothing; "export": the
//              learning state as "state ..." lines, which sent back make it
//              the learning state again, here or on another board
//   end        at the end of the input (only the host's can end): a checkpoint,
//              the summary, then idle for ever
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "config/board_config.h"
#include "larkspur_stream.h"
#include "line_reader.h"
#include "sdk_flash.h"
#include "state_transfer.h"

namespace {

// The learner's memory, and the flash where its checkpoints go.
alignas(LKS_LEARNER_ALIGN) unsigned char memory[LKS_LEARNER_BYTES];
lks_learner *learner;
lks_flash flash;
LineReader reader;

unsigned long long ull(uint64_t n) { return static_cast<unsigned long long>(n); }

lks_info info(void) {
    lks_info i;
    lks_get_info(learner, &i);
    return i;
}

char slot_name(int slot) { return slot == 0 ? 'A' : 'B'; }

constexpr uint32_t INPUT_POLL_US = 100000;

void print_banner(void) {
    puts("larkspur-stream: learns your series as it arrives, one value a line");
    printf("window %d, %d epochs a sample, rate %g, hidden units %d, interval %d%%\n", STREAM_WINDOW, STREAM_EPOCHS,
           static_cast<double>(STREAM_RATE), STREAM_HIDDEN, STREAM_COVERAGE);
    if constexpr (LKS_CHANNELS > 1)
        printf("%d channels: a sample is %d values on a line, comma-separated; an empty cell has no value\n",
               LKS_CHANNELS, LKS_CHANNELS);
}

// What a channel's lines begin with: nothing with one channel.
const char *channel_tag(int channel) {
    static char tag[16];
    if (LKS_CHANNELS == 1) return "";
    snprintf(tag, sizeof tag, "channel %d: ", channel + 1);
    return tag;
}

// At one instruction a cycle, as the Cortex-M33 runs this code.
constexpr double CLOCK_HZ = 150e6;

void print_speed(const lks_config &config) {
    const uint32_t most = lks_sample_instructions(learner);
    const char *training = config.cores == 2   ? ", the network trains on the second core"
                           : config.budget > 0 ? ", the network trains in slices within it"
                                               : "";
    printf("keeps up with %.0f samples a second at 150 MHz: at most %lu instructions a sample%s\n",
           floor(CLOCK_HZ / most), static_cast<unsigned long>(most), training);
}

// The second core's work: the rounds the first hands over (a build for one core
// has no use for it, nor for the next).
[[noreturn, maybe_unused]] void train_for_ever(void) {
    for (;;) lks_train(learner);
}

[[maybe_unused]] lks_config on_one_core(lks_config config) {
    config.budget = lks_one_core_budget(&config);
    config.cores = 1;
    return config;
}

void print_ready(void) {
    const lks_info i = info();
    printf("ready: %llu samples learned, next line %llu\n", ull(i.samples), ull(i.inputs) + 1);
}

// The power of ten of |v|'s leading digit (v != 0), by comparisons alone.
int decimal_exponent(double v) {
    double magnitude = fabs(v);
    int e = 0;
    while (magnitude >= 10.0) {
        magnitude /= 10.0;
        ++e;
    }
    while (magnitude < 1.0) {
        magnitude *= 10.0;
        --e;
    }
    return e;
}

// Significant digits that show a forecast to the precision of its offset
// from the origin: 6 of the offset's own, and all those of the origin above
// them (up to a double's 17).
int forecast_digits(double forecast, double offset) {
    if (offset == 0.0 || forecast == 0.0) return 15;
    const int digits = 6 + decimal_exponent(forecast) - decimal_exponent(offset);
    return digits < 6 ? 6 : digits > 17 ? 17 : digits;
}

// Text added to a line: at its end, within its size.
struct LineText {
    char *text;
    size_t size, at;
};
void add_text(LineText *line, const char *format, ...) __attribute__((format(printf, 2, 3)));
void add_text(LineText *line, const char *format, ...) {
    if (line->at >= line->size) return;
    va_list args;
    va_start(args, format);
    // The analyzer loses va_start here when the format is not the first argument.
    const size_t room = line->size - line->at;
    const int used = vsnprintf(line->text + line->at, room, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    line->at += used < 0 ? 0 : static_cast<size_t>(used);
}

// A value as it came, to a double's 15 digits; the forecast made for it and
// its interval, to the digits the forecast's offset from the origin has;
// whether the value fell in it, and whether it was flagged.
void add_sample(LineText *line, const lks_result &scored, double value) {
    if (scored.missing) {
        const int digits = forecast_digits(scored.forecast, scored.forecast_offset);
        add_text(line, "x=none  forecast=%.*g", digits, scored.forecast);
        return;
    }
    if (!scored.forecast_made) {
        add_text(line, "x=%.15g  forecast=none", value);
        return;
    }
    const int digits = forecast_digits(scored.forecast, scored.forecast_offset);
    add_text(line, "x=%.15g  forecast=%.*g  error=%+g  ", value, digits, scored.forecast,
             static_cast<double>(scored.error));
    if (scored.has_interval)
        add_text(line, "interval=%.*g..%.*g %s%s", digits, scored.low, digits, scored.high,
                 scored.inside ? "in" : "out", scored.anomaly ? "  anomaly" : "");
    else
        add_text(line, "interval=none");
}

// "#N  " and every channel's part ("1: ...  |  2: ..." with several), written
// whole, in one piece: a reset cuts the console between lines where it can.
void print_sample(const lks_result *scored, const double *values) {
    static char text[64 + 192 * LKS_CHANNELS];  // static: the board's stack is small
    LineText line = {text, sizeof text, 0};
    add_text(&line, "#%llu  ", ull(scored[0].sample));
    for (int k = 0; k < LKS_CHANNELS; ++k) {
        if (LKS_CHANNELS > 1) add_text(&line, "%s%d: ", k > 0 ? "  |  " : "", k + 1);
        add_sample(&line, scored[k], values[k]);
    }
    printf("%s\n", text);  // one write where the console allows: puts would add its line end in another
}

// The fan of a channel's latest forecasts, to the digits of each one's offset
// from the origin, in one write: "ahead #N  +1=F [L..U]  +2=F [none]  ...",
// with several channels "ahead #N channel C  +1=...".
void print_channel_ahead(int channel) {
    static lks_ahead ahead;  // static: the board's stack is small
    static char text[48 + 96 * LKS_HORIZON];
    lks_channel_ahead(learner, static_cast<uint32_t>(channel), &ahead);
    if (ahead.sample == 0) {
        puts("ahead: no sample yet");
        return;
    }
    LineText line = {text, sizeof text, 0};
    add_text(&line, "ahead #%llu", ull(ahead.sample));
    if (LKS_CHANNELS > 1) add_text(&line, " channel %d", channel + 1);
    for (uint32_t k = 0; k < ahead.horizon; ++k) {
        const int digits = forecast_digits(ahead.forecast[k], ahead.forecast_offset[k]);
        const unsigned long h = k + 1;
        if (ahead.has_interval[k])
            add_text(&line, "  +%lu=%.*g [%.*g..%.*g]", h, digits, ahead.forecast[k], digits, ahead.low[k], digits,
                     ahead.high[k]);
        else
            add_text(&line, "  +%lu=%.*g [none]", h, digits, ahead.forecast[k]);
    }
    printf("%s\n", text);
}

void print_ahead(void) {
    if (info().samples == 0) {
        puts("ahead: no sample yet");
        return;
    }
    for (int k = 0; k < LKS_CHANNELS; ++k) print_channel_ahead(k);
}

void print_rejected(const char *reason) {
    char excerpt[25];
    line_excerpt(&reader, excerpt);
    const unsigned long long line = info().inputs;
    if (excerpt[0] && strcmp(reason, EMPTY_LINE) != 0) printf("line %llu rejected: %s: \"%s\"\n", line, reason, excerpt);
    else printf("line %llu rejected: %s\n", line, reason);
}

// Every horizon's record: "ahead +h: model MSE X, last repeated MSE Y, over K
// forecasts; interval 90%: P% of M inside, mean width W".
[[maybe_unused]] void print_ahead_scores(int channel) {
    for (uint32_t h = 1; h <= LKS_HORIZON; ++h) {
        lks_ahead_scores a;
        lks_channel_ahead_scores(learner, static_cast<uint32_t>(channel), h, &a);
        printf("%sahead +%lu: model MSE %.6g, last repeated MSE %.6g, over %llu forecasts; interval %d%%: ",
               channel_tag(channel), static_cast<unsigned long>(h), a.model_mse, a.naive_mse, ull(a.scored),
               STREAM_COVERAGE);
        if (a.intervals > 0)
            printf("%.1f%% of %llu inside, mean width %.6g\n",
                   100.0 * static_cast<double>(a.inside) / static_cast<double>(a.intervals), ull(a.intervals),
                   a.mean_width);
        else
            puts("none");
    }
}

// A channel's scores; its model/naive ratio (negative: the series never changed).
double print_channel_summary(int channel) {
    const lks_info i = info();
    lks_scores sc;
    lks_channel_scores(learner, static_cast<uint32_t>(channel), &sc);
    const char *tag = channel_tag(channel);
    printf("%smodel MSE %.6g, naive MSE %.6g (next = last), over samples 2 to %llu", tag, sc.model_mse, sc.naive_mse,
           ull(i.samples));
    if (LKS_CHANNELS > 1 && sc.scored + 1 < i.samples)
        printf(", %llu of them without a value", ull(i.samples - 1 - sc.scored));
    printf("\n");
    if (i.imported_at > 0)
        printf("%slearned elsewhere up to sample %llu (an imported state), here since\n", tag, ull(i.imported_at));
    printf("%salone: linear MSE %.6g, network MSE %.6g; weights now: naive %.2f, linear %.2f, network %.2f\n", tag,
           sc.linear_mse, sc.network_mse, static_cast<double>(sc.weights[0]), static_cast<double>(sc.weights[1]),
           static_cast<double>(sc.weights[2]));
    if (sc.intervals > 0)
        printf("%sinterval %d%%: %.1f%% of %llu values inside, mean width %.6g, median %.6g (next = last's %.6g, "
               "median %.6g)\n",
               tag, STREAM_COVERAGE, 100.0 * static_cast<double>(sc.inside) / static_cast<double>(sc.intervals),
               ull(sc.intervals), sc.mean_width, sc.median_width, sc.naive_mean_width, sc.naive_median_width);
    printf("%sanomalies: %llu flagged in %llu events, %llu changes of regime\n", tag, ull(sc.anomalies),
           ull(sc.events), ull(sc.regimes));
    if constexpr (LKS_HORIZON > 1) print_ahead_scores(channel);
    const double ratio = sc.naive_mse > 0.0 ? sc.model_mse / sc.naive_mse : -1.0;
    if (LKS_CHANNELS == 1) return ratio;
    if (ratio >= 0.0) printf("%smodel/naive %.4f\n", tag, ratio);
    else printf("%smodel/naive - (the series never changed: nothing to beat)\n", tag);
    return ratio;
}

// The summary; with several channels, each one's, then the geometric mean of
// their model/naive ratios (over those that changed).
void print_summary(void) {
    const lks_info i = info();
    printf("summary after line %llu: %llu samples, %llu lines rejected\n", ull(i.inputs), ull(i.samples),
           ull(i.inputs - i.samples));
    if (i.samples < 2) {
        puts("no forecasts scored yet: the first sample has none");
        puts("model/naive -");
        return;
    }
    double log_sum = 0.0, ratio = -1.0;
    int changed = 0;
    for (int k = 0; k < LKS_CHANNELS; ++k) {
        ratio = print_channel_summary(k);
        if (ratio >= 0.0) log_sum += log(ratio), ++changed;
    }
    if (changed == 0) puts("model/naive - (the series never changed: nothing to beat)");
    else if (LKS_CHANNELS == 1) printf("model/naive %.4f\n", ratio);
    else printf("model/naive %.4f (the geometric mean over %d channels)\n", exp(log_sum / changed), changed);
}

// "checkpoint saved at sample N (slot X)", or why it was not.
void print_save(int status, int slot) {
    const unsigned long long sample = info().samples;
    if (status == LKS_OK)
        printf("checkpoint saved at sample %llu (slot %c)\n", sample, slot_name(slot));
    else if (status == LKS_ERROR_NOT_FINITE)
        printf("checkpoint at sample %llu not saved: the learning state is not finite\n", sample);
    else if (status == LKS_ERROR_FLASH_VERIFY)
        printf("checkpoint at sample %llu not saved: slot %c fails its check after writing: %s\n", sample,
               slot_name(slot), lks_problem(learner));
    else
        printf("checkpoint at sample %llu not saved: the flash could not be written\n", sample);
}

void save(void) {
    int slot = -1;
    const int status = lks_save(learner, &slot);
    print_save(status, slot);
}

// The newest valid checkpoint, or a fresh start; a line for every slot passed over.
void resume(void) {
    static lks_load_report report;  // static: the board's stack is small
    const int status = lks_load(learner, &report);
    for (int k = 0; k < report.ignored_count; ++k)
        printf("checkpoint slot %c ignored: %s\n", slot_name(report.ignored_slot[k]), report.ignored_why[k]);
    if (status != LKS_OK) {
        puts(report.any_content ? "starting fresh: no valid checkpoint" : "starting fresh: no checkpoint");
        return;
    }
    const lks_info i = info();
    printf("resumed at sample %llu (line %llu) from slot %c\n", ull(i.samples), ull(i.inputs), slot_name(report.slot));
}

// A line of an incoming state, or the end of one.
void take_transfer_line(void) {
    const char *why = nullptr;
    switch (transfer_take(learner, reader.text, reader.length, &why)) {
    case TransferStep::Taken:
        break;
    case TransferStep::Imported: {
        const lks_info i = info();
        printf("imported a state at sample %llu (line %llu)\n", ull(i.samples), ull(i.inputs));
        save();
        print_ready();
        break;
    }
    case TransferStep::Refused:
        printf("import refused, nothing changed: %s\n", why);
        break;
    }
}

// A channel's events: "event K from sample N", ..., each on its own line.
void print_events(const lks_result &r, int channel) {
    const char *tag = channel_tag(channel);
    if (r.event_opened) printf("%sevent %llu from sample %llu\n", tag, ull(r.event), ull(r.sample));
    if (r.event_ended)
        printf("%sevent %llu ended at sample %llu: %lu samples\n", tag, ull(r.event), ull(r.sample),
               static_cast<unsigned long>(r.event_ended));
    if (r.regime_change)
        printf("%sevent %llu is the new normal at sample %llu: %lu samples learned\n", tag, ull(r.event),
               ull(r.sample), static_cast<unsigned long>(r.regime_change));
    if (r.linear_reset)
        printf("%slinear models reset after sample %llu: their statistics overflowed\n", tag, ull(r.sample));
}

void take_sample(const Line &line) {
    static lks_result results[LKS_CHANNELS];  // static: the board's stack is small
    if (lks_add_sample(learner, line.values, line.present, results) != LKS_OK) {
        // The line's values are all ones the learner takes: a value missing from the first sample.
        lks_skip(learner);
        print_rejected("the first sample has a value in every channel");
        return;
    }
    print_sample(results, line.values);
    for (int k = 0; k < LKS_CHANNELS; ++k) print_events(results[k], k);
    const lks_result &r = results[0];
    if (r.recovered == 1)
        printf("learning state not finite after sample %llu: back to the network of the checkpoint at sample %llu "
               "(slot %c), the linear models start again\n",
               ull(r.sample), ull(r.recovered_from), slot_name(info().newest_slot));
    else if (r.recovered == 2)
        printf("learning state not finite after sample %llu: the network and the linear models start again\n",
               ull(r.sample));
    if (r.saved) print_save(r.saved == 1 ? LKS_OK : r.saved, r.saved_slot);
    if constexpr (AHEAD_EVERY) print_ahead();
}

bool is_command(LineKind kind) {
    return kind == LineKind::End || kind == LineKind::Status || kind == LineKind::Ahead || kind == LineKind::Export ||
           kind == LineKind::Forget;
}

void handle(const Line &line) {
    if (line.kind != LineKind::Transfer && transfer_open()) {
        // Up to its end, a transfer's lines are its own; a command ends it.
        const bool command = is_command(line.kind);
        if (const char *why = transfer_interrupt(command)) printf("import refused, nothing changed: %s\n", why);
        if (!command) return;
    }
    switch (line.kind) {
    case LineKind::Sample:
        take_sample(line);
        break;
    case LineKind::Rejected:
        lks_skip(learner);
        print_rejected(line.reason);
        break;
    case LineKind::End:
        if (info().checkpoint_due) save();
        print_summary();
        break;
    case LineKind::Status:
        print_ready();
        break;
    case LineKind::Ahead:
        print_ahead();
        break;
    case LineKind::Export:
        transfer_export(learner);
        break;
    case LineKind::Transfer:
        take_transfer_line();
        break;
    case LineKind::Forget:
        if (lks_forget(learner) != LKS_OK)
            puts("checkpoints not erased: the flash could not be written; a restart may resume them");
        puts("forgot everything: starting fresh");
        print_ready();
        break;
    }
}

}  // namespace

int main(void) {
    sys_clock_init();
    led_pin_init();
    stdio_init_all();
    flash = sdk_flash_device();
    lks_config config = lks_default_config();
    config.checkpoint_every = CHECKPOINT_EVERY;
    config.budget = STREAM_BUDGET;
    config.cores = STREAM_CORES;
    if constexpr (STREAM_CORES == 2) {
        // A chip with one core runs the one-core schedule with the same
        // training time a value: the same bits.
        if (board_cores() < 2) config = on_one_core(config);
    }
    config.flash = &flash;
    if (lks_init(memory, sizeof memory, &config, &learner) != LKS_OK) panic("the learner's set-up failed");
    if constexpr (STREAM_CORES == 2) {
        if (config.cores == 2) board_start_core1(train_for_ever);
    }
    print_banner();
    print_speed(config);
    resume();
    print_ready();

    for (;;) {
        const int byte = getchar_timeout_us(INPUT_POLL_US);
        if (byte == PICO_ERROR_TIMEOUT) continue;
        if (byte < 0) break;  // the input has ended
        if (line_reader_take(&reader, static_cast<char>(byte))) handle(parse_line(&reader));
    }
    if (line_reader_finish(&reader)) handle(parse_line(&reader));
    if (info().checkpoint_due) save();
    print_summary();
    for (;;) sleep_ms(1000);
}
