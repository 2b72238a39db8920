// Finds a signature's unhashed subpacket area and walks it subpacket by
// subpacket, yielding each one's exact span.
#pragma once

#include <cstdint>

#include "packet/byte_view.hpp"

enum class AreaResult : uint8_t {
    FOUND,         // a signature whose unhashed area is examined
    NOT_EXAMINED,  // another signature version
    BAD,           // the subpacket areas do not fit the body
};

// A signature body's fields up to and including its subpacket areas.
struct SignatureAreas {
    uint8_t version;
    uint8_t type;  // the signature type, 0x10-0x13 for certifications
    ByteView hashed;
    ByteView unhashed;
    ByteView after;  // the rest of the body after the unhashed area
};

[[nodiscard]] AreaResult find_signature_areas(ByteView body, SignatureAreas* areas);

// The walk over one subpacket area: the area's octets not walked yet, and the
// rest of the body after the area.
struct UnhashedWalk {
    ByteView area;
    ByteView after;
};

[[nodiscard]] AreaResult find_unhashed_area(ByteView body, UnhashedWalk* walk);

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
};

enum class WalkStep : uint8_t {
    SUBPACKET,  // `subpacket` is set
    END,        // the area is walked to its end
    BAD,        // a subpacket does not fit what remains of the area
};

[[nodiscard]] WalkStep next_subpacket(UnhashedWalk* walk, Subpacket* subpacket);
