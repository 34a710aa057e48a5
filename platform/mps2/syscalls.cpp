// The C library's system calls on the emulated board: standard output and
// error go to the console, the heap grows into the linker script's heap
// region, and exit ends the emulator.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "mps2_internal.h"
#include "platform_model.h"

extern "C" {
// From the linker script: the heap region, between the static data and the stack.
extern char __heap_start[], __heap_end[];

int _write(int fd, const char *bytes, int length);
int _read(int fd, char *bytes, int length);
int _close(int fd);
int _fstat(int fd, struct stat *st);
int _isatty(int fd);
off_t _lseek(int fd, off_t offset, int whence);
void *_sbrk(ptrdiff_t increment);
[[noreturn]] void _exit(int status);
int _kill(int pid, int sig);
int _getpid(void);
}

namespace {
constexpr int STDIN = 0, STDOUT = 1, STDERR = 2;
char *heap_break = __heap_start;
}  // namespace

int _write(int fd, const char *bytes, int length) {
    if (fd != STDOUT && fd != STDERR) {
        errno = EBADF;
        return -1;
    }
    if (length > 0) console_write(bytes, static_cast<size_t>(length));
    return length;
}

// The console has no input.
int _read(int fd, char *, int) {
    if (fd != STDIN) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int _close(int) {
    errno = EBADF;
    return -1;
}

int _fstat(int fd, struct stat *st) {
    if (fd < STDIN || fd > STDERR) {
        errno = EBADF;
        return -1;
    }
    *st = {};
    st->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int fd) { return fd >= STDIN && fd <= STDERR; }

off_t _lseek(int, off_t, int) {
    errno = ESPIPE;
    return -1;
}

// Moves the heap's end; a request beyond the heap region (or below its start)
// fails with ENOMEM, so malloc returns null and our allocator panics.
void *_sbrk(ptrdiff_t increment) {
    const ptrdiff_t room = __heap_end - heap_break;
    const ptrdiff_t used = heap_break - __heap_start;
    if (increment > room || -increment > used) {
        errno = ENOMEM;
        return reinterpret_cast<void *>(-1);
    }
    char *previous = heap_break;
    heap_break += increment;
    return previous;
}

void _exit(int status) { mps2_exit(status); }

int _kill(int, int) {
    errno = EINVAL;
    return -1;
}

int _getpid(void) { return 1; }
