/* larkspur's learner in a C program on this machine, through its installed
 * CMake package: values on standard input, one a line; for each, the forecast
 * that was made for it, its interval and flag, and the forecast of the next.
 * With a file name, the learning state is read from it first (if it is there)
 * and written to it at the end, so that a second run goes on from the first.
 *
 *     printf '1\n2\n3\n' | ./stream_example state.bin
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "larkspur_stream.h"

static uint64_t memory[LKS_LEARNER_BYTES / 8 + 1];
static unsigned char state[1 << 16]; /* an exported state: lks_state_size() bytes */

/* What the numeric library calls on a misuse (the learner makes none). */
void panic(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    exit(99);
}

static int load(lks_learner *learner, const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return LKS_OK; /* nothing learned yet */
    const size_t n = fread(state, 1, sizeof state, f);
    fclose(f);
    return lks_import(learner, state, n);
}

static int save(const lks_learner *learner, const char *path) {
    const int status = lks_export(learner, state, sizeof state);
    FILE *f = status == LKS_OK ? fopen(path, "wb") : NULL;
    const int written = f && fwrite(state, 1, lks_state_size(), f) == lks_state_size();
    if (f) fclose(f);
    return status != LKS_OK ? status : written ? LKS_OK : -100;
}

int main(int argc, char **argv) {
    const lks_config config = lks_default_config();
    lks_learner *learner;
    int status = lks_init(memory, sizeof memory, &config, &learner);
    if (status == LKS_OK && argc > 1) status = load(learner, argv[1]);
    if (status != LKS_OK) {
        fprintf(stderr, "stream_example: %s (%s)\n", lks_status_text(status), lks_problem(learner));
        return 1;
    }
    char line[128];
    while (fgets(line, sizeof line, stdin)) {
        char *end;
        const double value = strtod(line, &end);
        lks_result r;
        if (end == line || lks_add(learner, value, &r) != LKS_OK) {
            fprintf(stderr, "not a value: %s", line);
            continue;
        }
        printf("#%llu x=%.9g", (unsigned long long)r.sample, value);
        if (r.forecast_made) printf(" forecast=%.9g", r.forecast);
        if (r.has_interval) printf(" interval=%.9g..%.9g %s", r.low, r.high, r.inside ? "in" : "out");
        printf("%s next=%.9g\n", r.anomaly ? " anomaly" : "", r.next_forecast);
    }
    if (argc > 1 && (status = save(learner, argv[1])) != LKS_OK) {
        fprintf(stderr, "stream_example: %s: %s\n", argv[1], status == -100 ? "cannot write it" : lks_status_text(status));
        return 1;
    }
    return 0;
}
