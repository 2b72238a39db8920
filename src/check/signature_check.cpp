#include "check/signature_check.hpp"

#include <cstdio>

#include "check/byte_view.hpp"
#include "packet/packet_header.hpp"

namespace {

constexpr uint32_t SIGNATURE_VERSION_4 = 4;
constexpr size_t FIXED_FIELDS_BEFORE_HASHED = 3;  // type, public-key and hash algorithm

constexpr uint32_t SUBPACKET_TWO_OCTET_FIRST = 192;
constexpr uint32_t SUBPACKET_FIVE_OCTET_FIRST = 255;

// Takes one subpacket length field off the front of `area`.
bool take_subpacket_length(ByteView* area, uint32_t* length) {
    uint32_t first = 0;
    if (!view_take_u8(area, &first)) return false;
    if (first < SUBPACKET_TWO_OCTET_FIRST) {
        *length = first;
        return true;
    }
    if (first < SUBPACKET_FIVE_OCTET_FIRST) {
        uint32_t second = 0;
        if (!view_take_u8(area, &second)) return false;
        *length = ((first - SUBPACKET_TWO_OCTET_FIRST) << 8) + second + SUBPACKET_TWO_OCTET_FIRST;
        return true;
    }
    return view_take_be32(area, length);
}

// Applies the unhashed-subpacket rule to one type octet. True when flagged.
bool flag_subpacket(uint8_t type_octet, bool report, ScanState* state) {
    const uint8_t type = type_octet & SUBPACKET_TYPE_MASK;
    switch (UNHASHED_SUBPACKET_RULE[type]) {
        case SubpacketVerdict::ALLOWED:
            return false;
        case SubpacketVerdict::ADK:
            if (report) fputs("**** ATTACK: Unhashed ADK key detected! ****\n", stdout);
            break;
        case SubpacketVerdict::MISPLACED:
            if (report) printf("**** WARNING: Bad signature packet (%d) detected! ****\n", type);
            break;
    }
    count_one(&state->corruption_count);
    return true;
}

}  // namespace

int32_t check_signature_subpackets(const uint8_t* body, size_t n, bool report, ScanState* state) {
    ByteView rest{body, n};
    uint32_t version = 0;
    if (!view_take_u8(&rest, &version) || version != SIGNATURE_VERSION_4) return 0;

    uint32_t hashed_length = 0;
    uint32_t unhashed_length = 0;
    ByteView hashed{};
    ByteView area{};
    if (!view_skip(&rest, FIXED_FIELDS_BEFORE_HASHED) || !view_take_be16(&rest, &hashed_length) ||
        !view_take(&rest, hashed_length, &hashed) || !view_take_be16(&rest, &unhashed_length) ||
        !view_take(&rest, unhashed_length, &area)) {
        return PACKET_BAD_SIGNATURE;
    }

    bool flagged = false;
    while (area.size != 0) {
        if (area.size < 2) return PACKET_BAD_SIGNATURE;
        uint32_t length = 0;
        if (!take_subpacket_length(&area, &length) || length > area.size) {
            return PACKET_BAD_SIGNATURE;
        }
        // The octet after the length field is the type, even for a subpacket
        // of length 0. A five-octet zero length can end the area: its type
        // octet is then the first octet after the area, if the body has one.
        const ByteView& typed = area.size != 0 ? area : rest;
        if (typed.size != 0) flagged |= flag_subpacket(typed.data[0], report, state);
        view_skip(&area, length);
    }
    return flagged ? 1 : 0;
}
