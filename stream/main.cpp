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
//              "status": where the stream stands; "forget": erase the
//              checkpoints and start again from nothing; "export": the
//              learning state as "state ..." lines, which sent back make it
//              the learning state again, here or on another board
//   end        at the end of the input (only the host's can end): a checkpoint,
//              the summary, then idle for ever
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "checkpoint.h"
#include "config/board_config.h"
#include "learner.h"
#include "line_reader.h"
#include "state_transfer.h"

namespace {

Learner learner;
LineReader reader;

constexpr uint32_t INPUT_POLL_US = 100000;

void print_banner(void) {
    puts("larkspur-stream: learns your series as it arrives, one value a line");
    printf("window %d, %d epochs a sample, rate %g, hidden units %d, interval %d%%\n", STREAM_WINDOW, STREAM_EPOCHS,
           static_cast<double>(STREAM_RATE), STREAM_HIDDEN, STREAM_COVERAGE);
}

void print_ready(void) {
    const StreamState &s = learner.state;
    printf("ready: %llu samples learned, next line %llu\n", ull(s.samples), ull(s.lines) + 1);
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
int forecast_digits(double forecast, float offset) {
    if (offset == 0.0f || forecast == 0.0) return 15;
    const int digits = 6 + decimal_exponent(forecast) - decimal_exponent(offset);
    return digits < 6 ? 6 : digits > 17 ? 17 : digits;
}

// A value as it came, to a double's 15 digits; the forecast made for it and
// its interval, to the digits the forecast's offset from the origin has;
// whether the value fell in it, and whether it was flagged. Written whole,
// in one piece: a reset cuts the console between lines where it can.
void print_sample(const Scored &scored, double value) {
    const unsigned long long n = learner.state.samples;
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

void print_rejected(const char *reason) {
    char excerpt[25];
    line_excerpt(&reader, excerpt);
    const unsigned long long line = learner.state.lines;
    if (excerpt[0] && strcmp(reason, EMPTY_LINE) != 0) printf("line %llu rejected: %s: \"%s\"\n", line, reason, excerpt);
    else printf("line %llu rejected: %s\n", line, reason);
}

void print_summary(void) {
    const StreamState &s = learner.state;
    printf("summary after line %llu: %llu samples, %llu lines rejected\n", ull(s.lines), ull(s.samples),
           ull(s.rejected));
    if (learner_scored(&s) == 0) {
        puts("no forecasts scored yet: the first sample has none");
        puts("model/naive -");
        return;
    }
    const double model = learner_model_mse(&s), naive = learner_naive_mse(&s);
    printf("model MSE %.6g, naive MSE %.6g (next = last), over samples 2 to %llu\n", model, naive,
           ull(s.samples));
    if (s.imported_at > 0)
        printf("learned elsewhere up to sample %llu (an imported state), here since\n", ull(s.imported_at));
    float weights[FORECASTERS];
    combination_weights(&s.final_mix, FORECASTERS, weights);
    printf("alone: linear MSE %.6g, network MSE %.6g; weights now: naive %.2f, linear %.2f, network %.2f\n",
           learner_forecaster_mse(&s, LINEAR), learner_forecaster_mse(&s, NETWORK), static_cast<double>(weights[NAIVE]),
           static_cast<double>(weights[LINEAR]), static_cast<double>(weights[NETWORK]));
    if (s.intervals > 0)
        printf("interval %d%%: %.1f%% of %llu values inside, mean width %.6g (next = last's %.6g)\n",
               STREAM_COVERAGE, 100.0 * static_cast<double>(s.inside) / static_cast<double>(s.intervals),
               ull(s.intervals), learner_mean_width(&s), learner_naive_mean_width(&s));
    printf("anomalies: %llu flagged, %llu changes of regime\n", ull(s.anomalies), ull(s.regimes));
    if (naive > 0.0) printf("model/naive %.4f\n", model / naive);
    else puts("model/naive - (the series never changed: nothing to beat)");
}

// A line of an incoming state, or the end of one.
void take_transfer_line(void) {
    const char *why = nullptr;
    switch (transfer_take(&learner, reader.text, reader.length, &why)) {
    case TransferStep::Taken:
        break;
    case TransferStep::Imported:
        learner.state.imported_at = learner.state.samples;
        printf("imported a state at sample %llu (line %llu)\n", ull(learner.state.samples), ull(learner.state.lines));
        checkpoint_save(&learner);
        print_ready();
        break;
    case TransferStep::Refused:
        printf("import refused, nothing changed: %s\n", why);
        break;
    }
}

bool is_command(LineKind kind) {
    return kind == LineKind::End || kind == LineKind::Status || kind == LineKind::Export || kind == LineKind::Forget;
}

void handle(const Line &line) {
    if (line.kind != LineKind::Transfer && transfer_open()) {
        // Up to its end, a transfer's lines are its own; a command ends it.
        const bool command = is_command(line.kind);
        if (const char *why = transfer_interrupt(command)) printf("import refused, nothing changed: %s\n", why);
        if (!command) return;
    }
    switch (line.kind) {
    case LineKind::Sample: {
        learner.state.lines += 1;
        const Scored scored = learner_add(&learner, line.value);
        print_sample(scored, line.value);
        if (scored.regime_change)
            printf("change of regime at sample %llu: the %lu flagged before it were the series' own; learning from "
                   "them\n",
                   ull(learner.state.samples), static_cast<unsigned long>(scored.regime_change));
        if (scored.linear_reset)
            printf("linear models reset after sample %llu: their statistics overflowed\n", ull(learner.state.samples));
        if (!learner_is_finite(&learner)) checkpoint_recover_model(&learner);
        if (learner.state.samples % CHECKPOINT_EVERY == 0) checkpoint_save(&learner);
        break;
    }
    case LineKind::Rejected:
        learner.state.lines += 1;
        learner.state.rejected += 1;
        print_rejected(line.reason);
        break;
    case LineKind::End:
        if (checkpoint_due(&learner)) checkpoint_save(&learner);
        print_summary();
        break;
    case LineKind::Status:
        print_ready();
        break;
    case LineKind::Export:
        transfer_export(&learner);
        break;
    case LineKind::Transfer:
        take_transfer_line();
        break;
    case LineKind::Forget:
        if (!checkpoint_forget()) puts("checkpoints not erased: the flash could not be written; a restart may resume them");
        learner_start_fresh(&learner);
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
    learner_create(&learner);
    print_banner();
    checkpoint_resume(&learner);
    print_ready();

    for (;;) {
        const int byte = getchar_timeout_us(INPUT_POLL_US);
        if (byte == PICO_ERROR_TIMEOUT) continue;
        if (byte < 0) break;  // the input has ended
        if (line_reader_take(&reader, static_cast<char>(byte))) handle(parse_line(&reader));
    }
    if (line_reader_finish(&reader)) handle(parse_line(&reader));
    if (checkpoint_due(&learner)) checkpoint_save(&learner);
    print_summary();
    for (;;) sleep_ms(1000);
}
