// The learning state in flash, so that a reset or a power cut loses nothing
// that was saved. Two slots take turns at the start of the region the
// firmware gives: a save erases and writes the slot that does not hold the
// newest checkpoint, then reads it back, so at every instant at least one
// slot is complete and valid, whatever instant the power goes. Each slot is a
// header (magic, format version, the shape and settings it was made with, a
// sequence number, the length), the state, and a CRC-32 over both, in whole
// sectors. The flash is reached only through the firmware's callbacks.
#pragma once

#include <stdint.h>

#include "larkspur_stream.h"
#include "learner.h"
#include "saved_state.h"

inline constexpr uint32_t CRC_BYTES = 4;

// A slot's size for a sector size: the header, the state and the CRC, in whole sectors.
constexpr uint32_t checkpoint_slot_bytes(uint32_t sector_size) {
    return (STATE_HEADER_BYTES + STATE_BYTES + CRC_BYTES + sector_size - 1) / sector_size * sector_size;
}

// The slots on a flash device (null: none), after checking its geometry: an
// LKS_ status. Their bookkeeping starts empty.
int checkpoint_attach(Slots *slots, const FlashDevice *flash);

// 'A' or 'B'.
char checkpoint_slot_name(int slot);

// Why the slots were passed over, as lks_load_report says.
using ResumeReport = lks_load_report;

// Makes the newest valid slot the learner's state: LKS_OK, LKS_ERROR_NO_CHECKPOINT
// (the learner as it was), LKS_ERROR_NO_FLASH or LKS_ERROR_FLASH_READ.
int checkpoint_resume(Learner *learner, ResumeReport *report);

// Saves into the slot that does not hold the newest checkpoint (*slot says
// which) and reads it back: LKS_OK, LKS_ERROR_NOT_FINITE, a flash error, or
// LKS_ERROR_FLASH_VERIFY with the learner's problem text saying why.
int checkpoint_save(Learner *learner, int *slot);

// True when the learner has taken lines since the last save or resume.
bool checkpoint_due(const Learner *learner);

// Erases both slots, the older first: the next start is a fresh one, and a
// power cut on the way leaves the newest checkpoint or none, never an older
// one. LKS_ERROR_FLASH_ERASE when the flash refused: the slots keep their
// order, and the next save is still the newest checkpoint.
int checkpoint_forget(Learner *learner);

// After the learner's state went non-finite: gives it back the model of the
// newest valid checkpoint (1, and its samples), or, without one (or if that
// is no better), a fresh model (2); then the forecast again.
int checkpoint_recover_model(Learner *learner, uint64_t *from_samples);
