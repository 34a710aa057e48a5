// A small check framework for firmware on the emulated board: cases are
// functions run in order; a failing check prints where it is and what it saw,
// and the run ends with the line "N passed, N failed" (cases, not checks).
#pragma once

#include <stdint.h>

namespace check {

struct Case {
    const char *name;
    void (*run)(void);
};

// Each returns whether the check held, so that a loop can stop at its first
// failure instead of printing hundreds.
bool expect(bool ok, const char *file, int line, const char *what);
bool expect_int(long long got, long long want, const char *file, int line, const char *what);
// Same float to the last bit (+0 and -0 differ; a NaN equals the same NaN).
bool expect_bits(float got, float want, const char *file, int line, const char *what);
// |got - want| <= tolerance.
bool expect_near(double got, double want, double tolerance, const char *file, int line,
                 const char *what);

// Runs the cases, printing their failed checks.
void run(const Case *cases, int count);
// Prints the closing line for everything run so far; returns the number of
// failed cases.
int finish(void);

}  // namespace check

#define CHECK(cond) ::check::expect((cond), __FILE__, __LINE__, #cond)
#define CHECK_INT(got, want) ::check::expect_int((got), (want), __FILE__, __LINE__, #got " == " #want)
#define CHECK_BITS(got, want) \
    ::check::expect_bits((got), (want), __FILE__, __LINE__, #got " same bits as " #want)
#define CHECK_NEAR(got, want, tol) \
    ::check::expect_near((got), (want), (tol), __FILE__, __LINE__, #got " near " #want)
