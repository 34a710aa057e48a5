// Firmware for the console check: writes a fixed byte pattern through every
// path to the console, then ends the emulator with status 7. The expected
// bytes are in console_bytes_test.py.
#include <stdio.h>

#include "mps2.h"
#include "platform.h"

int main(void) {
    printf("dropped: the console is not started yet\n");
    stdio_init_all();
    printf("plain\n");
    printf("crlf\r\n");
    printf("cr\r");
    printf("\n");  // right after a CR: stays a bare LF
    puts("puts");
    fputs("stderr\n", stderr);
    fwrite("nul:\0:end\n", 1, 10, stdout);
    char all[256];
    for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
    fwrite(all, 1, sizeof all, stdout);
    char line[301];
    for (int i = 0; i < 300; ++i) line[i] = static_cast<char>('a' + i % 26);
    line[300] = '\0';
    printf("%s\n", line);
    printf("float %.3f\n", 2.0 / 3.0);
    mps2_exit(7);
}
