// The learning state in the board's flash, so that a reset or a power cut
// loses nothing that was saved. Two slots at the end of the flash take turns:
// a save erases and writes the slot that does not hold the newest checkpoint,
// so at every instant at least one slot is complete and valid, whatever
// instant the power goes. Each slot is a header (magic, format version, the
// shape and settings it was made with, a sequence number, the length), the
// state, and a CRC-32 over both.
#pragma once

#include <stdint.h>

#include "learner.h"

// Loads the newest valid slot into the learner, which must be fresh. Prints a
// line for every slot it ignores and why, then "resumed at sample N (line K)
// from slot X" or "starting fresh: why". True when it resumed.
bool checkpoint_resume(Learner *learner);

// Saves the learner's state into the other slot and checks it; prints
// "checkpoint saved at sample N (slot X)", or why it was not.
void checkpoint_save(const Learner *learner);

// True when the learner has taken lines since the last save or resume.
bool checkpoint_due(const Learner *learner);

// Erases both slots: the next start is a fresh one.
void checkpoint_forget(void);

// ---- the format, for tests and tools ----

inline constexpr uint32_t CHECKPOINT_MAGIC = 0x504B434Cu;  // "LCKP" in memory order
inline constexpr uint32_t CHECKPOINT_VERSION = 1;

struct SlotHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t sequence;       // one more than the slot it replaced
    uint32_t payload_bytes;  // after this header; the CRC-32 follows them
    // What it was made with: a slot made otherwise is another firmware's state.
    uint32_t inputs, hidden, outputs;
    uint32_t window, epochs;
    float rate;
    uint32_t state_bytes;  // of the StreamState that starts the payload
    uint32_t reserved;     // 0
};

// The payload: the StreamState, then the optimiser's moments m and v and its rate.
inline constexpr uint32_t CHECKPOINT_PAYLOAD_BYTES =
    sizeof(StreamState) + 2 * sizeof(float) * STREAM_PARAMS + sizeof(float);
inline constexpr uint32_t CHECKPOINT_SECTOR = 4096;  // the flash's erase unit
inline constexpr uint32_t SLOT_BYTES =
    (sizeof(SlotHeader) + CHECKPOINT_PAYLOAD_BYTES + 4 + CHECKPOINT_SECTOR - 1) / CHECKPOINT_SECTOR *
    CHECKPOINT_SECTOR;

// Slot 0 ("A") and slot 1 ("B") as offsets into the flash: its last 2 x SLOT_BYTES.
uint32_t checkpoint_slot_offset(int slot);

// CRC-32 (the one of zlib, Ethernet and PNG) of n bytes, continuing from crc (0 to start).
uint32_t crc32_update(uint32_t crc, const void *bytes, uint32_t n);
