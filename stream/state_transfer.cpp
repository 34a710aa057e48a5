#include "state_transfer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "checkpoint.h"  // the layout of a state's bytes
#include "saved_state.h"

namespace {

constexpr uint32_t LINE_BYTES = 32;  // of the state a line carries: 64 hex digits

// ---- export ----

// Prints the bytes it is given as "state OFFSET HEX" lines of LINE_BYTES.
struct LinePrinter {
    uint8_t bytes[LINE_BYTES];
    uint32_t used;
    uint32_t offset;  // of bytes[0] in the state
};

void print_line(LinePrinter *p) {
    if (p->used == 0) return;
    static const char digits[] = "0123456789abcdef";
    char hex[2 * LINE_BYTES + 1];
    size_t n = 0;
    for (uint32_t k = 0; k < p->used; ++k) {
        hex[n++] = digits[p->bytes[k] >> 4];
        hex[n++] = digits[p->bytes[k] & 0xF];
    }
    hex[n] = '\0';
    printf("state %lu %s\n", static_cast<unsigned long>(p->offset), hex);
    p->offset += p->used;
    p->used = 0;
}

void print_bytes(void *printer, const uint8_t *bytes, uint32_t n) {
    auto *p = static_cast<LinePrinter *>(printer);
    for (uint32_t k = 0; k < n; ++k) {
        p->bytes[p->used++] = bytes[k];
        if (p->used == LINE_BYTES) print_line(p);
    }
}

// ---- import ----

// The bytes of a state as they travel: its header, then the state itself.
constexpr uint32_t TRANSFER_BYTES = STATE_HEADER_BYTES + STATE_BYTES;
// ... and as the learner exports and imports them, with their CRC after them.
constexpr uint32_t STATE_WITH_CRC = TRANSFER_BYTES + CRC_BYTES;

enum class Phase {
    Idle,        // no transfer
    Receiving,   // from a begin line, every line so far fine
    Discarding,  // refused: its lines pass unanswered up to its end
};

struct Import {
    Phase phase;
    uint32_t received;  // bytes so far, in order
    uint32_t declared;  // the bytes its first line gives
    uint8_t bytes[STATE_WITH_CRC];  // an export's too, on its way out
};
Import import_;

char why_[STATE_PROBLEM_BYTES + 32];

// Reads the words of a line one after another.
struct Words {
    const char *at;
    const char *end;

    bool word(const char *expected) {
        skip_blanks();
        const size_t n = strlen(expected);
        if (static_cast<size_t>(end - at) < n || memcmp(at, expected, n) != 0) return false;
        if (at + n < end && at[n] != ' ' && at[n] != '\t' && at[n] != '-') return false;
        at += n;
        return true;
    }
    bool number(unsigned long *value) {
        skip_blanks();
        char *stop = nullptr;
        if (at == end || *at < '0' || *at > '9') return false;
        *value = strtoul(at, &stop, 10);
        if (stop > end) return false;
        at = stop;
        return true;
    }
    bool dash() {
        if (at == end || *at != '-') return false;
        ++at;
        return true;
    }
    const char *token(size_t *length) {
        skip_blanks();
        const char *start = at;
        while (at < end && *at != ' ' && *at != '\t') ++at;
        *length = static_cast<size_t>(at - start);
        return start;
    }
    bool done() {
        skip_blanks();
        return at == end;
    }
    void skip_blanks() {
        while (at < end && (*at == ' ' || *at == '\t')) ++at;
    }
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

TransferStep refuse(const char **why, const char *reason) {
    import_.phase = Phase::Discarding;
    *why = reason;
    return TransferStep::Refused;
}

const char *version_problem(unsigned long version) {
    if (version == STATE_VERSION) return nullptr;
    snprintf(why_, sizeof why_, "format version %lu, this firmware reads version %lu", version,
             static_cast<unsigned long>(STATE_VERSION));
    return why_;
}

const char *size_problem(void) {
    snprintf(why_, sizeof why_, "a state of %lu bytes, this firmware's has %lu",
             static_cast<unsigned long>(import_.declared), static_cast<unsigned long>(TRANSFER_BYTES));
    return why_;
}

TransferStep begin(Words *w, const char **why) {
    unsigned long version, bytes;
    if (!(w->word("version") && w->number(&version))) return refuse(why, "its first line is not a state's");
    if (const char *problem = version_problem(version)) return refuse(why, problem);
    if (!(w->word("bytes") && w->number(&bytes) && w->done())) return refuse(why, "its first line is not a state's");
    // A state of another size is refused once its header says why (another
    // shape or settings), or at once if it cannot hold a header.
    import_.declared = bytes < UINT32_MAX ? static_cast<uint32_t>(bytes) : UINT32_MAX;
    if (bytes != TRANSFER_BYTES && bytes < STATE_HEADER_BYTES) return refuse(why, size_problem());
    import_.phase = Phase::Receiving;
    import_.received = 0;
    return TransferStep::Taken;
}

// Once the header has come: a state of this firmware's shape and settings?
const char *header_problem(void) {
    const StateHeader header = state_header_read(import_.bytes);
    if (header.magic != STATE_MAGIC) return "its header is not a state's (no magic number)";
    return state_header_problem(&header, why_);
}

TransferStep bytes_line(Words *w, const char **why) {
    unsigned long offset;
    size_t digits;
    if (!w->number(&offset)) return refuse(why, "a line that is neither the state's next bytes nor its end");
    const char *hex = w->token(&digits);
    if (!w->done() || digits == 0 || digits % 2 != 0 || digits > size_t{2} * LINE_BYTES)
        return refuse(why, "a line of bytes that is not pairs of hex digits");
    if (offset != import_.received) {
        snprintf(why_, sizeof why_, "bytes at %lu where %lu were due: a line lost or out of order", offset,
                 static_cast<unsigned long>(import_.received));
        return refuse(why, why_);
    }
    if (import_.received + digits / 2 > TRANSFER_BYTES) return refuse(why, "more bytes than the state has");
    const bool had_header = import_.received >= STATE_HEADER_BYTES;
    for (size_t k = 0; k < digits; k += 2) {
        const int high = hex_digit(hex[k]), low = hex_digit(hex[k + 1]);
        if (high < 0 || low < 0) return refuse(why, "a line of bytes that is not pairs of hex digits");
        import_.bytes[import_.received++] = static_cast<uint8_t>(high << 4 | low);
    }
    if (!had_header && import_.received >= STATE_HEADER_BYTES) {
        if (const char *problem = header_problem()) return refuse(why, problem);
        if (import_.declared != TRANSFER_BYTES) return refuse(why, size_problem());
    }
    return TransferStep::Taken;
}

TransferStep end(lks_learner *learner, Words *w, const char **why) {
    size_t digits;
    if (!w->word("crc")) return refuse(why, "its last line is not a state's");
    const char *hex = w->token(&digits);
    uint32_t crc = 0;
    bool hex_ok = digits == 8 && w->done();
    for (size_t k = 0; hex_ok && k < digits; ++k) {
        const int d = hex_digit(hex[k]);
        hex_ok = d >= 0;
        crc = crc << 4 | static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    if (!hex_ok) {
        import_.phase = Phase::Idle;
        *why = "its last line is not a state's";
        return TransferStep::Refused;
    }
    import_.phase = Phase::Idle;  // the end line ends it, whatever it brings
    if (import_.received != TRANSFER_BYTES) {
        snprintf(why_, sizeof why_, "%lu bytes of the state's %lu came", static_cast<unsigned long>(import_.received),
                 static_cast<unsigned long>(TRANSFER_BYTES));
        *why = why_;
        return TransferStep::Refused;
    }
    for (uint32_t k = 0; k < CRC_BYTES; ++k) import_.bytes[TRANSFER_BYTES + k] = static_cast<uint8_t>(crc >> (8 * k));
    switch (lks_import(learner, import_.bytes, STATE_WITH_CRC)) {
    case LKS_OK:
        *why = nullptr;
        return TransferStep::Imported;
    case LKS_ERROR_STATE_CRC:
        *why = "CRC mismatch (a changed or lost character)";
        break;
    case LKS_ERROR_STATE_IMPOSSIBLE:
        snprintf(why_, sizeof why_, "its state is impossible: %s", lks_problem(learner));
        *why = why_;
        break;
    default:
        snprintf(why_, sizeof why_, "%s", lks_problem(learner));
        *why = why_;
        break;
    }
    return TransferStep::Refused;
}

}  // namespace

void transfer_export(const lks_learner *learner) {
    lks_export(learner, import_.bytes, sizeof import_.bytes);
    import_.phase = Phase::Idle;  // its buffer is the export's now
    printf("state begin version %lu bytes %lu\n", static_cast<unsigned long>(STATE_VERSION),
           static_cast<unsigned long>(TRANSFER_BYTES));
    LinePrinter printer = {};
    print_bytes(&printer, import_.bytes, TRANSFER_BYTES);
    print_line(&printer);
    const uint8_t *c = import_.bytes + TRANSFER_BYTES;
    const uint32_t crc = static_cast<uint32_t>(c[0]) | static_cast<uint32_t>(c[1]) << 8 |
                         static_cast<uint32_t>(c[2]) << 16 | static_cast<uint32_t>(c[3]) << 24;
    printf("state end crc %08lx\n", static_cast<unsigned long>(crc));
}

TransferStep transfer_take(lks_learner *learner, const char *text, size_t length, const char **why) {
    Words w = {text, text + length};
    if (!w.word("state")) {
        *why = "not a state's line";
        return TransferStep::Refused;
    }
    if (w.word("begin")) {
        // A new beginning ends the transfer before it.
        if (import_.phase == Phase::Receiving) {
            const char *ignored;  // the new one's own refusal, if any, would be a second answer
            begin(&w, &ignored);
            *why = "a second beginning before its end";
            return TransferStep::Refused;
        }
        return begin(&w, why);
    }
    switch (import_.phase) {
    case Phase::Idle:
        *why = "a state's line with no beginning before it";
        return TransferStep::Refused;
    case Phase::Discarding:
        if (w.word("end")) import_.phase = Phase::Idle;
        return TransferStep::Taken;
    case Phase::Receiving:
        break;
    }
    if (w.word("end")) return end(learner, &w, why);
    return bytes_line(&w, why);
}

bool transfer_open(void) { return import_.phase != Phase::Idle; }

const char *transfer_interrupt(bool closes) {
    const bool was_receiving = import_.phase == Phase::Receiving;
    import_.phase = closes ? Phase::Idle : Phase::Discarding;
    if (!was_receiving) return nullptr;
    return closes ? "a command came before its end" : "a line that is not the state's came before its end";
}
