#include "line_reader.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_word(const char *text, size_t length, const char *word) {
    return length == strlen(word) && memcmp(text, word, length) == 0;
}

// What a decimal number is written with (strtod reads hexadecimal too).
bool is_decimal_char(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
}

bool same_letters(const char *text, size_t length, const char *word) {
    if (length != strlen(word)) return false;
    for (size_t k = 0; k < length; ++k)
        if ((text[k] | 0x20) != word[k]) return false;  // ASCII letters in any case
    return true;
}

// "nan", "inf" or "infinity" in any case, signed or not: words that name a
// value that is not finite (any other word is not a number at all).
bool names_non_finite(const char *text, size_t length) {
    if (length > 0 && (*text == '+' || *text == '-')) ++text, --length;
    return same_letters(text, length, "nan") || same_letters(text, length, "inf") ||
           same_letters(text, length, "infinity");
}

Line rejected(const char *reason) { return Line{LineKind::Rejected, reason, {}, {}}; }
Line command(LineKind kind) { return Line{kind, nullptr, {}, {}}; }

const char *too_long(void) {
    static char reason[40];
    snprintf(reason, sizeof reason, "longer than %u characters", static_cast<unsigned>(LINE_LENGTH_LIMIT));
    return reason;
}

// A decimal number from start to end (no blanks around it) into *value, or
// why it is not one the learner takes.
const char *number_problem(const char *start, const char *end, double *value) {
    const size_t length = static_cast<size_t>(end - start);
    if (names_non_finite(start, length)) return "not a finite number";
    for (const char *c = start; c < end; ++c)
        if (!is_decimal_char(*c)) return "not a number";
    // One rounding, to double, the same on every C library that reads
    // decimals exactly; the learner keeps the digits that matter from there.
    // The line's buffer ends every cell: a comma, a blank or the NUL follows it.
    char *number_end = nullptr;
    *value = strtod(start, &number_end);
    if (number_end != end) return "not a number";
    if (!(fabs(*value) <= VALUE_LIMIT)) return "magnitude above 1e18";
    if (*value != 0.0 && fabs(*value) < VALUE_LEAST) return "magnitude below 1e-15 (and not 0)";
    return nullptr;
}

// Several channels: a cell a channel, each a number or empty (blanks around allowed).
Line channel_values(const char *start, const char *end) {
    Line line = command(LineKind::Sample);
    int cell = 0, given = 0;
    for (const char *at = start;; ++cell) {
        const char *comma = static_cast<const char *>(memchr(at, ',', static_cast<size_t>(end - at)));
        const char *cell_end = comma ? comma : end;
        if (cell >= STREAM_CHANNELS) return rejected("more values than channels");
        const char *first = at, *last = cell_end;
        while (first < last && is_blank(*first)) ++first;
        while (last > first && is_blank(last[-1])) --last;
        if (first < last) {
            if (const char *why = number_problem(first, last, &line.values[cell])) return rejected(why);
            line.present[cell] = 1;
            ++given;
        }
        if (!comma) break;
        at = comma + 1;
    }
    if (cell + 1 < STREAM_CHANNELS) return rejected("fewer values than channels");
    if (given == 0) return rejected("no value in any channel");
    return line;
}

}  // namespace

bool line_reader_take(LineReader *reader, char byte) {
    if (reader->complete) {
        const bool lf_of_cr_lf = reader->ended_by_cr && byte == '\n';
        *reader = LineReader{};
        if (lf_of_cr_lf) return false;
    }
    if (byte == '\n' || byte == '\r') {
        reader->complete = true;
        reader->ended_by_cr = (byte == '\r');
        return true;
    }
    if (reader->length < LINE_LENGTH_LIMIT) {
        reader->text[reader->length++] = byte;
        reader->text[reader->length] = '\0';
    } else {
        reader->too_long = true;
    }
    return false;
}

bool line_reader_finish(LineReader *reader) {
    if (reader->complete || (reader->length == 0 && !reader->too_long)) return false;
    reader->complete = true;
    return true;
}

Line parse_line(const LineReader *reader) {
    if (reader->too_long) return rejected(too_long());
    size_t first = 0, last = reader->length;  // the line without its surrounding blanks
    while (first < last && is_blank(reader->text[first])) ++first;
    while (last > first && is_blank(reader->text[last - 1])) --last;
    if (first == last) return rejected(EMPTY_LINE);
    const char *start = reader->text + first, *end = reader->text + last;
    const size_t length = last - first;
    if (is_word(start, length, "end")) return command(LineKind::End);
    if (is_word(start, length, "forget")) return command(LineKind::Forget);
    if (is_word(start, length, "status")) return command(LineKind::Status);
    if (is_word(start, length, "ahead")) return command(LineKind::Ahead);
    if (is_word(start, length, "export")) return command(LineKind::Export);
    if (length > 6 && memcmp(start, "state ", 6) == 0) return command(LineKind::Transfer);
    if (STREAM_CHANNELS > 1) return channel_values(start, end);

    Line line = command(LineKind::Sample);
    if (const char *why = number_problem(start, end, &line.values[0])) return rejected(why);
    line.present[0] = 1;
    return line;
}

void line_excerpt(const LineReader *reader, char out[25]) {
    const size_t shown = reader->length <= 24 ? reader->length : 21;
    size_t n = 0;
    for (; n < shown; ++n) {
        const char c = reader->text[n];
        out[n] = (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    if (shown < reader->length || reader->too_long)
        for (int k = 0; k < 3 && n < 24; ++k) out[n++] = '.';
    out[n] = '\0';
}
