// Test support: routes the firmware console to standard error, where death
// tests read what a panic printed.
#pragma once

#include <stdio.h>

#include "platform_model.h"

inline void console_to_stderr(const char *bytes, size_t length) { fwrite(bytes, 1, length, stderr); }

// Starts the console with its output on standard error (call inside the child
// of a death test: it also makes the console the process's standard output).
inline void start_console_on_stderr() {
    console_set_sink(console_to_stderr);
    stdio_init_all();
}
