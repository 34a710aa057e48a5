#include "checkpoint.h"

#include <stdio.h>
#include <string.h>

namespace {

const char SLOT_NAMES[2] = {'A', 'B'};

uint32_t slot_offset(const Slots &slots, int slot) {
    return slots.flash.offset + static_cast<uint32_t>(slot) * slots.slot_bytes;
}

bool power_of_two(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// ---- reading, a page ahead at a time into the learner's page buffer ----

struct SlotReader {
    Learner *learner;
    uint32_t next;  // flash offset of the next byte to read ahead
    uint32_t end;   // the slot's end: nothing past it is read
    uint32_t held, taken;  // bytes in the page buffer, and those taken of them
    uint32_t crc;   // of the bytes taken
    bool ok;
};

SlotReader slot_reader(Learner *l, int slot) {
    const uint32_t start = slot_offset(l->slots, slot);
    return SlotReader{l, start, start + l->slots.slot_bytes, 0, 0, 0, true};
}

bool read_bytes(SlotReader *r, uint8_t *bytes, uint32_t n) {
    const FlashDevice &flash = r->learner->slots.flash;
    uint8_t *page = r->learner->page;
    while (r->ok && n > 0) {
        if (r->taken == r->held) {
            const uint32_t left = r->end - r->next;
            r->held = left < flash.page_size ? left : flash.page_size;
            r->taken = 0;
            r->ok = r->held > 0 && flash.read(flash.context, r->next, page, r->held) == 0;
            r->next += r->held;
            if (!r->ok) break;
        }
        const uint32_t chunk = n < r->held - r->taken ? n : r->held - r->taken;
        memcpy(bytes, page + r->taken, chunk);
        r->crc = crc32_update(r->crc, bytes, chunk);
        r->taken += chunk;
        bytes += chunk;
        n -= chunk;
    }
    return r->ok;
}

bool read_source(void *reader, uint8_t *bytes, uint32_t n) {
    return read_bytes(static_cast<SlotReader *>(reader), bytes, n);
}

bool all_erased(const uint8_t *bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (bytes[i] != 0xFF) return false;
    return true;
}

// Reads a slot's header, and its state into the learner's working memory,
// and checks the header, the length and the CRC. Returns the status: OK,
// a read error, or a slot that is not one of this firmware's (why says why;
// "" for an erased slot).
int take_slot(Learner *l, int slot, StateHeader *header, const char **why) {
    uint8_t header_bytes[STATE_HEADER_BYTES];
    SlotReader reader = slot_reader(l, slot);
    *why = "";
    if (!read_bytes(&reader, header_bytes, STATE_HEADER_BYTES)) return LKS_ERROR_FLASH_READ;
    *header = state_header_read(header_bytes);
    if (all_erased(header_bytes, STATE_HEADER_BYTES)) return LKS_ERROR_NO_CHECKPOINT;
    *why = "no checkpoint there (no magic number)";
    if (header->magic != STATE_MAGIC) return LKS_ERROR_STATE_FORMAT;
    *why = "its length does not fit a slot";
    if (header->payload_bytes != STATE_BYTES) {
        if (header->payload_bytes > l->slots.slot_bytes - STATE_HEADER_BYTES - CRC_BYTES) return LKS_ERROR_STATE_FORMAT;
        // Another build's length: its CRC is checked over it before its header is judged.
        uint8_t chunk[64];
        for (uint32_t left = header->payload_bytes; left > 0;) {
            const uint32_t n = left < sizeof chunk ? left : sizeof chunk;
            if (!read_bytes(&reader, chunk, n)) return LKS_ERROR_FLASH_READ;
            left -= n;
        }
    } else if (!state_take(l, read_source, &reader)) {
        return LKS_ERROR_FLASH_READ;
    }
    const uint32_t computed = reader.crc;
    uint8_t crc_bytes[CRC_BYTES];
    if (!read_bytes(&reader, crc_bytes, CRC_BYTES)) return LKS_ERROR_FLASH_READ;
    const uint32_t stored = static_cast<uint32_t>(crc_bytes[0]) | static_cast<uint32_t>(crc_bytes[1]) << 8 |
                            static_cast<uint32_t>(crc_bytes[2]) << 16 | static_cast<uint32_t>(crc_bytes[3]) << 24;
    *why = "CRC mismatch (a write cut short, or a changed bit)";
    if (computed != stored) return LKS_ERROR_STATE_CRC;
    *why = state_header_problem(header, l->problem);
    return *why ? LKS_ERROR_STATE_FORMAT : LKS_OK;
}

// ---- writing ----

bool erase_slot(Learner *l, int slot) {
    const FlashDevice &flash = l->slots.flash;
    bool ok = true;
    for (uint32_t sector = 0; sector < l->slots.slot_bytes; sector += flash.sector_size)
        ok = flash.erase(flash.context, slot_offset(l->slots, slot) + sector) == 0 && ok;
    return ok;
}

// Fills a slot page by page, keeping the CRC of what it was given.
struct SlotWriter {
    Learner *learner;
    uint32_t next_page;  // flash offset
    uint32_t used;
    uint32_t crc;
    bool ok;
};

void flush_page(SlotWriter *w) {
    if (w->used == 0) return;
    const FlashDevice &flash = w->learner->slots.flash;
    memset(w->learner->page + w->used, 0xFF, flash.page_size - w->used);
    w->ok = w->ok && flash.program(flash.context, w->next_page, w->learner->page, flash.page_size) == 0;
    w->next_page += flash.page_size;
    w->used = 0;
}

void put(void *writer, const uint8_t *bytes, uint32_t n) {
    auto *w = static_cast<SlotWriter *>(writer);
    const uint32_t page_size = w->learner->slots.flash.page_size;
    w->crc = crc32_update(w->crc, bytes, n);
    while (n > 0) {
        const uint32_t room = page_size - w->used;
        const uint32_t take = n < room ? n : room;
        memcpy(w->learner->page + w->used, bytes, take);
        w->used += take;
        bytes += take;
        n -= take;
        if (w->used == page_size) flush_page(w);
    }
}

int write_slot(Learner *l, int slot, uint32_t sequence) {
    if (!erase_slot(l, slot)) return LKS_ERROR_FLASH_ERASE;
    SlotWriter w = {l, slot_offset(l->slots, slot), 0, 0, true};
    const StateHeader header = state_header(sequence);
    state_header_write(&header, put, &w);
    state_write(l, put, &w);
    const uint32_t crc = w.crc;
    const uint8_t crc_bytes[CRC_BYTES] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                                          static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
    put(&w, crc_bytes, CRC_BYTES);
    flush_page(&w);
    return w.ok ? LKS_OK : LKS_ERROR_FLASH_PROGRAM;
}

// Reads the slot back and compares it with what the learner writes, as it
// goes (header and state; then the CRC stored, against that of the bytes read,
// which are the bytes written): the working memory is left alone, so a
// training round under way goes on as it was.
struct SlotComparer {
    SlotReader reader;
    bool same;
};

void compare(void *comparer, const uint8_t *bytes, uint32_t n) {
    auto *c = static_cast<SlotComparer *>(comparer);
    uint8_t chunk[64];
    while (n > 0 && c->reader.ok) {
        const uint32_t k = n < sizeof chunk ? n : static_cast<uint32_t>(sizeof chunk);
        if (!read_bytes(&c->reader, chunk, k)) return;
        c->same = c->same && memcmp(chunk, bytes, k) == 0;
        bytes += k;
        n -= k;
    }
}

int verify_slot(Learner *l, int slot, uint32_t sequence) {
    SlotComparer c = {slot_reader(l, slot), true};
    const StateHeader header = state_header(sequence);
    state_header_write(&header, compare, &c);
    state_write(l, compare, &c);
    const uint32_t crc = c.reader.crc;
    const uint8_t crc_bytes[CRC_BYTES] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                                          static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
    compare(&c, crc_bytes, CRC_BYTES);
    if (!c.reader.ok) return LKS_ERROR_FLASH_READ;
    if (c.same) return LKS_OK;
    snprintf(l->problem, sizeof l->problem, "what was read back is not what was written");
    return LKS_ERROR_FLASH_VERIFY;
}

void note_ignored(ResumeReport *report, int slot, const char *prefix, const char *why) {
    const int k = report->ignored_count++;
    report->ignored_slot[k] = slot;
    snprintf(report->ignored_why[k], sizeof report->ignored_why[k], "%s%s", prefix, why);
}

}  // namespace

int checkpoint_attach(Slots *slots, const FlashDevice *flash) {
    *slots = Slots{};
    slots->newest = -1;
    if (!flash) return LKS_OK;
    if (!flash->read || !flash->erase || !flash->program) return LKS_ERROR_NULL;
    if (!power_of_two(flash->sector_size) || !power_of_two(flash->page_size) || flash->page_size > flash->sector_size ||
        flash->page_size > FLASH_PAGE_LIMIT || flash->offset % flash->sector_size != 0 ||
        flash->size % flash->sector_size != 0)
        return LKS_ERROR_FLASH_GEOMETRY;
    const uint32_t slot_bytes = checkpoint_slot_bytes(flash->sector_size);
    if (flash->size / 2 < slot_bytes || flash->offset > UINT32_MAX - flash->size) return LKS_ERROR_FLASH_SMALL;
    slots->present = true;
    slots->flash = *flash;
    slots->slot_bytes = slot_bytes;
    return LKS_OK;
}

char checkpoint_slot_name(int slot) { return SLOT_NAMES[slot]; }

int checkpoint_resume(Learner *l, ResumeReport *report) {
    *report = ResumeReport{};
    report->slot = -1;
    if (!l->slots.present) return LKS_ERROR_NO_FLASH;
    StateHeader headers[2];
    bool valid[2];
    for (int slot = 0; slot < 2; ++slot) {
        const char *why = "";
        const int status = take_slot(l, slot, &headers[slot], &why);
        if (status == LKS_ERROR_FLASH_READ) return status;
        valid[slot] = status == LKS_OK;
        if (status != LKS_ERROR_NO_CHECKPOINT) report->any_content = true;
        if (!valid[slot] && *why) note_ignored(report, slot, "", why);
    }
    int order[2] = {0, 1};
    if (valid[0] && valid[1] && static_cast<int32_t>(headers[1].sequence - headers[0].sequence) > 0) {
        order[0] = 1;
        order[1] = 0;
    }
    for (int slot : order) {
        if (!valid[slot]) continue;
        const char *why = "";
        if (take_slot(l, slot, &headers[slot], &why) != LKS_OK) return LKS_ERROR_FLASH_READ;  // it held a moment ago
        if (const char *problem = state_check_taken(l)) {
            note_ignored(report, slot, "its state is impossible: ", problem);
            continue;
        }
        state_apply_taken(l, StatePart::All);
        l->slots.newest = slot;
        l->slots.newest_sequence = headers[slot].sequence;
        l->slots.newest_samples = l->channel[0].state.samples;
        l->slots.saved_lines = l->channel[0].state.lines;
        report->slot = slot;
        return LKS_OK;
    }
    return LKS_ERROR_NO_CHECKPOINT;
}

bool checkpoint_due(const Learner *l) { return l->channel[0].state.lines != l->slots.saved_lines; }

int checkpoint_save(Learner *l, int *saved_slot) {
    if (!l->slots.present) return LKS_ERROR_NO_FLASH;
    const int slot = l->slots.newest == 0 ? 1 : 0;
    const uint32_t sequence = l->slots.newest < 0 ? 1 : l->slots.newest_sequence + 1;
    if (saved_slot) *saved_slot = slot;
    if (!learner_is_finite(l)) return LKS_ERROR_NOT_FINITE;
    if (const int status = write_slot(l, slot, sequence)) return status;
    if (const int status = verify_slot(l, slot, sequence)) return status;
    l->slots.newest = slot;
    l->slots.newest_sequence = sequence;
    l->slots.newest_samples = l->channel[0].state.samples;
    l->slots.saved_lines = l->channel[0].state.lines;
    return LKS_OK;
}

int checkpoint_forget(Learner *l) {
    if (!l->slots.present) return LKS_ERROR_NO_FLASH;
    const int newest = l->slots.newest < 0 ? 1 : l->slots.newest;
    // The older first: a cut in between leaves the newest, never the older.
    // Where an erase fails, the slots keep their order, so the next save is
    // still the newest one.
    if (!erase_slot(l, 1 - newest) || !erase_slot(l, newest)) return LKS_ERROR_FLASH_ERASE;
    l->slots.newest = -1;
    l->slots.saved_lines = 0;
    return LKS_OK;
}

int checkpoint_recover_model(Learner *l, uint64_t *from_samples) {
    const int slot = l->slots.newest;
    if (slot >= 0) {
        StateHeader header;
        const char *why = "";
        if (take_slot(l, slot, &header, &why) == LKS_OK && !state_check_taken(l)) {
            state_apply_taken(l, StatePart::Model);
            learner_restart_linear(l);
            learner_refresh_forecast(l);
            if (learner_is_finite(l)) {
                *from_samples = l->slots.newest_samples;
                return 1;
            }
        }
    }
    learner_restart_model(l);
    return 2;
}
