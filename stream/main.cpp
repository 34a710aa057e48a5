// The stream firmware: learns a series that arrives over the console, one value
// a line, forecasting each next value before it comes.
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

// A value as it came, to a double's 15 digits; the forecast made for it and
// its interval, to the digits the forecast's offset from the origin has;
// whether the value fell in it, and whether it was flagged. Written whole,
// in one piece: a reset cuts the console between lines where it can.
void print_sample(const lks_result &scored, double value) {
    const unsigned long long n = scored.sample;
    static char line[256];  // static: the board's stack is small
    if (!scored.forecast_made) {
        printf("#%llu  x=%.15g  forecast=none\n", n, value);
        return;
    }
    const int digits = forecast_digits(scored.forecast, scored.forecast_offset);
    const int used = snprintf(line, sizeof line, "#%llu  x=%.15g  forecast=%.*g  error=%+g  ", n, value, digits,
                              scored.forecast, static_cast<double>(scored.error));
    const size_t at = used < 0 ? 0 : static_cast<size_t>(used) < sizeof line ? static_cast<size_t>(used) : sizeof line;
    if (scored.has_interval)
        snprintf(line + at, sizeof line - at, "interval=%.*g..%.*g %s%s", digits, scored.low, digits, scored.high,
                 scored.inside ? "in" : "out", scored.anomaly ? "  anomaly" : "");
    else
        snprintf(line + at, sizeof line - at, "interval=none");
    printf("%s\n", line);  // one write where the console allows: puts would add its line end in another
}

// The fan of the latest forecasts, to the digits of each one's offset from the
// origin, in one write: "ahead #N  +1=F [L..U]  +2=F [none]  ...".
void print_ahead(void) {
    static lks_ahead ahead;  // static: the board's stack is small
    static char line[32 + 96 * LKS_HORIZON];
    lks_get_ahead(learner, &ahead);
    if (ahead.sample == 0) {
        puts("ahead: no sample yet");
        return;
    }
    size_t at = 0;
    auto add = [&at](int used) { at += used < 0 ? 0 : static_cast<size_t>(used); };
    add(snprintf(line, sizeof line, "ahead #%llu", ull(ahead.sample)));
    for (uint32_t k = 0; k < ahead.horizon && at < sizeof line; ++k) {
        const int digits = forecast_digits(ahead.forecast[k], ahead.forecast_offset[k]);
        const unsigned long h = k + 1;
        if (ahead.has_interval[k])
            add(snprintf(line + at, sizeof line - at, "  +%lu=%.*g [%.*g..%.*g]", h, digits, ahead.forecast[k],
                         digits, ahead.low[k], digits, ahead.high[k]));
        else
            add(snprintf(line + at, sizeof line - at, "  +%lu=%.*g [none]", h, digits, ahead.forecast[k]));
    }
    printf("%s\n", line);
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
[[maybe_unused]] void print_ahead_scores(void) {
    for (uint32_t h = 1; h <= LKS_HORIZON; ++h) {
        lks_ahead_scores a;
        lks_get_ahead_scores(learner, h, &a);
        printf("ahead +%lu: model MSE %.6g, last repeated MSE %.6g, over %llu forecasts; interval %d%%: ",
               static_cast<unsigned long>(h), a.model_mse, a.naive_mse, ull(a.scored), STREAM_COVERAGE);
        if (a.intervals > 0)
            printf("%.1f%% of %llu inside, mean width %.6g\n",
                   100.0 * static_cast<double>(a.inside) / static_cast<double>(a.intervals), ull(a.intervals),
                   a.mean_width);
        else
            puts("none");
    }
}

void print_summary(void) {
    const lks_info i = info();
    lks_scores sc;
    lks_get_scores(learner, &sc);
    printf("summary after line %llu: %llu samples, %llu lines rejected\n", ull(i.inputs), ull(i.samples),
           ull(i.inputs - i.samples));
    if (sc.scored == 0) {
        puts("no forecasts scored yet: the first sample has none");
        puts("model/naive -");
        return;
    }
    printf("model MSE %.6g, naive MSE %.6g (next = last), over samples 2 to %llu\n", sc.model_mse, sc.naive_mse,
           ull(i.samples));
    if (i.imported_at > 0)
        printf("learned elsewhere up to sample %llu (an imported state), here since\n", ull(i.imported_at));
    printf("alone: linear MSE %.6g, network MSE %.6g; weights now: naive %.2f, linear %.2f, network %.2f\n",
           sc.linear_mse, sc.network_mse, static_cast<double>(sc.weights[0]), static_cast<double>(sc.weights[1]),
           static_cast<double>(sc.weights[2]));
    if (sc.intervals > 0)
        printf("interval %d%%: %.1f%% of %llu values inside, mean width %.6g, median %.6g (next = last's %.6g, "
               "median %.6g)\n",
               STREAM_COVERAGE, 100.0 * static_cast<double>(sc.inside) / static_cast<double>(sc.intervals),
               ull(sc.intervals), sc.mean_width, sc.median_width, sc.naive_mean_width, sc.naive_median_width);
    printf("anomalies: %llu flagged in %llu events, %llu changes of regime\n", ull(sc.anomalies), ull(sc.events),
           ull(sc.regimes));
    if constexpr (LKS_HORIZON > 1) print_ahead_scores();
    if (sc.naive_mse > 0.0) printf("model/naive %.4f\n", sc.model_mse / sc.naive_mse);
    else puts("model/naive - (the series never changed: nothing to beat)");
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

void take_sample(double value) {
    lks_result r;
    lks_add(learner, value, &r);
    print_sample(r, value);
    if (r.event_opened) printf("event %llu from sample %llu\n", ull(r.event), ull(r.sample));
    if (r.event_ended)
        printf("event %llu ended at sample %llu: %lu samples\n", ull(r.event), ull(r.sample),
               static_cast<unsigned long>(r.event_ended));
    if (r.regime_change)
        printf("event %llu is the new normal at sample %llu: %lu samples learned\n", ull(r.event), ull(r.sample),
               static_cast<unsigned long>(r.regime_change));
    if (r.linear_reset) printf("linear models reset after sample %llu: their statistics overflowed\n", ull(r.sample));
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
        take_sample(line.value);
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
