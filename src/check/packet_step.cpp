#include "check/packet_step.hpp"

#include <cstdlib>
#include <cstring>

#include "check/signature_check.hpp"
#include "packet/packet_header.hpp"

namespace {

// Bodies up to this size are read into the step's own stack buffer; most
// packets of a keyring fit, so the common path makes no heap allocation.
constexpr size_t STACK_BODY_SIZE = 64 * 1024;

// A packet body: as many octets as the input holds, up to the declared length.
// The heap part only grows with octets actually read, so a header that
// declares gigabytes costs no more memory than the file really has.
struct Body {
    uint8_t* data;
    size_t size;
    uint8_t* heap;  // owned; null while the body fits the stack buffer
};

void release_body(Body* body) {
    free(body->heap);
    body->heap = nullptr;
}

// Reads up to `length` octets. False only when memory runs out.
bool read_body(FILE* in, uint32_t length, uint8_t* stack_buffer, Body* body) {
    size_t want = length < STACK_BODY_SIZE ? length : STACK_BODY_SIZE;
    size_t got = fread(stack_buffer, 1, want, in);
    *body = Body{stack_buffer, got, nullptr};
    if (got < want || want == length) return true;

    size_t capacity = STACK_BODY_SIZE;
    uint8_t* heap = nullptr;
    while (got == capacity && capacity < length) {
        const size_t grown = capacity > length - capacity ? length : 2 * capacity;
        auto* bigger = static_cast<uint8_t*>(realloc(heap, grown));
        if (bigger == nullptr) {
            free(heap);
            return false;
        }
        if (heap == nullptr) memcpy(bigger, stack_buffer, got);
        heap = bigger;
        capacity = grown;
        got += fread(heap + got, 1, capacity - got, in);
    }
    *body = Body{heap, got, heap};
    return true;
}

bool is_control_octet(uint8_t c) { return c < 0x20 || c == 0x7F; }

void print_user_id_line(const Body& body, ScanState* state) {
    if (state->primary_label_pending) {
        state->primary_label_pending = false;
    } else {
        fputs("        UserID : ", stdout);
    }
    print_user_id(body.data, body.size, stdout);
    putc_unlocked('\n', stdout);
}

// Writes the packet with a header for the octets actually read.
bool copy_packet(FILE* out, uint8_t tag_octet, const Body& body) {
    if (write_packet_header(out, tag_octet, static_cast<uint32_t>(body.size)) != 0) return false;
    return fwrite(body.data, 1, body.size, out) == body.size;
}

}  // namespace

void print_user_id(const uint8_t* text, size_t n, FILE* stream) {
    const void* nul = memchr(text, 0, n);
    if (nul != nullptr) n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - text);
    size_t run_start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!is_control_octet(text[i])) continue;
        fwrite(text + run_start, 1, i - run_start, stream);
        fprintf(stream, "\\x%02x", text[i]);
        run_start = i + 1;
    }
    fwrite(text + run_start, 1, n - run_start, stream);
}

int32_t process_packet(FILE* in, FILE* out, ScanState* state) {
    PacketHeader header{};
    const int32_t header_result = read_packet_header(in, &header);
    if (header_result != PACKET_OK) return header_result;
    if (header.length > MAX_BODY_LENGTH) return PACKET_NO_MEMORY;

    uint8_t stack_buffer[STACK_BODY_SIZE];
    Body body{};
    if (!read_body(in, header.length, stack_buffer, &body)) return PACKET_NO_MEMORY;

    const bool repair = out != nullptr;
    bool copy = true;
    switch (header.tag) {
        case TAG_SIGNATURE: {
            const int32_t verdict = check_signature_subpackets(body.data, body.size, !repair, state);
            if (verdict < 0) {
                release_body(&body);
                return verdict;
            }
            if (verdict == 1) {
                release_body(&body);
                state->signature_dropped = true;
                return PACKET_OK;
            }
            break;
        }
        case TAG_SECRET_KEY:
        case TAG_PUBLIC_KEY:
            count_one(&state->keys_scanned);
            if (!repair) {
                fputs("Primary UserID : ", stdout);
                state->primary_label_pending = true;
            }
            break;
        case TAG_TRUST:
            copy = !state->signature_dropped;
            break;
        case TAG_USER_ID:
            if (repair) {
                putc_unlocked('.', stdout);
            } else {
                print_user_id_line(body, state);
            }
            break;
        default:
            break;
    }

    if (repair && copy && !copy_packet(out, header.tag_octet, body)) {
        release_body(&body);
        return PACKET_END;
    }
    release_body(&body);
    state->signature_dropped = false;
    return PACKET_OK;
}

int32_t scan_keyring(FILE* in, FILE* out, ScanState* state) {
    int32_t result = PACKET_OK;
    do {
        result = process_packet(in, out, state);
    } while (result == PACKET_OK);
    return result;
}
