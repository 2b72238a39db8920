// OpenPGP packet framing: the old and new header formats, both directions,
// as pure functions over octets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/byte_view.hpp"

// Packet tags the tool acts on or names in its reports. Every other tag is
// passed through.
constexpr uint8_t TAG_SIGNATURE = 2;
constexpr uint8_t TAG_SECRET_KEY = 5;
constexpr uint8_t TAG_PUBLIC_KEY = 6;
constexpr uint8_t TAG_SECRET_SUBKEY = 7;
constexpr uint8_t TAG_TRUST = 12;
constexpr uint8_t TAG_USER_ID = 13;
constexpr uint8_t TAG_PUBLIC_SUBKEY = 14;
constexpr uint8_t TAG_USER_ATTRIBUTE = 17;

// A primary key or subkey, public or secret.
constexpr bool is_key_tag(uint8_t tag) {
    return tag == TAG_PUBLIC_KEY || tag == TAG_SECRET_KEY || tag == TAG_PUBLIC_SUBKEY || tag == TAG_SECRET_SUBKEY;
}

// The largest body length that is ever held. The old format's indeterminate
// length (type 3) reads as 0xFFFFFFFF and so lies above it.
constexpr uint32_t MAX_BODY_LENGTH = 0xFFFFFFE0u;
constexpr uint32_t INDETERMINATE_LENGTH = 0xFFFFFFFFu;

// The longest header of either format: a tag octet and a five-octet length.
constexpr size_t MAX_HEADER_SIZE = 6;

struct PacketHeader {
    uint8_t tag_octet;  // first header octet exactly as read
    uint8_t tag;        // 0-15 (old format) or 0-63 (new format)
    uint32_t length;    // declared body length
};

enum class HeaderDecode : uint8_t {
    COMPLETE,    // `header` and `header_size` are set
    INCOMPLETE,  // the octets end inside the header
    BAD,         // bit 7 clear, or a new-format partial body length
};

// Decodes the header at the front of `octets`. A header is judged as far as
// its octets go: a bad first octet is BAD even when nothing follows it. A
// new-format partial body length is BAD, unless `partial` is given: then it
// is COMPLETE, with the first part's length, and `*partial` says so.
[[nodiscard]] HeaderDecode decode_packet_header(ByteView octets, PacketHeader* header, size_t* header_size,
                                                bool* partial = nullptr);

// A new-format length (RFC 9580, 4.2.1) at the front of `rest`, taken from
// it: a whole length, or, with `*partial`, the length of one partial body.
[[nodiscard]] HeaderDecode decode_new_length(ByteView* rest, uint32_t* length, bool* partial);

// How many octets a new-format length takes, told by its first: 1, 2 or 5.
[[nodiscard]] size_t new_length_size(uint8_t first);

// Encodes a header for a body of `length` octets into `out` and returns its
// size: an old-format tag octet keeps its length type unless the length no
// longer fits, a new-format one gets the shortest length form.
[[nodiscard]] size_t encode_packet_header(uint8_t tag_octet, uint32_t length,
                                          uint8_t out[MAX_HEADER_SIZE]);
