#include "sdk_flash.h"

#include <string.h>

#include "checkpoint.h"
#include "config/board_config.h"

namespace {

constexpr uint32_t REGION_BYTES = 2 * checkpoint_slot_bytes(FLASH_SECTOR_SIZE);
constexpr uint32_t REGION_OFFSET = PICO_FLASH_SIZE_BYTES - REGION_BYTES;

// The region, in the image's build record for tools such as picotool.
bi_decl(bi_block_device(BINARY_INFO_MAKE_TAG('L', 'K'), "larkspur-stream checkpoints", XIP_BASE + REGION_OFFSET,
                        REGION_BYTES, nullptr,
                        BINARY_INFO_BLOCK_DEV_FLAG_READ | BINARY_INFO_BLOCK_DEV_FLAG_WRITE |
                            BINARY_INFO_BLOCK_DEV_FLAG_PT_NONE));

constexpr uint32_t SAFE_TIMEOUT_MS = 1000;  // for keeping the other core off flash

struct FlashOperation {
    uint32_t offset;
    const uint8_t *data;  // null: erase
    uint32_t count;
};

void run_operation(void *operation) {
    const auto *op = static_cast<const FlashOperation *>(operation);
    if (op->data) flash_range_program(op->offset, op->data, op->count);
    else flash_range_erase(op->offset, op->count);
}

// One sector or page at a time, so that the console is served in between.
int write_flash(uint32_t offset, const uint8_t *data, uint32_t count) {
    FlashOperation op = {offset, data, count};
    return flash_safe_execute(run_operation, &op, SAFE_TIMEOUT_MS) == PICO_OK ? 0 : -1;
}

int read(void * /*context*/, uint32_t offset, void *buffer, uint32_t size) {
    memcpy(buffer, reinterpret_cast<const void *>(XIP_BASE + offset), size);  // NOLINT(performance-no-int-to-ptr)
    return 0;
}
int erase(void * /*context*/, uint32_t offset) { return write_flash(offset, nullptr, FLASH_SECTOR_SIZE); }
int program(void * /*context*/, uint32_t offset, const void *data, uint32_t size) {
    return write_flash(offset, static_cast<const uint8_t *>(data), size);
}

}  // namespace

lks_flash sdk_flash_device(void) {
    return lks_flash{nullptr, read, erase, program, FLASH_SECTOR_SIZE, FLASH_PAGE_SIZE, REGION_OFFSET, REGION_BYTES};
}
