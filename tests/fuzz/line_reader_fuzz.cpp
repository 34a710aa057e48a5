// Fuzzes the stream firmware's console input (stream/line_reader.h): any bytes,
// fed one at a time as the console delivers them, then the end of the input.
// A simple reference splitter says where the lines are (LF, CR LF or CR ends a
// line); the reader must complete exactly those lines, keep at most LINE_LENGTH_LIMIT
// characters of each (the first ones, a longer line flagged), and account for
// every byte. Of each line, parse_line must give a finite value within the
// limit or a reason, and line_excerpt a short printable text.
#include "line_reader.h"  // first: <limits.h> has a LINE_LENGTH_LIMIT macro of its own

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace {

struct ReferenceLine {
    size_t begin, length;  // where its text is in the input
};

// The lines as the contract has them: text up to LF, CR LF or CR, and a last
// line without its line end when the input ends in text.
std::vector<ReferenceLine> reference_lines(const uint8_t *data, size_t size) {
    std::vector<ReferenceLine> lines;
    size_t begin = 0;
    for (size_t at = 0; at < size; ++at) {
        if (data[at] != '\n' && data[at] != '\r') continue;
        lines.push_back({begin, at - begin});
        if (data[at] == '\r' && at + 1 < size && data[at + 1] == '\n') ++at;
        begin = at + 1;
    }
    if (begin < size) lines.push_back({begin, size - begin});
    return lines;
}

void check_excerpt(const LineReader &reader) {
    char excerpt[26];
    memset(excerpt, 'x', sizeof excerpt);
    line_excerpt(&reader, excerpt);
    if (excerpt[25] != 'x') __builtin_trap();  // wrote past its 25 bytes
    const size_t length = strnlen(excerpt, sizeof excerpt);
    if (length > 24) __builtin_trap();
    for (size_t k = 0; k < length; ++k)
        if (excerpt[k] < 0x20 || excerpt[k] > 0x7e) __builtin_trap();
}

void check_line(const LineReader &reader, const uint8_t *data, const ReferenceLine &expected) {
    const size_t kept = expected.length < LINE_LENGTH_LIMIT ? expected.length : LINE_LENGTH_LIMIT;
    if (reader.length != kept || reader.too_long != (expected.length > LINE_LENGTH_LIMIT)) __builtin_trap();
    if (memcmp(reader.text, data + expected.begin, kept) != 0 || reader.text[kept] != '\0')
        __builtin_trap();

    const Line line = parse_line(&reader);
    if (line.kind == LineKind::Sample) {
        if (reader.too_long || !isfinite(line.values[0])) __builtin_trap();
        if (!(fabs(line.values[0]) <= VALUE_LIMIT)) __builtin_trap();
        if (line.values[0] != 0.0 && fabs(line.values[0]) < VALUE_LEAST) __builtin_trap();
    }
    if ((line.kind == LineKind::Rejected) != (line.reason != nullptr)) __builtin_trap();
    check_excerpt(reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<ReferenceLine> expected = reference_lines(data, size);
    LineReader reader = {};
    size_t completed = 0;
    for (size_t at = 0; at < size; ++at) {
        if (!line_reader_take(&reader, static_cast<char>(data[at]))) {
            if (reader.length > LINE_LENGTH_LIMIT) __builtin_trap();
            continue;
        }
        if (completed == expected.size()) __builtin_trap();  // a line the input does not have
        check_line(reader, data, expected[completed++]);
    }
    if (line_reader_finish(&reader)) {
        if (completed == expected.size()) __builtin_trap();
        check_line(reader, data, expected[completed++]);
    }
    if (completed != expected.size()) __builtin_trap();  // a line lost
    if (line_reader_finish(&reader)) __builtin_trap();   // the end completes at most one line
    return 0;
}
