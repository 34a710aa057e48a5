// The console as the firmware sees it: text in, "\r\n" line ends out, nothing
// out while the console is not started or no host holds the port open; input
// bytes once it is started.
#include <stdint.h>

#include "platform_model.h"

namespace {
bool started = false;
uint64_t port_opens_at_ms = 0;
bool previous_was_cr = false;
ConsoleSink sink = nullptr;
// A line of the firmware's, up to this long, goes out in one piece (one
// write on the host): a kill or reset between writes cuts it whole.
char out[512];

void emit(const char *bytes, size_t length) {
    if (length == 0) return;
    if (sink) sink(bytes, length);
    else platform_console_out(bytes, length);
}
}  // namespace

void console_set_port_open(bool open) { port_opens_at_ms = open ? 0 : UINT64_MAX; }
void console_set_port_open_at_ms(uint64_t ms) { port_opens_at_ms = ms; }
bool console_port_open(void) {
    return port_opens_at_ms != UINT64_MAX && platform_time_ms() >= port_opens_at_ms;
}
bool console_started(void) { return started; }
void console_set_sink(ConsoleSink new_sink) { sink = new_sink; }

void console_model_reset(void) {
    started = false;
    port_opens_at_ms = 0;
    previous_was_cr = false;
    sink = nullptr;
}

void console_write(const char *text, size_t length) {
    const bool shown = started && console_port_open();
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '\n' && !previous_was_cr) out[used++] = '\r';
        out[used++] = c;
        previous_was_cr = (c == '\r');
        if (used >= sizeof out - 1) {
            if (shown) emit(out, used);
            used = 0;
        }
    }
    if (shown) emit(out, used);
}

bool stdio_init_all(void) {
    if (!started) platform_console_attach();
    started = true;
    platform_trace("stdio_init_all");
    return true;
}

int stdio_getchar_timeout_us(uint32_t timeout_us) {
    if (!started) {
        platform_sleep_ms(timeout_us / 1000);
        return PICO_ERROR_TIMEOUT;
    }
    return platform_console_in(timeout_us);
}
