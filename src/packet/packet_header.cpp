#include "packet/packet_header.hpp"

namespace {

constexpr uint8_t FORMAT_BIT = 0x80;  // always set in a valid header
constexpr uint8_t NEW_FORMAT_BIT = 0x40;
constexpr uint8_t OLD_TAG_MASK = 0x3C;
constexpr uint8_t OLD_TAG_SHIFT = 2;
constexpr uint8_t NEW_TAG_MASK = 0x3F;

// Old format: the length type in bits 1-0 says how many length octets follow.
constexpr uint8_t LENGTH_TYPE_MASK = 0x03;
constexpr uint8_t LENGTH_TYPE_ONE_OCTET = 0;
constexpr uint8_t LENGTH_TYPE_TWO_OCTETS = 1;
constexpr uint8_t LENGTH_TYPE_FOUR_OCTETS = 2;
constexpr uint8_t LENGTH_TYPE_INDETERMINATE = 3;
constexpr size_t OLD_LENGTH_OCTETS[] = {1, 2, 4, 0};
constexpr uint32_t OLD_ONE_OCTET_MAX = 0xFF;
constexpr uint32_t OLD_TWO_OCTET_MAX = 0xFFFF;

// New format: the first length octet picks the form.
constexpr uint32_t NEW_ONE_OCTET_MAX = 191;
constexpr uint32_t NEW_TWO_OCTET_MAX = 8383;
constexpr uint8_t NEW_TWO_OCTET_FIRST = 192;
constexpr uint8_t NEW_PARTIAL_FIRST = 224;
constexpr uint8_t NEW_FIVE_OCTET_FIRST = 255;

size_t put_be(uint8_t* out, size_t octets, uint32_t value) {
    for (size_t i = 0; i < octets; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * (octets - 1 - i)));
    }
    return octets;
}

constexpr uint8_t PARTIAL_EXPONENT_MASK = 0x1F;

}  // namespace

size_t new_length_size(uint8_t first) {
    if (first < NEW_TWO_OCTET_FIRST || (first >= NEW_PARTIAL_FIRST && first < NEW_FIVE_OCTET_FIRST)) return 1;
    return first < NEW_PARTIAL_FIRST ? 2 : 5;
}

HeaderDecode decode_new_length(ByteView* rest, uint32_t* length, bool* partial) {
    uint32_t first = 0;
    if (!view_take_u8(rest, &first)) return HeaderDecode::INCOMPLETE;
    *partial = false;
    if (first < NEW_TWO_OCTET_FIRST) {
        *length = first;
    } else if (first < NEW_PARTIAL_FIRST) {
        uint32_t second = 0;
        if (!view_take_u8(rest, &second)) return HeaderDecode::INCOMPLETE;
        *length = ((first - NEW_TWO_OCTET_FIRST) << 8) + second + NEW_TWO_OCTET_FIRST;
    } else if (first < NEW_FIVE_OCTET_FIRST) {
        *partial = true;
        *length = uint32_t{1} << (first & PARTIAL_EXPONENT_MASK);
    } else if (!view_take_be(rest, 4, length)) {
        return HeaderDecode::INCOMPLETE;
    }
    return HeaderDecode::COMPLETE;
}

HeaderDecode decode_packet_header(ByteView octets, PacketHeader* header, size_t* header_size, bool* partial) {
    ByteView rest = octets;
    uint32_t first = 0;
    if (!view_take_u8(&rest, &first)) return HeaderDecode::INCOMPLETE;
    const auto tag_octet = static_cast<uint8_t>(first);
    if ((tag_octet & FORMAT_BIT) == 0) return HeaderDecode::BAD;

    uint32_t length = 0;
    uint8_t tag = 0;
    if (tag_octet & NEW_FORMAT_BIT) {
        tag = tag_octet & NEW_TAG_MASK;
        bool partial_length = false;
        const HeaderDecode decoded = decode_new_length(&rest, &length, &partial_length);
        if (decoded != HeaderDecode::COMPLETE) return decoded;
        if (partial_length && partial == nullptr) return HeaderDecode::BAD;
        if (partial != nullptr) *partial = partial_length;
    } else {
        tag = static_cast<uint8_t>((tag_octet & OLD_TAG_MASK) >> OLD_TAG_SHIFT);
        const uint8_t length_type = tag_octet & LENGTH_TYPE_MASK;
        if (length_type == LENGTH_TYPE_INDETERMINATE) {
            length = INDETERMINATE_LENGTH;
        } else if (!view_take_be(&rest, OLD_LENGTH_OCTETS[length_type], &length)) {
            return HeaderDecode::INCOMPLETE;
        }
    }
    *header = PacketHeader{tag_octet, tag, length};
    *header_size = octets.size - rest.size;
    return HeaderDecode::COMPLETE;
}

size_t encode_packet_header(uint8_t tag_octet, uint32_t length, uint8_t out[MAX_HEADER_SIZE]) {
    if ((tag_octet & (FORMAT_BIT | NEW_FORMAT_BIT)) == FORMAT_BIT) {
        uint8_t length_type = tag_octet & LENGTH_TYPE_MASK;
        // Widen to fit; a wider type than needed is never narrowed.
        if (length > OLD_TWO_OCTET_MAX && length_type < LENGTH_TYPE_FOUR_OCTETS) {
            length_type = LENGTH_TYPE_FOUR_OCTETS;
        } else if (length > OLD_ONE_OCTET_MAX && length_type == LENGTH_TYPE_ONE_OCTET) {
            length_type = LENGTH_TYPE_TWO_OCTETS;
        }
        out[0] = static_cast<uint8_t>((tag_octet & ~LENGTH_TYPE_MASK) | length_type);
        return 1 + put_be(out + 1, OLD_LENGTH_OCTETS[length_type], length);
    }

    // Every tag octet whose bits 7-6 are not 1 and 0 is written unchanged,
    // with the shortest new-format length.
    out[0] = tag_octet;
    if (length <= NEW_ONE_OCTET_MAX) return 1 + put_be(out + 1, 1, length);
    if (length <= NEW_TWO_OCTET_MAX) {
        const uint32_t rest = length - NEW_TWO_OCTET_FIRST;
        out[1] = static_cast<uint8_t>(NEW_TWO_OCTET_FIRST + (rest >> 8));
        out[2] = static_cast<uint8_t>(rest & 0xFF);
        return 3;
    }
    out[1] = NEW_FIVE_OCTET_FIRST;
    return 2 + put_be(out + 2, 4, length);
}
