// The flash as the firmware sees it: sectors erased to 0xFF, pages programmed
// by clearing bits, everything read through the memory map. Each operation
// goes byte by byte in address order, so a power cut (fault injection) leaves
// exactly the bytes a real cut could have reached, and the rest as they were.
#include <string.h>

#include "platform_model.h"

namespace {

uint64_t bytes_before_cut = UINT64_MAX;
uint32_t operations_to_fail = 0;

void check_range(const char *operation, uint32_t offset, size_t count, uint32_t unit) {
    if (offset % unit != 0 || count % unit != 0)
        panic("%s: offset 0x%lx and count %lu must be multiples of %lu", operation,
              static_cast<unsigned long>(offset), static_cast<unsigned long>(count),
              static_cast<unsigned long>(unit));
    if (offset < platform_flash_writable_from() || offset > PICO_FLASH_SIZE_BYTES ||
        count > PICO_FLASH_SIZE_BYTES - offset)
        panic("%s: 0x%lx..0x%lx is outside the writable flash 0x%lx..0x%lx", operation,
              static_cast<unsigned long>(offset), static_cast<unsigned long>(offset + count),
              static_cast<unsigned long>(platform_flash_writable_from()),
              static_cast<unsigned long>(PICO_FLASH_SIZE_BYTES));
}

// How many of count bytes the power lasts for.
size_t bytes_before_power_goes(size_t count) {
    if (bytes_before_cut >= count) {
        if (bytes_before_cut != UINT64_MAX) bytes_before_cut -= count;
        return count;
    }
    return static_cast<size_t>(bytes_before_cut);
}

void finish(uint32_t offset, size_t done, size_t count) {
    platform_flash_persist(offset, done);
    if (done < count) platform_power_cut();
}

}  // namespace

void flash_model_cut_after(uint64_t bytes) { bytes_before_cut = bytes; }
void flash_model_fail_next(uint32_t count) { operations_to_fail = count; }

uintptr_t platform_xip_base(void) { return reinterpret_cast<uintptr_t>(platform_flash_bytes()); }

void flash_range_erase(uint32_t flash_offs, size_t count) {
    check_range("flash_range_erase", flash_offs, count, FLASH_SECTOR_SIZE);
    const size_t done = bytes_before_power_goes(count);
    memset(platform_flash_bytes() + flash_offs, 0xFF, done);
    finish(flash_offs, done, count);
}

void flash_range_program(uint32_t flash_offs, const uint8_t *data, size_t count) {
    check_range("flash_range_program", flash_offs, count, FLASH_PAGE_SIZE);
    const size_t done = bytes_before_power_goes(count);
    uint8_t *flash = platform_flash_bytes() + flash_offs;
    for (size_t i = 0; i < done; ++i) flash[i] = flash[i] & data[i];
    finish(flash_offs, done, count);
}

int flash_safe_execute(void (*func)(void *), void *param, uint32_t /*enter_exit_timeout_ms*/) {
    if (operations_to_fail > 0) {
        operations_to_fail -= 1;
        return PICO_ERROR_TIMEOUT;
    }
    func(param);
    return PICO_OK;
}
