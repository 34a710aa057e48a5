// The host target: the console is the process's standard output and input,
// sleeps are real, and a panic ends the process with a non-zero status.
//
// Test hooks, read once at start-up from the environment:
//   LARKSPUR_XOSC_KHZ=N          crystal frequency fed to the PLL model
//   LARKSPUR_HEAP_LIMIT=N        bytes the firmware may allocate in total
//   LARKSPUR_PORT_OPEN_AFTER_MS=N|never   when a host opens the console port
//   LARKSPUR_TRACE=1             platform events on standard error
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform_model.h"

namespace {

const auto started_at = std::chrono::steady_clock::now();
bool tracing = false;
void (*halt_hook)(void) = nullptr;

ssize_t cookie_write(void * /*cookie*/, const char *bytes, size_t length) {
    console_write(bytes, length);
    return static_cast<ssize_t>(length);
}

bool env_number(const char *name, unsigned long long *value) {
    const char *text = getenv(name);
    if (!text || !*text) return false;
    char *end = nullptr;
    *value = strtoull(text, &end, 10);
    if (*end != '\0') {
        fprintf(stderr, "%s=%s is not a number\n", name, text);
        _exit(2);
    }
    return true;
}

// Reads the test hooks before main runs.
__attribute__((constructor)) void host_platform_start(void) {
    unsigned long long value = 0;
    if (env_number("LARKSPUR_XOSC_KHZ", &value)) clock_set_crystal_khz(static_cast<uint32_t>(value));
    if (env_number("LARKSPUR_HEAP_LIMIT", &value)) heap_set_limit(static_cast<size_t>(value));
    const char *open_after = getenv("LARKSPUR_PORT_OPEN_AFTER_MS");
    if (open_after && strcmp(open_after, "never") == 0) console_set_port_open(false);
    else if (env_number("LARKSPUR_PORT_OPEN_AFTER_MS", &value)) console_set_port_open_at_ms(value);
    const char *trace = getenv("LARKSPUR_TRACE");
    tracing = trace && strcmp(trace, "1") == 0;
}

}  // namespace

void platform_console_out(const char *bytes, size_t length) {
    while (length > 0) {
        const ssize_t written = write(STDOUT_FILENO, bytes, length);
        if (written <= 0) return;  // a closed pipe: the host has gone away
        bytes += written;
        length -= static_cast<size_t>(written);
    }
}

// Standard input, read in blocks; its end is the end of the console's input.
int platform_console_in(uint32_t timeout_us) {
    static unsigned char block[4096];
    static size_t used = 0, size = 0;
    static bool ended = false;
    if (used < size) return block[used++];
    if (ended) return PICO_ERROR_IO;
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    const int timeout_ms = static_cast<int>((timeout_us + 999) / 1000);
    if (poll(&input, 1, timeout_ms) == 0) return PICO_ERROR_TIMEOUT;
    const ssize_t got = read(STDIN_FILENO, block, sizeof block);
    if (got <= 0) {
        ended = true;
        return PICO_ERROR_IO;
    }
    used = 1;
    size = static_cast<size_t>(got);
    return block[0];
}

void platform_console_attach(void) {
    static const cookie_io_functions_t console_io = {nullptr, cookie_write, nullptr, nullptr};
    fflush(stdout);
    FILE *console = fopencookie(nullptr, "w", console_io);
    if (!console) return;
    setvbuf(console, nullptr, _IONBF, 0);
    stdout = console;
}

uint64_t platform_time_ms(void) {
    const auto elapsed = std::chrono::steady_clock::now() - started_at;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void platform_sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void platform_halt(void) {
    fflush(stdout);
    if (halt_hook) halt_hook();
    _exit(EXIT_FAILURE);
}

void host_set_halt_hook(void (*hook)(void)) { halt_hook = hook; }

int board_cores(void) { return 2; }

void board_start_core1(void (*entry)(void)) { std::thread(entry).detach(); }

void platform_trace(const char *event) {
    if (tracing) fprintf(stderr, "[platform] %s\n", event);
}
