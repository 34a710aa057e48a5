#include "checkpoint.h"

#include <stdio.h>
#include <string.h>

#include "config/board_config.h"

static_assert(CHECKPOINT_SECTOR == FLASH_SECTOR_SIZE, "slots are whole flash sectors");

namespace {

constexpr uint32_t REGION_BYTES = 2 * SLOT_BYTES;
constexpr uint32_t REGION_OFFSET = PICO_FLASH_SIZE_BYTES - REGION_BYTES;
constexpr uint32_t SAFE_TIMEOUT_MS = 1000;  // for keeping the other core off flash

// The region, in the image's build record for tools such as picotool.
bi_decl(bi_block_device(BINARY_INFO_MAKE_TAG('L', 'K'), "larkspur-stream checkpoints", XIP_BASE + REGION_OFFSET,
                        REGION_BYTES, nullptr,
                        BINARY_INFO_BLOCK_DEV_FLAG_READ | BINARY_INFO_BLOCK_DEV_FLAG_WRITE |
                            BINARY_INFO_BLOCK_DEV_FLAG_PT_NONE));

const char SLOT_NAMES[2] = {'A', 'B'};

// The newest valid slot (-1: none), its sequence number and sample count, and
// how many lines the learner had taken then.
int newest_slot = -1;
uint32_t newest_sequence = 0;
uint64_t newest_samples = 0;
uint64_t saved_lines = 0;

// The flash reads through the memory map: XIP_BASE is an address.
const uint8_t *slot_bytes(int slot) {
    return reinterpret_cast<const uint8_t *>(XIP_BASE + checkpoint_slot_offset(slot));  // NOLINT(performance-no-int-to-ptr)
}

const uint8_t *slot_state(int slot) { return slot_bytes(slot) + STATE_HEADER_BYTES; }

bool erased(const uint8_t *bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (bytes[i] != 0xFF) return false;
    return true;
}

// Why a slot's header, length or CRC is not one of this firmware's states, or
// null when they are; "" for an empty (erased) slot. Its state's fields are
// checked when it is read.
const char *slot_problem(const uint8_t *slot, StateHeader *header) {
    *header = state_header_read(slot);
    if (erased(slot, STATE_HEADER_BYTES)) return "";
    if (header->magic != STATE_MAGIC) return "no checkpoint there (no magic number)";
    if (header->payload_bytes > SLOT_BYTES - STATE_HEADER_BYTES - CRC_BYTES) return "its length does not fit a slot";
    const uint8_t *crc_bytes = slot + STATE_HEADER_BYTES + header->payload_bytes;
    const uint32_t stored = static_cast<uint32_t>(crc_bytes[0]) | static_cast<uint32_t>(crc_bytes[1]) << 8 |
                            static_cast<uint32_t>(crc_bytes[2]) << 16 | static_cast<uint32_t>(crc_bytes[3]) << 24;
    if (crc32_update(0, slot, STATE_HEADER_BYTES + header->payload_bytes) != stored)
        return "CRC mismatch (a write cut short, or a changed bit)";
    return state_header_problem(header);
}

// ---- writing ----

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

// Erases or programs with interrupts (and the other core) kept off the flash,
// one sector or page at a time so that the console is served in between.
bool write_flash(uint32_t offset, const uint8_t *data, uint32_t count) {
    FlashOperation op = {offset, data, count};
    return flash_safe_execute(run_operation, &op, SAFE_TIMEOUT_MS) == PICO_OK;
}

bool erase_slot(int slot) {
    bool ok = true;
    for (uint32_t sector = 0; sector < SLOT_BYTES; sector += FLASH_SECTOR_SIZE)
        ok = write_flash(checkpoint_slot_offset(slot) + sector, nullptr, FLASH_SECTOR_SIZE) && ok;
    return ok;
}

// Fills a slot page by page, keeping the CRC of what it was given.
struct SlotWriter {
    uint32_t next_page;  // flash offset
    uint8_t page[FLASH_PAGE_SIZE];
    uint32_t used;
    uint32_t crc;
    bool ok;
};

void flush_page(SlotWriter *w) {
    if (w->used == 0) return;
    memset(w->page + w->used, 0xFF, FLASH_PAGE_SIZE - w->used);
    w->ok = w->ok && write_flash(w->next_page, w->page, FLASH_PAGE_SIZE);
    w->next_page += FLASH_PAGE_SIZE;
    w->used = 0;
}

void put(void *writer, const uint8_t *bytes, uint32_t n) {
    auto *w = static_cast<SlotWriter *>(writer);
    w->crc = crc32_update(w->crc, bytes, n);
    while (n > 0) {
        const uint32_t room = FLASH_PAGE_SIZE - w->used;
        const uint32_t take = n < room ? n : room;
        memcpy(w->page + w->used, bytes, take);
        w->used += take;
        bytes += take;
        n -= take;
        if (w->used == FLASH_PAGE_SIZE) flush_page(w);
    }
}

bool write_slot(int slot, const Learner *learner, uint32_t sequence) {
    if (!erase_slot(slot)) return false;
    SlotWriter w = {checkpoint_slot_offset(slot), {}, 0, 0, true};
    const StateHeader header = state_header(sequence);
    state_header_write(&header, put, &w);
    state_write(learner, put, &w);
    const uint32_t crc = w.crc;
    const uint8_t crc_bytes[CRC_BYTES] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                                          static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
    put(&w, crc_bytes, CRC_BYTES);
    flush_page(&w);
    return w.ok;
}

// The slots whose header, length and CRC hold, newest first; prints why the others are ignored.
int candidate_slots(int order[2], bool *any_content) {
    StateHeader headers[2];
    bool valid[2];
    *any_content = false;
    for (int slot = 0; slot < 2; ++slot) {
        const char *problem = slot_problem(slot_bytes(slot), &headers[slot]);
        valid[slot] = (problem == nullptr);
        if (problem && *problem) printf("checkpoint slot %c ignored: %s\n", SLOT_NAMES[slot], problem);
        *any_content = *any_content || !problem || *problem;
    }
    int n = 0;
    for (int slot = 0; slot < 2; ++slot)
        if (valid[slot]) order[n++] = slot;
    if (n == 2 && static_cast<int32_t>(headers[1].sequence - headers[0].sequence) > 0) {
        order[0] = 1;
        order[1] = 0;
    }
    return n;
}

}  // namespace

uint32_t checkpoint_slot_offset(int slot) { return REGION_OFFSET + static_cast<uint32_t>(slot) * SLOT_BYTES; }

bool checkpoint_resume(Learner *learner) {
    int order[2];
    bool any_content;
    const int candidates = candidate_slots(order, &any_content);
    newest_slot = -1;
    for (int k = 0; k < candidates && newest_slot < 0; ++k) {
        const int slot = order[k];
        if (const char *problem = state_read(learner, slot_state(slot), StatePart::All)) {
            printf("checkpoint slot %c ignored: its state is impossible: %s\n", SLOT_NAMES[slot], problem);
            continue;
        }
        newest_slot = slot;
        newest_sequence = state_header_read(slot_bytes(slot)).sequence;
    }
    if (newest_slot < 0) {
        puts(any_content ? "starting fresh: no valid checkpoint" : "starting fresh: no checkpoint");
        return false;
    }
    newest_samples = learner->state.samples;
    saved_lines = learner->state.lines;
    printf("resumed at sample %llu (line %llu) from slot %c\n", ull(learner->state.samples),
           ull(learner->state.lines), SLOT_NAMES[newest_slot]);
    return true;
}

bool checkpoint_due(const Learner *learner) { return learner->state.lines != saved_lines; }

void checkpoint_save(const Learner *learner) {
    const int slot = newest_slot == 0 ? 1 : 0;
    const uint32_t sequence = newest_slot < 0 ? 1 : newest_sequence + 1;
    const unsigned long long sample = learner->state.samples;
    if (!learner_is_finite(learner)) {
        printf("checkpoint at sample %llu not saved: the learning state is not finite\n", sample);
        return;
    }
    if (!write_slot(slot, learner, sequence)) {
        printf("checkpoint at sample %llu not saved: the flash could not be written\n", sample);
        return;
    }
    StateHeader header;
    const char *problem = slot_problem(slot_bytes(slot), &header);
    if (!problem) problem = state_check(slot_state(slot));
    if (problem) {
        printf("checkpoint at sample %llu not saved: slot %c fails its check after writing: %s\n", sample,
               SLOT_NAMES[slot], *problem ? problem : "still erased");
        return;
    }
    newest_slot = slot;
    newest_sequence = sequence;
    newest_samples = learner->state.samples;
    saved_lines = learner->state.lines;
    printf("checkpoint saved at sample %llu (slot %c)\n", sample, SLOT_NAMES[slot]);
}

bool checkpoint_forget(void) {
    const int newest = newest_slot < 0 ? 1 : newest_slot;
    // The older first: a cut in between leaves the newest, never the older.
    // Where an erase fails, the slots keep their order, so the next save is
    // still the newest one.
    if (!erase_slot(1 - newest) || !erase_slot(newest)) return false;
    newest_slot = -1;
    saved_lines = 0;
    return true;
}

void checkpoint_recover_model(Learner *learner) {
    const unsigned long long sample = learner->state.samples;
    if (newest_slot >= 0 && !state_read(learner, slot_state(newest_slot), StatePart::Model)) {
        learner_restart_linear(learner);
        learner_refresh_forecast(learner);
        if (learner_is_finite(learner)) {
            printf("learning state not finite after sample %llu: back to the network of the checkpoint at "
                   "sample %llu (slot %c), the linear models start again\n",
                   sample, ull(newest_samples), SLOT_NAMES[newest_slot]);
            return;
        }
    }
    learner_restart_model(learner);
    printf("learning state not finite after sample %llu: the network and the linear models start again\n",
           sample);
}
