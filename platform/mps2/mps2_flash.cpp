// The emulated board's flash: its 4 MiB code memory at 0x10000000, where the
// image lives as it does in the pico2's flash, with the flash's contents past
// the image kept in a file of the host through semihosting.
//
// The file and the fault injection come from the semihosting command line
// (tools/mps2-run passes them from LARKSPUR_FLASH and LARKSPUR_FLASH_CUT_AFTER):
//   flash=PATH              the flash image, 4 MiB (made, erased, when missing;
//                           a shorter file is completed with erased bytes)
//   flash_cut_after=N       the power goes after N bytes erased or programmed:
//                           the emulator ends with PLATFORM_POWER_CUT_STATUS
// Without a file the flash past the image starts erased at every run.
#include <stdlib.h>
#include <string.h>

#include "mps2_internal.h"
#include "platform_model.h"
#include "semihost.h"

extern "C" char __flash_image_end[];

namespace {

uint8_t *const flash = reinterpret_cast<uint8_t *>(0x10000000);
bool ready = false;
int32_t file = -1;

uint32_t writable_from() {
    const uint32_t image_end = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__flash_image_end) - 0x10000000);
    return (image_end + FLASH_SECTOR_SIZE - 1) / FLASH_SECTOR_SIZE * FLASH_SECTOR_SIZE;
}

uint32_t address(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

[[noreturn]] void fail(const char *what) {
    static char message[96];
    strncpy(message, what, sizeof message - 3);
    strcat(message, "\r\n");
    semihost_call(SYS_WRITE0, message);
    mps2_exit(2);
}

int32_t open_file(const char *path, uint32_t mode) {
    const uint32_t block[3] = {address(path), mode, static_cast<uint32_t>(strlen(path))};
    return semihost_call(SYS_OPEN, block);
}

bool seek(uint32_t position) {
    const uint32_t block[2] = {static_cast<uint32_t>(file), position};
    return semihost_call(SYS_SEEK, block) == 0;
}

bool write_at(uint32_t position, const uint8_t *bytes, size_t count) {
    const uint32_t block[3] = {static_cast<uint32_t>(file), address(bytes),
                               static_cast<uint32_t>(count)};
    return seek(position) && semihost_call(SYS_WRITE, block) == 0;
}

// Reads the file's bytes past the image into the code memory and completes a
// short file with erased bytes.
void load(const char *path) {
    file = open_file(path, SEMIHOST_OPEN_READ_UPDATE_BINARY);
    if (file < 0) file = open_file(path, SEMIHOST_OPEN_WRITE_UPDATE_BINARY);
    if (file < 0) fail("flash image: cannot open the file");
    const uint32_t handle[1] = {static_cast<uint32_t>(file)};
    const int32_t length = semihost_call(SYS_FLEN, handle);
    const uint32_t from = writable_from();
    const uint32_t have = length > 0 ? static_cast<uint32_t>(length) : 0;
    if (have > from) {
        const uint32_t count = (have < PICO_FLASH_SIZE_BYTES ? have : PICO_FLASH_SIZE_BYTES) - from;
        const uint32_t block[3] = {static_cast<uint32_t>(file), address(flash + from), count};
        if (!seek(from) || semihost_call(SYS_READ, block) != 0) fail("flash image: cannot read the file");
    }
    // Bytes the file lacks are erased flash, in memory and in the file.
    static uint8_t erased[FLASH_SECTOR_SIZE];
    memset(erased, 0xFF, sizeof erased);
    for (uint32_t at = have; at < PICO_FLASH_SIZE_BYTES;) {
        const uint32_t count = FLASH_SECTOR_SIZE - at % FLASH_SECTOR_SIZE;
        if (at >= from) memset(flash + at, 0xFF, count);
        if (!write_at(at, erased, count)) fail("flash image: cannot extend the file");
        at += count;
    }
}

// The semihosting command line, as words; the value of "name=VALUE", or null.
const char *setting(char *line, const char *name) {
    const size_t n = strlen(name);
    for (char *word = strtok(line, " "); word; word = strtok(nullptr, " "))
        if (strncmp(word, name, n) == 0 && word[n] == '=') return word + n + 1;
    return nullptr;
}

void start() {
    static char line[512], copy[512];
    uint32_t block[2] = {address(line), sizeof line - 1};
    if (semihost_call(SYS_GET_CMDLINE, block) != 0) block[1] = 0;
    line[block[1]] = '\0';
    memcpy(copy, line, sizeof line);
    const uint32_t from = writable_from();
    if (const char *path = setting(line, "flash")) load(path);
    else memset(flash + from, 0xFF, PICO_FLASH_SIZE_BYTES - from);
    if (const char *cut = setting(copy, "flash_cut_after")) flash_model_cut_after(strtoull(cut, nullptr, 10));
}

}  // namespace

uint8_t *platform_flash_bytes(void) {
    if (!ready) {
        ready = true;
        start();
    }
    return flash;
}

uint32_t platform_flash_writable_from(void) { return writable_from(); }

void platform_flash_persist(uint32_t offset, size_t count) {
    if (file >= 0 && count > 0 && !write_at(offset, flash + offset, count))
        fail("flash image: cannot write the file");
}

void platform_power_cut(void) { mps2_exit(PLATFORM_POWER_CUT_STATUS); }
