#include "state_transfer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "saved_state.h"

namespace {

constexpr uint32_t LINE_BYTES = 32;  // of the state a line carries: 64 hex digits

// ---- export ----

// Prints the bytes it is given as "state OFFSET HEX" lines of LINE_BYTES.
struct LinePrinter {
    uint8_t bytes[LINE_BYTES];
    uint32_t used;
    uint32_t offset;  // of bytes[0] in the state
    uint32_t crc;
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
    p->crc = crc32_update(p->crc, bytes, n);
    for (uint32_t k = 0; k < n; ++k) {
        p->bytes[p->used++] = bytes[k];
        if (p->used == LINE_BYTES) print_line(p);
    }
}

void crc_bytes(void *crc, const uint8_t *bytes, uint32_t n) {
    auto *c = static_cast<uint32_t *>(crc);
    *c = crc32_update(*c, bytes, n);
}

// ---- import ----

struct Import {
    bool under_way;
    bool refused;  // the rest of a refused transfer is let pass, unanswered, up to its end
    StateHeader header;  // as the begin line gave it
    uint32_t received;   // bytes so far, in order
    uint8_t bytes[STATE_BYTES];
};
Import import_;

char why_[100];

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
    bool real(float *value) {
        skip_blanks();
        char *stop = nullptr;
        const double v = strtod(at, &stop);
        if (stop == at || stop > end) return false;
        *value = static_cast<float>(v);
        at = stop;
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
    import_.under_way = false;
    import_.refused = true;
    *why = reason;
    return TransferStep::Refused;
}

TransferStep begin(Words *w, const char **why) {
    StateHeader h = state_header(0);
    unsigned long version, inputs, hidden, outputs, window, epochs, bytes;
    if (!(w->word("version") && w->number(&version) && w->word("shape") && w->number(&inputs) && w->dash() &&
          w->number(&hidden) && w->dash() && w->number(&outputs) && w->word("window") && w->number(&window) &&
          w->word("epochs") && w->number(&epochs) && w->word("rate") && w->real(&h.rate) && w->word("bytes") &&
          w->number(&bytes) && w->done()))
        return refuse(why, "its first line is not a state's");
    h.version = static_cast<uint32_t>(version);
    h.inputs = static_cast<uint32_t>(inputs);
    h.hidden = static_cast<uint32_t>(hidden);
    h.outputs = static_cast<uint32_t>(outputs);
    h.window = static_cast<uint32_t>(window);
    h.epochs = static_cast<uint32_t>(epochs);
    h.payload_bytes = static_cast<uint32_t>(bytes);
    if (const char *problem = state_header_problem(&h)) return refuse(why, problem);
    import_.under_way = true;
    import_.header = h;
    import_.received = 0;
    return TransferStep::Taken;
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
    if (import_.received + digits / 2 > STATE_BYTES) return refuse(why, "more bytes than the state has");
    for (size_t k = 0; k < digits; k += 2) {
        const int high = hex_digit(hex[k]), low = hex_digit(hex[k + 1]);
        if (high < 0 || low < 0) return refuse(why, "a line of bytes that is not pairs of hex digits");
        import_.bytes[import_.received++] = static_cast<uint8_t>(high << 4 | low);
    }
    return TransferStep::Taken;
}

TransferStep end(Learner *learner, Words *w, const char **why) {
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
    if (!hex_ok) return refuse(why, "its last line is not a state's");
    if (import_.received != STATE_BYTES) {
        snprintf(why_, sizeof why_, "%lu bytes of the state's %lu came", static_cast<unsigned long>(import_.received),
                 static_cast<unsigned long>(STATE_BYTES));
        return refuse(why, why_);
    }
    uint32_t expected = 0;
    state_header_write(&import_.header, crc_bytes, &expected);
    expected = crc32_update(expected, import_.bytes, STATE_BYTES);
    if (crc != expected) return refuse(why, "CRC mismatch (a changed or lost character)");
    if (const char *problem = state_read(learner, import_.bytes, StatePart::All)) {
        snprintf(why_, sizeof why_, "its state is impossible: %s", problem);
        return refuse(why, why_);
    }
    import_.under_way = false;
    return TransferStep::Imported;
}

}  // namespace

void transfer_export(const Learner *learner) {
    const StateHeader header = state_header(0);
    printf("state begin version %lu shape %lu-%lu-%lu window %lu epochs %lu rate %g bytes %lu\n",
           static_cast<unsigned long>(header.version), static_cast<unsigned long>(header.inputs),
           static_cast<unsigned long>(header.hidden), static_cast<unsigned long>(header.outputs),
           static_cast<unsigned long>(header.window), static_cast<unsigned long>(header.epochs),
           static_cast<double>(header.rate), static_cast<unsigned long>(header.payload_bytes));
    LinePrinter printer = {};
    state_header_write(&header, crc_bytes, &printer.crc);
    state_write(learner, print_bytes, &printer);
    print_line(&printer);
    printf("state end crc %08lx\n", static_cast<unsigned long>(printer.crc));
}

TransferStep transfer_take(Learner *learner, const char *text, size_t length, const char **why) {
    Words w = {text, text + length};
    if (!w.word("state")) return refuse(why, "not a state's line");
    if (w.word("begin")) {
        if (import_.under_way) return refuse(why, "a second beginning before the end");
        import_.refused = false;
        return begin(&w, why);
    }
    if (!import_.under_way) {
        if (!import_.refused) return refuse(why, "a state's line with no beginning before it");
        if (w.word("end")) import_.refused = false;
        return TransferStep::Taken;
    }
    if (w.word("end")) return end(learner, &w, why);
    return bytes_line(&w, why);
}

bool transfer_under_way(void) { return import_.under_way; }

void transfer_abandon(void) {
    import_.refused = import_.under_way;  // the rest of its lines pass unanswered
    import_.under_way = false;
}
