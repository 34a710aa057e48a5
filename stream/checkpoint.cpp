#include "checkpoint.h"

#include <stdio.h>
#include <string.h>

#include "config/board_config.h"

static_assert(CHECKPOINT_SECTOR == FLASH_SECTOR_SIZE, "slots are whole flash sectors");
static_assert(sizeof(SlotHeader) % 4 == 0 && sizeof(StreamState) % 4 == 0, "the payload is whole words");

namespace {

constexpr uint32_t REGION_BYTES = 2 * SLOT_BYTES;
constexpr uint32_t REGION_OFFSET = PICO_FLASH_SIZE_BYTES - REGION_BYTES;
constexpr uint32_t SAFE_TIMEOUT_MS = 1000;  // for keeping the other core off flash
constexpr uint32_t CRC_BYTES = 4;

// The region, in the image's build record for tools such as picotool.
bi_decl(bi_block_device(BINARY_INFO_MAKE_TAG('L', 'K'), "larkspur-stream checkpoints", XIP_BASE + REGION_OFFSET,
                        REGION_BYTES, nullptr,
                        BINARY_INFO_BLOCK_DEV_FLAG_READ | BINARY_INFO_BLOCK_DEV_FLAG_WRITE |
                            BINARY_INFO_BLOCK_DEV_FLAG_PT_NONE));

const char SLOT_NAMES[2] = {'A', 'B'};

// The newest valid slot (-1: none) and its sequence number, and how many lines
// the learner had taken then.
int newest_slot = -1;
uint32_t newest_sequence = 0;
uint32_t saved_lines = 0;

// The flash reads through the memory map: XIP_BASE is an address.
const uint8_t *slot_bytes(int slot) {
    return reinterpret_cast<const uint8_t *>(XIP_BASE + checkpoint_slot_offset(slot));  // NOLINT(performance-no-int-to-ptr)
}

bool erased(const uint8_t *bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (bytes[i] != 0xFF) return false;
    return true;
}

SlotHeader this_firmwares_header(uint32_t sequence) {
    SlotHeader header = {};
    header.magic = CHECKPOINT_MAGIC;
    header.version = CHECKPOINT_VERSION;
    header.sequence = sequence;
    header.payload_bytes = CHECKPOINT_PAYLOAD_BYTES;
    header.inputs = STREAM_INPUTS;
    header.hidden = STREAM_HIDDEN;
    header.outputs = STREAM_OUTPUTS;
    header.window = STREAM_WINDOW;
    header.epochs = STREAM_EPOCHS;
    header.rate = STREAM_RATE;
    header.state_bytes = sizeof(StreamState);
    return header;
}

// Why a slot's contents are not this firmware's state, or null when they are;
// "" for an empty (erased) slot.
const char *slot_problem(const uint8_t *slot, SlotHeader *header) {
    static char why[120];
    memcpy(header, slot, sizeof *header);
    if (erased(slot, sizeof *header)) return "";
    if (header->magic != CHECKPOINT_MAGIC) return "no checkpoint there (no magic number)";
    if (header->payload_bytes > SLOT_BYTES - sizeof(SlotHeader) - CRC_BYTES) return "its length does not fit a slot";
    uint32_t stored;
    memcpy(&stored, slot + sizeof(SlotHeader) + header->payload_bytes, sizeof stored);
    if (crc32_update(0, slot, sizeof(SlotHeader) + header->payload_bytes) != stored)
        return "CRC mismatch (a write cut short, or a changed bit)";
    const SlotHeader ours = this_firmwares_header(0);
    if (header->version != ours.version) {
        snprintf(why, sizeof why, "format version %lu, this firmware reads version %lu",
                 static_cast<unsigned long>(header->version), static_cast<unsigned long>(ours.version));
        return why;
    }
    if (header->inputs != ours.inputs || header->hidden != ours.hidden || header->outputs != ours.outputs) {
        snprintf(why, sizeof why, "made for a network of %lu-%lu-%lu, this firmware's is %lu-%lu-%lu",
                 static_cast<unsigned long>(header->inputs), static_cast<unsigned long>(header->hidden),
                 static_cast<unsigned long>(header->outputs), static_cast<unsigned long>(ours.inputs),
                 static_cast<unsigned long>(ours.hidden), static_cast<unsigned long>(ours.outputs));
        return why;
    }
    if (header->window != ours.window || header->epochs != ours.epochs || header->rate != ours.rate) {
        snprintf(why, sizeof why, "made with window %lu, %lu epochs, rate %g; this firmware: %lu, %lu, %g",
                 static_cast<unsigned long>(header->window), static_cast<unsigned long>(header->epochs),
                 static_cast<double>(header->rate), static_cast<unsigned long>(ours.window),
                 static_cast<unsigned long>(ours.epochs), static_cast<double>(ours.rate));
        return why;
    }
    if (header->state_bytes != ours.state_bytes || header->payload_bytes != ours.payload_bytes)
        return "its state has another layout";
    return nullptr;
}

void load(Learner *learner, const uint8_t *slot) {
    const uint8_t *at = slot + sizeof(SlotHeader);
    AdamOptimizer *opt = learner->optimizer;
    memcpy(&learner->state, at, sizeof(StreamState));
    at += sizeof(StreamState);
    memcpy(opt->m, at, sizeof(float) * STREAM_PARAMS);
    at += sizeof(float) * STREAM_PARAMS;
    memcpy(opt->v, at, sizeof(float) * STREAM_PARAMS);
    at += sizeof(float) * STREAM_PARAMS;
    memcpy(&opt->alpha, at, sizeof(float));
    opt->t = learner->state.adam_t;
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

void put(SlotWriter *w, const void *bytes, uint32_t n) {
    w->crc = crc32_update(w->crc, bytes, n);
    const auto *from = static_cast<const uint8_t *>(bytes);
    while (n > 0) {
        const uint32_t room = FLASH_PAGE_SIZE - w->used;
        const uint32_t take = n < room ? n : room;
        memcpy(w->page + w->used, from, take);
        w->used += take;
        from += take;
        n -= take;
        if (w->used == FLASH_PAGE_SIZE) flush_page(w);
    }
}

bool write_slot(int slot, const Learner *learner, uint32_t sequence) {
    const uint32_t offset = checkpoint_slot_offset(slot);
    for (uint32_t sector = 0; sector < SLOT_BYTES; sector += FLASH_SECTOR_SIZE)
        if (!write_flash(offset + sector, nullptr, FLASH_SECTOR_SIZE)) return false;
    SlotWriter w = {offset, {}, 0, 0, true};
    const SlotHeader header = this_firmwares_header(sequence);
    const AdamOptimizer *opt = learner->optimizer;
    put(&w, &header, sizeof header);
    put(&w, &learner->state, sizeof(StreamState));
    put(&w, opt->m, sizeof(float) * STREAM_PARAMS);
    put(&w, opt->v, sizeof(float) * STREAM_PARAMS);
    put(&w, &opt->alpha, sizeof(float));
    const uint32_t crc = w.crc;
    put(&w, &crc, sizeof crc);
    flush_page(&w);
    return w.ok;
}

}  // namespace

uint32_t checkpoint_slot_offset(int slot) { return REGION_OFFSET + static_cast<uint32_t>(slot) * SLOT_BYTES; }

// Reflected polynomial 0xEDB88320, four bits at a time.
uint32_t crc32_update(uint32_t crc, const void *bytes, uint32_t n) {
    static const uint32_t nibble[16] = {
        0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
        0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C, 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C};
    const auto *p = static_cast<const uint8_t *>(bytes);
    crc = ~crc;
    for (uint32_t i = 0; i < n; ++i) {
        crc ^= p[i];
        crc = (crc >> 4) ^ nibble[crc & 0xF];
        crc = (crc >> 4) ^ nibble[crc & 0xF];
    }
    return ~crc;
}

bool checkpoint_resume(Learner *learner) {
    SlotHeader headers[2];
    bool valid[2] = {false, false}, any_content = false;
    for (int slot = 0; slot < 2; ++slot) {
        const char *problem = slot_problem(slot_bytes(slot), &headers[slot]);
        valid[slot] = (problem == nullptr);
        if (problem && *problem) printf("checkpoint slot %c ignored: %s\n", SLOT_NAMES[slot], problem);
        any_content = any_content || !problem || *problem;
    }
    newest_slot = -1;
    for (int slot = 0; slot < 2; ++slot) {
        const bool newer = newest_slot < 0 ||
                           static_cast<int32_t>(headers[slot].sequence - headers[newest_slot].sequence) > 0;
        if (valid[slot] && newer) newest_slot = slot;
    }
    if (newest_slot < 0) {
        puts(any_content ? "starting fresh: no valid checkpoint" : "starting fresh: no checkpoint");
        return false;
    }
    newest_sequence = headers[newest_slot].sequence;
    load(learner, slot_bytes(newest_slot));
    saved_lines = learner->state.lines;
    printf("resumed at sample %lu (line %lu) from slot %c\n", static_cast<unsigned long>(learner->state.samples),
           static_cast<unsigned long>(learner->state.lines), SLOT_NAMES[newest_slot]);
    return true;
}

bool checkpoint_due(const Learner *learner) { return learner->state.lines != saved_lines; }

void checkpoint_save(const Learner *learner) {
    const int slot = newest_slot == 0 ? 1 : 0;
    const uint32_t sequence = newest_slot < 0 ? 1 : newest_sequence + 1;
    const unsigned long sample = learner->state.samples;
    SlotHeader header;
    if (!write_slot(slot, learner, sequence)) {
        printf("checkpoint at sample %lu not saved: the flash could not be written\n", sample);
        return;
    }
    if (const char *problem = slot_problem(slot_bytes(slot), &header)) {
        printf("checkpoint at sample %lu not saved: slot %c fails its check after writing: %s\n", sample,
               SLOT_NAMES[slot], *problem ? problem : "still erased");
        return;
    }
    newest_slot = slot;
    newest_sequence = sequence;
    saved_lines = learner->state.lines;
    printf("checkpoint saved at sample %lu (slot %c)\n", sample, SLOT_NAMES[slot]);
}

void checkpoint_forget(void) {
    for (int slot = 0; slot < 2; ++slot)
        for (uint32_t sector = 0; sector < SLOT_BYTES; sector += FLASH_SECTOR_SIZE)
            write_flash(checkpoint_slot_offset(slot) + sector, nullptr, FLASH_SECTOR_SIZE);
    newest_slot = -1;
    saved_lines = 0;
}
