// The C library's system calls on the emulated boards: the console is the
// emulator's (semihosting), the heap is the RAM between .bss and the stack,
// and _exit ends the emulator. There are no files and no console input.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "semihost.h"

extern "C" {
extern char __heap_start[], __heap_end[];
[[noreturn]] void core_exit(int status);

int _write(int fd, const char *bytes, int length);
int _read(int fd, char *bytes, int length);
int _close(int fd);
int _fstat(int fd, struct stat *st);
int _isatty(int fd);
int _lseek(int fd, int offset, int whence);
void *_sbrk(ptrdiff_t increment);
[[noreturn]] void _exit(int status);
int _kill(int pid, int signal);
int _getpid(void);
}

namespace {
bool is_console(int fd) { return fd >= 0 && fd <= 2; }
}  // namespace

// Standard output and error, byte for byte. SYS_WRITE0 takes NUL-terminated
// text: the bytes go in chunks, and a NUL byte on its own with SYS_WRITEC.
int _write(int fd, const char *bytes, int length) {
    if (fd != 1 && fd != 2) {
        errno = EBADF;
        return -1;
    }
    char chunk[129];
    int used = 0;
    for (int i = 0; i <= length; ++i) {
        const bool end = i == length || bytes[i] == '\0' || used == static_cast<int>(sizeof chunk) - 1;
        if (end && used > 0) {
            chunk[used] = '\0';
            semihost_call(SYS_WRITE0, chunk);
            used = 0;
        }
        if (i == length) break;
        if (bytes[i] == '\0') {
            semihost_call(SYS_WRITEC, &bytes[i]);
        } else {
            chunk[used++] = bytes[i];
        }
    }
    return length;
}

// No console input: standard input is at its end.
int _read(int fd, char *, int) {
    if (fd != 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int _close(int) {
    errno = EBADF;
    return -1;
}

// The console is a character device, so stdio buffers it by lines.
int _fstat(int fd, struct stat *st) {
    if (!is_console(fd)) {
        errno = EBADF;
        return -1;
    }
    st->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int fd) { return is_console(fd) ? 1 : 0; }

int _lseek(int, int, int) {
    errno = ESPIPE;
    return -1;
}

// The linker script's symbols are addresses, compared as numbers.
void *_sbrk(ptrdiff_t increment) {
    static uintptr_t brk = reinterpret_cast<uintptr_t>(__heap_start);
    const uintptr_t start = reinterpret_cast<uintptr_t>(__heap_start);
    const uintptr_t end = reinterpret_cast<uintptr_t>(__heap_end);
    const bool fits = increment >= 0 ? static_cast<uintptr_t>(increment) <= end - brk
                                     : static_cast<uintptr_t>(-increment) <= brk - start;
    if (!fits) {
        errno = ENOMEM;
        return reinterpret_cast<void *>(-1);
    }
    const uintptr_t previous = brk;
    brk += static_cast<uintptr_t>(increment);
    return reinterpret_cast<void *>(previous);
}

void _exit(int status) { core_exit(status); }

int _kill(int, int) {
    errno = EINVAL;
    return -1;
}

int _getpid(void) { return 1; }
