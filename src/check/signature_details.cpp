#include "check/signature_details.hpp"

#include "check/signature_walk.hpp"

namespace {

constexpr uint8_t CREATION_TIME = 2;
// A version-3 signature: version, hashed length (5), class, creation time,
// key ID, public-key algorithm, hash algorithm.
constexpr size_t V3_CLASS = 2;
constexpr size_t V3_CREATED = 3;
constexpr size_t V3_KEY_ID = 7;
constexpr size_t V3_ALGORITHM = V3_KEY_ID + KEY_ID_SIZE;
constexpr size_t V3_HASH = V3_ALGORITHM + 1;
constexpr size_t V4_HASH = 3;

uint32_t big_endian_32(const uint8_t* t) {
    return uint32_t{t[0]} << 24 | uint32_t{t[1]} << 16 | uint32_t{t[2]} << 8 | t[3];
}

}  // namespace

SignatureDetails read_signature_details(ByteView body) {
    SignatureDetails details;
    if (body.size < 1) return details;
    if (body.data[0] == 2 || body.data[0] == 3) {
        // As far as its public-key algorithm.
        if (body.size <= V3_ALGORITHM) return details;
        details.reads = true;
        details.version = body.data[0];
        details.type = body.data[V3_CLASS];
        details.issuer = {{body.data + V3_KEY_ID, KEY_ID_SIZE}, false};
        details.dated = true;
        details.created = big_endian_32(body.data + V3_CREATED);
        details.digest = body.size > V3_HASH ? body.data[V3_HASH] : 0;
        return details;
    }
    SignatureAreas areas{};
    if (find_signature_areas(body, &areas) != AreaResult::FOUND) return details;
    details.reads = true;
    details.version = areas.version;
    details.type = areas.type;
    details.issuer = signature_issuer(areas);
    details.digest = body.data[V4_HASH];
    SubpacketWalk walk{areas.hashed, areas.after};
    Subpacket subpacket{};
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        if ((subpacket.type_octet & SUBPACKET_TYPE_MASK) == CREATION_TIME && subpacket.data.size == 4) {
            details.dated = true;
            details.created = big_endian_32(subpacket.data.data);
            break;
        }
    }
    return details;
}
