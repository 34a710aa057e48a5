// The learning state over the console, on every target alike: "export"
// prints it as text lines, and the same lines sent back make it the learner's
// state again, here or on another board:
//
//   state begin version 6 shape 2-16-1 window 48 epochs 2 rate 0.002 bytes 17200
//   state 0 <the first 32 bytes, in hex>
//   state 32 <the next 32>
//   ...
//   state end crc 1a2b3c4d
//
// The bytes are the state's fixed little-endian layout (saved_state.h), the
// same that a checkpoint slot holds; the CRC-32 covers the header's bytes and
// theirs, as a slot's does. An import is checked whole (version, shape,
// settings, length, every line's place and digits, the CRC, then every field
// of the state) and only then becomes the learner's state, and a checkpoint;
// a wrong, truncated or corrupt one changes nothing and says why, once: the
// rest of its lines pass unanswered.
#pragma once

#include <stddef.h>

#include "learner.h"

// Prints the learner's state.
void transfer_export(const Learner *learner);

enum class TransferStep {
    Taken,     // a line of an import under way
    Imported,  // the last line: the state is the learner's now
    Refused,   // the import is over, and changed nothing: why says why
};

// Takes one "state ..." line (its text without the line end).
TransferStep transfer_take(Learner *learner, const char *text, size_t length, const char **why);

// True while an import has begun and not ended.
bool transfer_under_way(void);

// Ends an import that another line cut short; changes nothing, and lets the
// rest of its lines pass unanswered.
void transfer_abandon(void);
