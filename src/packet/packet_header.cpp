#include "packet/packet_header.hpp"

namespace {

constexpr uint8_t FORMAT_BIT = 0x80;      // always set in a valid header
constexpr uint8_t NEW_FORMAT_BIT = 0x40;
constexpr uint8_t OLD_TAG_MASK = 0x3C;
constexpr uint8_t NEW_TAG_MASK = 0x3F;
constexpr uint8_t LENGTH_TYPE_MASK = 0x03;
constexpr uint8_t LENGTH_TYPE_INDETERMINATE = 3;

constexpr uint32_t NEW_ONE_OCTET_MAX = 191;
constexpr uint32_t NEW_TWO_OCTET_MAX = 8383;
constexpr uint8_t NEW_TWO_OCTET_FIRST = 192;
constexpr uint8_t NEW_PARTIAL_FIRST = 224;
constexpr uint8_t NEW_FIVE_OCTET_FIRST = 255;

// Reads `count` octets as a big-endian number. False when the input ends.
bool read_be(FILE* in, int count, uint32_t* value) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
        int c = getc_unlocked(in);
        if (c == EOF) return false;
        v = (v << 8) | static_cast<uint32_t>(c);
    }
    *value = v;
    return true;
}

// Writes the low `count` octets of `value`, most significant first. Only the
// last octet's write decides the result.
int write_be(FILE* out, int count, uint32_t value) {
    int last = 0;
    for (int i = count - 1; i >= 0; --i) {
        last = putc_unlocked(static_cast<int>((value >> (8 * i)) & 0xFF), out);
    }
    return last == EOF ? -1 : 0;
}

// Old format: length type 0, 1, 2 -> 1, 2, 4 length octets.
constexpr int OLD_LENGTH_OCTETS[] = {1, 2, 4, 0};

}  // namespace

int32_t read_packet_header(FILE* in, PacketHeader* header) {
    int first = getc_unlocked(in);
    if (first == EOF) return PACKET_END;
    const auto tag_octet = static_cast<uint8_t>(first);
    if ((tag_octet & FORMAT_BIT) == 0) return PACKET_BAD_HEADER;
    header->tag_octet = tag_octet;

    uint32_t length = 0;
    if (tag_octet & NEW_FORMAT_BIT) {
        header->tag = tag_octet & NEW_TAG_MASK;
        if (!read_be(in, 1, &length)) return PACKET_END;
        if (length >= NEW_FIVE_OCTET_FIRST) {
            if (!read_be(in, 4, &length)) return PACKET_END;
        } else if (length >= NEW_PARTIAL_FIRST) {
            return PACKET_BAD_HEADER;
        } else if (length >= NEW_TWO_OCTET_FIRST) {
            uint32_t second = 0;
            if (!read_be(in, 1, &second)) return PACKET_END;
            length = ((length - NEW_TWO_OCTET_FIRST) << 8) + second + NEW_TWO_OCTET_FIRST;
        }
    } else {
        header->tag = (tag_octet & OLD_TAG_MASK) >> 2;
        const int length_type = tag_octet & LENGTH_TYPE_MASK;
        if (length_type == LENGTH_TYPE_INDETERMINATE) {
            length = INDETERMINATE_LENGTH;
        } else if (!read_be(in, OLD_LENGTH_OCTETS[length_type], &length)) {
            return PACKET_END;
        }
    }
    header->length = length;
    return PACKET_OK;
}

int write_packet_header(FILE* out, uint8_t tag_octet, uint32_t length) {
    if ((tag_octet & (FORMAT_BIT | NEW_FORMAT_BIT)) == FORMAT_BIT) {
        uint8_t length_type = tag_octet & LENGTH_TYPE_MASK;
        if (length > 0xFFFF && (length_type & 0x02) == 0) {
            length_type = 2;
        } else if (length > 0xFF && length_type == 0) {
            length_type = 1;
        }
        const auto adjusted = static_cast<uint8_t>((tag_octet & ~LENGTH_TYPE_MASK) | length_type);
        if (putc_unlocked(adjusted, out) == EOF) return -1;
        if (length_type == LENGTH_TYPE_INDETERMINATE) return 0;
        return write_be(out, OLD_LENGTH_OCTETS[length_type], length);
    }

    if (putc_unlocked(tag_octet, out) == EOF) return -1;
    if (length <= NEW_ONE_OCTET_MAX) return write_be(out, 1, length);
    if (length <= NEW_TWO_OCTET_MAX) {
        const uint32_t rest = length - NEW_TWO_OCTET_FIRST;
        return write_be(out, 2, ((NEW_TWO_OCTET_FIRST + (rest >> 8)) << 8) | (rest & 0xFF));
    }
    putc_unlocked(NEW_FIVE_OCTET_FIRST, out);  // not decisive: the caller checks ferror at the end
    return write_be(out, 4, length);
}
