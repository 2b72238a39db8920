// Finds a signature's subpacket areas and walks an area subpacket by
// subpacket, yielding each one's exact span.
#pragma once

#include <cstdint>

#include "io/byte_view.hpp"

enum class AreaResult : uint8_t {
    FOUND,         // a signature of version 4, 5 or 6, whose unhashed area is examined
    NOT_EXAMINED,  // another signature version
    BAD,           // the subpacket areas do not fit the body
};

// A signature body's fields up to and including its subpacket areas.
struct SignatureAreas {
    uint8_t version;
    uint8_t type;  // the signature type, 0x10-0x13 for certifications
    uint8_t area_length_octets;  // 2, or 4 in version 6
    ByteView hashed;
    ByteView unhashed;
    ByteView after;  // the rest of the body after the unhashed area
};


// The walk over one subpacket area: the area's octets not walked yet, and the
// rest of the body after the area.
struct SubpacketWalk {
    ByteView area;
    ByteView after;
};


struct Subpacket {
    // The length field and the octets it counts, exactly as in the area.
    ByteView whole;
    // The octet after the length field: the type, critical bit included. A
    // subpacket of length 0 has none of its own, so the octet after its
    // length field is taken all the same: the start of the next subpacket,
    // or, when a five-octet zero length ends the area, the first octet after
    // the area. Long-standing keyrings are read that way, so it stays.
    uint8_t type_octet;
    bool type_outside_area;  // that last case: no span holds the type octet
    // The octets after the type octet; empty for a subpacket of length 0.
    ByteView data;
    bool zero_length;
};

enum class WalkStep : uint8_t {
    SUBPACKET,  // `subpacket` is set
    END,        // the area is walked to its end
    BAD,        // a subpacket does not fit what remains of the area
};

// Inline: the scanner calls these once per signature and subpacket.

// Whether an unhashed area is one issuer key ID subpacket alone, as nearly
// every real signature's is: one octet of length 9, the type, 8 octets.
BYTE_VIEW_INLINE bool is_one_issuer_key_id(ByteView area) {
    constexpr uint8_t ISSUER_KEY_ID_TYPE = 16;
    return area.size == 10 && area.data[0] == 9 && (area.data[1] & 0x7F) == ISSUER_KEY_ID_TYPE;
}

namespace signature_walk_detail {

inline constexpr size_t FIXED_FIELDS_BEFORE_HASHED = 3;  // type, public-key and hash algorithm

// The octets of each area's length field, by signature version; 0 for a
// version whose areas are not examined. Version 5 has version 4's layout.
inline constexpr uint8_t AREA_LENGTH_OCTETS_BY_VERSION[] = {0, 0, 0, 0, 2, 2, 4};

inline constexpr uint32_t SUBPACKET_TWO_OCTET_FIRST = 192;
inline constexpr uint32_t SUBPACKET_FIVE_OCTET_FIRST = 255;
inline constexpr size_t SMALLEST_SUBPACKET = 2;  // a length octet and a type octet

// Takes one subpacket length field off the front of `area`.
BYTE_VIEW_INLINE bool take_subpacket_length(ByteView* area, uint32_t* length) {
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
    return view_take_be(area, 4, length);
}

}  // namespace signature_walk_detail

BYTE_VIEW_INLINE AreaResult find_signature_areas(ByteView body, SignatureAreas* areas) {
    ByteView rest = body;
    uint32_t version = 0;
    constexpr auto& LENGTH_OCTETS = signature_walk_detail::AREA_LENGTH_OCTETS_BY_VERSION;
    if (!view_take_u8(&rest, &version) || version >= sizeof LENGTH_OCTETS ||
        LENGTH_OCTETS[version] == 0) {
        return AreaResult::NOT_EXAMINED;
    }
    const size_t length_octets = LENGTH_OCTETS[version];
    uint32_t type = 0;
    uint32_t hashed_length = 0;
    uint32_t unhashed_length = 0;
    ByteView hashed{};
    ByteView unhashed{};
    if (!view_take_u8(&rest, &type) || !view_skip(&rest, signature_walk_detail::FIXED_FIELDS_BEFORE_HASHED - 1) ||
        !view_take_be(&rest, length_octets, &hashed_length) ||
        !view_take(&rest, hashed_length, &hashed) ||
        !view_take_be(&rest, length_octets, &unhashed_length) ||
        !view_take(&rest, unhashed_length, &unhashed)) {
        return AreaResult::BAD;
    }
    *areas = SignatureAreas{static_cast<uint8_t>(version), static_cast<uint8_t>(type),
                            static_cast<uint8_t>(length_octets), hashed, unhashed, rest};
    return AreaResult::FOUND;
}

// Whether an area walks cleanly to its end: every subpacket fits what is
// left of it, and none of length 0 ends it (its type octet would lie past
// the area).
inline bool area_walks_cleanly(ByteView area) {
    while (area.size != 0) {
        uint32_t length = 0;
        ByteView counted{};
        if (!signature_walk_detail::take_subpacket_length(&area, &length) || !view_take(&area, length, &counted)) {
            return false;
        }
        if (length == 0 && area.size == 0) return false;
    }
    return true;
}

BYTE_VIEW_INLINE WalkStep next_subpacket(SubpacketWalk* walk, Subpacket* subpacket) {
    for (;;) {
        ByteView& area = walk->area;
        if (area.size == 0) return WalkStep::END;
        if (area.size < signature_walk_detail::SMALLEST_SUBPACKET) return WalkStep::BAD;
        const uint8_t* start = area.data;
        uint32_t length = 0;
        ByteView counted{};
        if (!signature_walk_detail::take_subpacket_length(&area, &length) || !view_take(&area, length, &counted)) {
            return WalkStep::BAD;
        }
        const ByteView whole{start, static_cast<size_t>(counted.data + counted.size - start)};
        if (length != 0) {
            *subpacket = Subpacket{whole, counted.data[0], false, {counted.data + 1, length - 1}, false};
            return WalkStep::SUBPACKET;
        }
        // A zero length: the type octet is whatever comes next.
        if (area.size != 0) {
            *subpacket = Subpacket{whole, area.data[0], false, {area.data, 0}, true};
            return WalkStep::SUBPACKET;
        }
        if (walk->after.size != 0) {
            *subpacket = Subpacket{whole, walk->after.data[0], true, {walk->after.data, 0}, true};
            return WalkStep::SUBPACKET;
        }
        // A five-octet zero length that ends both the area and the body has no
        // type octet at all: nothing is classified.
    }
}
