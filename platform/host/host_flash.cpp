// The host's flash: a file mapped into memory, so that every byte the firmware
// erases or programs is in the file at once, however the process ends.
//
//   LARKSPUR_FLASH=FILE              the flash image (made, erased, when missing;
//                                    a shorter file is completed with erased
//                                    bytes); unset: stream-flash.bin in the
//                                    folder above the program's own (for
//                                    build/host/stream/larkspur-stream, the
//                                    runner's build/host/stream-flash.bin);
//                                    set to nothing: memory that starts erased
//                                    at every run, and standard error says so
//   LARKSPUR_FLASH_CUT_AFTER=N       the power goes after N bytes erased or
//                                    programmed: the process ends at once with
//                                    status PLATFORM_POWER_CUT_STATUS
//
// One process at a time: a second one on the same file is refused (status 2)
// with a message, as two boards cannot share one flash.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_model.h"

namespace {

uint8_t *flash = nullptr;

[[noreturn]] void fail(const char *what, const char *path) {
    fprintf(stderr, "flash image %s: %s: %s\n", path, what, strerror(errno));
    _exit(2);
}

uint8_t *map_file(const char *path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot open it", path);
    // Held until the process ends: the descriptor stays open for it.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) fail("cannot lock it", path);
        fprintf(stderr, "flash image %s: in use by another process (one board, one flash)\n", path);
        _exit(2);
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0) fail("cannot read its size", path);
    // Bytes the file lacks are erased flash.
    uint8_t block[FLASH_SECTOR_SIZE];
    memset(block, 0xFF, sizeof block);
    for (off_t at = st.st_size; at < static_cast<off_t>(PICO_FLASH_SIZE_BYTES);) {
        const size_t n = static_cast<size_t>(PICO_FLASH_SIZE_BYTES - at) < sizeof block
                             ? static_cast<size_t>(PICO_FLASH_SIZE_BYTES - at)
                             : sizeof block;
        if (pwrite(fd, block, n, at) != static_cast<ssize_t>(n)) fail("cannot extend it", path);
        at += static_cast<off_t>(n);
    }
    void *map = mmap(nullptr, PICO_FLASH_SIZE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) fail("cannot map it", path);
    return static_cast<uint8_t *>(map);
}

uint8_t *erased_memory() {
    void *map = mmap(nullptr, PICO_FLASH_SIZE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        fprintf(stderr, "flash: no memory for it\n");
        _exit(2);
    }
    memset(map, 0xFF, PICO_FLASH_SIZE_BYTES);
    return static_cast<uint8_t *>(map);
}

// stream-flash.bin in the folder above the program's own.
const char *default_path() {
    static char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "stream-flash.bin";
    path[n] = '\0';
    for (int up = 0; up < 2; ++up) {
        char *slash = strrchr(path, '/');
        if (!slash) return "stream-flash.bin";
        *slash = '\0';
    }
    const size_t used = strlen(path);
    snprintf(path + used, sizeof path - used, "/stream-flash.bin");
    return path;
}

}  // namespace

uint8_t *platform_flash_bytes(void) {
    if (!flash) {
        const char *path = getenv("LARKSPUR_FLASH");
        if (!path) path = default_path();
        if (!*path) fprintf(stderr, "flash in memory only (LARKSPUR_FLASH is empty): checkpoints end with this run\n");
        flash = *path ? map_file(path) : erased_memory();
        const char *cut = getenv("LARKSPUR_FLASH_CUT_AFTER");
        if (cut && *cut) {
            char *end = nullptr;
            const unsigned long long bytes = strtoull(cut, &end, 10);
            if (*end != '\0') {
                fprintf(stderr, "LARKSPUR_FLASH_CUT_AFTER=%s is not a number\n", cut);
                _exit(2);
            }
            flash_model_cut_after(bytes);
        }
    }
    return flash;
}

// The host's image is not in its flash: all of it is the firmware's.
uint32_t platform_flash_writable_from(void) { return 0; }

// A shared mapping: the file has every byte as soon as it is written.
void platform_flash_persist(uint32_t /*offset*/, size_t /*count*/) {}

void platform_power_cut(void) {
    platform_trace("power cut");
    _exit(PLATFORM_POWER_CUT_STATUS);
}
