/*
 * Splits a signature body into its hashed area, its unhashed area and the octets after them, then
 * steps through the unhashed area one subpacket at a time. find_unhashed_area sets up the walk,
 * and next_subpacket is called on it until it returns END or BAD. The walk belongs to the caller
 * and shrinks with each call, while the spans handed out point into the original body and last
 * only as long as it does.
 */
#include "check/signature_walk.hpp"

namespace {

constexpr uint32_t EXAMINED_VERSION = 4;
constexpr size_t FIXED_FIELDS_BEFORE_HASHED = 3;  // type, public-key and hash algorithm
constexpr size_t AREA_LENGTH_OCTETS = 2;

constexpr uint32_t SUBPACKET_TWO_OCTET_FIRST = 192;
constexpr uint32_t SUBPACKET_FIVE_OCTET_FIRST = 255;
constexpr size_t SMALLEST_SUBPACKET = 2;  // a length octet and a type octet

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
    // 255 is only a marker. The four octets after it may hold a small length too, even zero.
    return view_take_be(area, 4, length);
}

}  // namespace

AreaResult find_signature_areas(ByteView body, SignatureAreas* areas) {
    ByteView rest = body;
    uint32_t version = 0;
    if (!view_take_u8(&rest, &version) || version != EXAMINED_VERSION) {
        return AreaResult::NOT_EXAMINED;
    }
    uint32_t type = 0;
    uint32_t hashed_length = 0;
    uint32_t unhashed_length = 0;
    ByteView hashed{};
    ByteView unhashed{};
    // Each length is used only once it has been read, since the chain stops at the first failure;
    // `areas` is then left untouched.
    if (!view_take_u8(&rest, &type) || !view_skip(&rest, FIXED_FIELDS_BEFORE_HASHED - 1) ||
        !view_take_be(&rest, AREA_LENGTH_OCTETS, &hashed_length) ||
        !view_take(&rest, hashed_length, &hashed) ||
        !view_take_be(&rest, AREA_LENGTH_OCTETS, &unhashed_length) ||
        !view_take(&rest, unhashed_length, &unhashed)) {
        return AreaResult::BAD;
    }
    *areas = SignatureAreas{static_cast<uint8_t>(version), static_cast<uint8_t>(type), hashed,
                            unhashed, rest};
    return AreaResult::FOUND;
}

AreaResult find_unhashed_area(ByteView body, UnhashedWalk* walk) {
    SignatureAreas areas{};
    const AreaResult found = find_signature_areas(body, &areas);
    if (found == AreaResult::FOUND) *walk = UnhashedWalk{areas.unhashed, areas.after};
    return found;
}

WalkStep next_subpacket(UnhashedWalk* walk, Subpacket* subpacket) {
    for (;;) {
        ByteView& area = walk->area;
        if (area.size == 0) return WalkStep::END;
        // A lone octet is bad even if it is 0, so only a five-octet zero length can get past the
        // area's end below.
        if (area.size < SMALLEST_SUBPACKET) return WalkStep::BAD;
        const uint8_t* start = area.data;
        uint32_t length = 0;
        ByteView counted{};
        // `area` refers to the walk itself, so this moves the walk on; after BAD it stands partway
        // through a subpacket.
        if (!take_subpacket_length(&area, &length) || !view_take(&area, length, &counted)) {
            return WalkStep::BAD;
        }
        // Measured from before the length field: a one-octet length of 5 gives a span of 6 octets.
        const ByteView whole{start, static_cast<size_t>(counted.data + counted.size - start)};
        if (length != 0) {
            *subpacket = Subpacket{whole, counted.data[0], false, {counted.data + 1, length - 1}};
            return WalkStep::SUBPACKET;
        }
        // A zero length: the type octet is whatever comes next.
        if (area.size != 0) {
            *subpacket = Subpacket{whole, area.data[0], false, {area.data, 0}};
            return WalkStep::SUBPACKET;
        }
        if (walk->after.size != 0) {
            *subpacket = Subpacket{whole, walk->after.data[0], true, {walk->after.data, 0}};
            return WalkStep::SUBPACKET;
        }
        // A five-octet zero length that ends both the area and the body has no
        // type octet at all: nothing is classified.
    }
}
