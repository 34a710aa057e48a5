/*
 * Comparisons become a bool and a detail text, which report turns into a printed failure counted
 * against the case that run has made current. After each case, run folds that count into the
 * passed or failed total, which finish prints. These counters are shared file state, so a check
 * failing outside run is printed but changes neither total.
 */
#include "check.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "float_bits.h"

namespace check {
namespace {

const char *current_case = "";
int case_failures = 0;
int cases_passed = 0;
int cases_failed = 0;

const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool report(bool ok, const char *file, int line, const char *what, const char *detail) {
    if (ok) return true;
    ++case_failures;
    printf("FAIL [%s] %s:%d: %s%s%s\n", current_case, base_name(file), line, what,
           detail[0] ? "  " : "", detail);
    return false;
}

}  // namespace

bool expect(bool ok, const char *file, int line, const char *what) {
    return report(ok, file, line, what, "");
}

bool expect_int(long long got, long long want, const char *file, int line, const char *what) {
    // Two 20-character values and 13 characters of text need 54 bytes with the terminator.
    char detail[80];
    snprintf(detail, sizeof detail, "(got %lld, want %lld)", got, want);
    return report(got == want, file, line, what, detail);
}

bool expect_bits(float got, float want, const char *file, int line, const char *what) {
    char detail[96];
    snprintf(detail, sizeof detail, "(got %.9g [%08lx], want %.9g [%08lx])", static_cast<double>(got),
             static_cast<unsigned long>(bits_of(got)), static_cast<double>(want),
             static_cast<unsigned long>(bits_of(want)));
    return report(bits_of(got) == bits_of(want), file, line, what, detail);
}

bool expect_near(double got, double want, double tolerance, const char *file, int line,
                 const char *what) {
    char detail[96];
    snprintf(detail, sizeof detail, "(got %.9g, want %.9g, tolerance %.3g)", got, want, tolerance);
    // A NaN on either side fails, since the comparison is then false; so do two equal infinities,
    // whose difference is NaN.
    return report(fabs(got - want) <= tolerance, file, line, what, detail);
}

// Totals carry over between calls, so several tables can share one finish.
void run(const Case *cases, int count) {
    for (int i = 0; i < count; ++i) {
        current_case = cases[i].name;
        case_failures = 0;
        cases[i].run();
        // A case that makes no checks passes.
        if (case_failures == 0) ++cases_passed;
        else ++cases_failed;
    }
}

int finish(void) {
    printf("%d passed, %d failed\n", cases_passed, cases_failed);
    return cases_failed;
}

}  // namespace check
