// The C library's console on the pico2, set up before main (the SDK runs
// constructors at the end of its runtime_init), before anything is printed.
#include "newlib_console.h"

namespace {
__attribute__((constructor)) void set_up_console(void) { newlib_console_setup(); }
}  // namespace
