#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "platform_model.h"

namespace {
void console_print(const char *text) { console_write(text, strlen(text)); }
}  // namespace

// The text goes straight to the console, so it shows exactly when the console
// runs: a panic before stdio_init_all halts without a visible line.
void panic(const char *fmt, ...) {
    fflush(stdout);
    console_print("\n*** PANIC ***\n\n");  // the header as puts writes it, newline added
    if (fmt) {
        char message[256];
        va_list args;
        va_start(args, fmt);
        vsnprintf(message, sizeof message, fmt, args);
        va_end(args);
        console_print(message);
    }
    console_print("\n\n");
    platform_trace("panic");
    platform_halt();
}
