// The console's input, one line at a time: bytes in, lines and what they hold
// out. A line ends with LF, CR LF or CR; a line longer than LINE_LENGTH_LIMIT
// characters is read to its end and rejected whole, so no input can run past
// the buffer.
#pragma once

#include <stddef.h>

#include "stream_model.h"  // the values the learner takes (VALUE_LIMIT, VALUE_LEAST)

// characters, the line end not counted: 80, or 24 a channel where that is more
inline constexpr size_t LINE_LENGTH_LIMIT = 24 * STREAM_CHANNELS > 80 ? 24 * STREAM_CHANNELS : 80;

// Starts all zero.
struct LineReader {
    char text[LINE_LENGTH_LIMIT + 1];  // the line so far, NUL-terminated
    size_t length;
    bool too_long;     // more than LINE_LENGTH_LIMIT characters came
    bool complete;     // the last byte ended the line
    bool ended_by_cr;  // ... and it was a CR: an LF next belongs to it
};

// Takes one byte; true when it completed a line, which stays in the reader
// until the next byte comes.
bool line_reader_take(LineReader *reader, char byte);

// Completes a last line that the input ended without a line end; true when
// there was one.
bool line_reader_finish(LineReader *reader);

enum class LineKind {
    Sample,    // a value to learn (with several channels, a value a channel, comma-separated)
    End,       // "end": print the summary
    Forget,    // "forget": erase what was learned
    Status,    // "status": say where the stream stands
    Ahead,     // "ahead": print the latest forecasts, 1 to the horizon samples ahead
    Export,    // "export": print the learning state as "state ..." lines
    Transfer,  // "state ...": a line of a learning state coming in
    Rejected,  // anything else, with the reason
};

struct Line {
    LineKind kind;
    const char *reason;  // Rejected
    // Sample: each channel's decimal number, rounded once to double, where
    // present (a cell left empty has none)
    double values[STREAM_CHANNELS];
    int present[STREAM_CHANNELS];
};

// The reason given for a line with nothing but blanks.
inline constexpr const char *EMPTY_LINE = "empty line";

// What the completed line holds: a decimal number (digits, a point, an
// exponent; surrounding blanks allowed), or with several channels one a
// channel, comma-separated (a cell may be empty, not all); one of the
// commands; or a reason to reject it.
Line parse_line(const LineReader *reader);

// The line as a short, printable excerpt for a message (at most 24 bytes and
// the NUL): other bytes become '?', a longer line ends in "...".
void line_excerpt(const LineReader *reader, char out[25]);
