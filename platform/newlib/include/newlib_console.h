// The C library's side of the console on the boards (newlib, on the emulated
// board and on the pico2 alike).
#pragma once

// Gives standard output and standard error line buffers of static memory and
// takes the heap memory that printf's float conversion keeps, so that printing
// never allocates afterwards. Call it before anything is printed.
void newlib_console_setup(void);
