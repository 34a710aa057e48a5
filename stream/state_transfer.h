// The learning state over the console, on every target alike: "export"
// prints it as text lines, and the same lines sent back make it the learner's
// state again, here or on another board:
//
//   state begin version 10 bytes N
//   state 0 <the first 32 bytes, in hex>
//   state 32 <the next 32>
//   ...
//   state end crc 1a2b3c4d
//
// The bytes are what a checkpoint slot holds before its CRC: the header (the
// format, the network's shape and the settings, the rate as its float's bits)
// and the state's fixed little-endian layout (saved_state.h); the CRC-32
// covers them all. An import is checked as it comes (the version and length
// on the first line, the shape and settings once the header's bytes are in,
// every line's place and digits) and whole at its end (the CRC, then every
// field of the state); only then does it become the learner's state, and a
// checkpoint. A wrong, truncated or corrupt one changes nothing and says why,
// once.
//
// From its first line to its end line, every line is the transfer's: a value
// among them is not learned. After a refusal the rest of its lines pass
// unanswered up to its end line, a command (which ends it and is carried
// out) or a new first line.
#pragma once

#include <stddef.h>

#include "larkspur_stream.h"

// Prints the learner's state.
void transfer_export(const lks_learner *learner);

enum class TransferStep {
    Taken,     // a line of an import under way, or of a refused one
    Imported,  // the last line: the state is the learner's now
    Refused,   // the line or the import it belongs to is refused, and changed nothing: why says why
};

// Takes one "state ..." line (its text without the line end).
TransferStep transfer_take(lks_learner *learner, const char *text, size_t length, const char **why);

// True from a transfer's first line to its end: the lines between are its own.
bool transfer_open(void);

// Another line came while a transfer is open: a command (closes) ends it, any
// other line is taken as one of its own. Returns why the import is refused
// when this line refuses it, or null when it had been refused already.
const char *transfer_interrupt(bool closes);
