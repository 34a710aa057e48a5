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
#include "saved_state.h"

// Loads the newest valid slot into the learner, which must be fresh. Prints a
// line for every slot it ignores and why, then "resumed at sample N (line K)
// from slot X" or "starting fresh: why". True when it resumed.
bool checkpoint_resume(Learner *learner);

// Saves the learner's state into the other slot and checks it; prints
// "checkpoint saved at sample N (slot X)", or why it was not.
void checkpoint_save(const Learner *learner);

// True when the learner has taken lines since the last save or resume.
bool checkpoint_due(const Learner *learner);

// Erases both slots, the older first: the next start is a fresh one, and a
// power cut on the way leaves the newest checkpoint or none, never an older one.
// False when the flash could not be erased: the next save is then still the
// newest checkpoint.
bool checkpoint_forget(void);

// After the learner's state went non-finite: gives it back the model of the
// newest valid checkpoint, or, without one (or if that is no better), a
// fresh model; then the forecast again. Prints one line saying which.
void checkpoint_recover_model(Learner *learner);

// ---- the slots, for tests and tools ----

inline constexpr uint32_t CHECKPOINT_SECTOR = 4096;  // the flash's erase unit
inline constexpr uint32_t CRC_BYTES = 4;
// A slot: the header, the state and a CRC-32 over both, in whole sectors.
inline constexpr uint32_t SLOT_BYTES =
    (STATE_HEADER_BYTES + STATE_BYTES + CRC_BYTES + CHECKPOINT_SECTOR - 1) / CHECKPOINT_SECTOR * CHECKPOINT_SECTOR;

// Slot 0 ("A") and slot 1 ("B") as offsets into the flash: its last 2 x SLOT_BYTES.
uint32_t checkpoint_slot_offset(int slot);
