#include "line_reader.h"

#include <math.h>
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

Line rejected(const char *reason) { return Line{LineKind::Rejected, 0.0, reason}; }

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
    if (reader->too_long) return rejected("longer than 80 characters");
    size_t first = 0, last = reader->length;  // the line without its surrounding blanks
    while (first < last && is_blank(reader->text[first])) ++first;
    while (last > first && is_blank(reader->text[last - 1])) --last;
    if (first == last) return rejected(EMPTY_LINE);
    const char *start = reader->text + first, *end = reader->text + last;
    const size_t length = last - first;
    if (is_word(start, length, "end")) return Line{LineKind::End, 0.0, nullptr};
    if (is_word(start, length, "forget")) return Line{LineKind::Forget, 0.0, nullptr};
    if (is_word(start, length, "status")) return Line{LineKind::Status, 0.0, nullptr};
    if (is_word(start, length, "ahead")) return Line{LineKind::Ahead, 0.0, nullptr};
    if (is_word(start, length, "export")) return Line{LineKind::Export, 0.0, nullptr};
    if (length > 6 && memcmp(start, "state ", 6) == 0) return Line{LineKind::Transfer, 0.0, nullptr};

    if (names_non_finite(start, length)) return rejected("not a finite number");
    for (const char *c = start; c < end; ++c)
        if (!is_decimal_char(*c)) return rejected("not a number");
    // One rounding, to double, the same on every C library that reads
    // decimals exactly; the learner keeps the digits that matter from there.
    char *number_end = nullptr;
    const double value = strtod(start, &number_end);
    if (number_end != end) return rejected("not a number");
    if (!(fabs(value) <= VALUE_LIMIT)) return rejected("magnitude above 1e18");
    if (value != 0.0 && fabs(value) < VALUE_LEAST) return rejected("magnitude below 1e-15 (and not 0)");
    return Line{LineKind::Sample, value, nullptr};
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
