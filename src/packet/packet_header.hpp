// OpenPGP packet framing: the old and new header formats, both directions.
#pragma once

#include <cstdint>
#include <cstdio>

// Results of a packet step. The header reader returns the first three; the
// packet step adds the rest.
constexpr int32_t PACKET_OK = 0;
constexpr int32_t PACKET_END = -1;            // input ended at or inside a header
constexpr int32_t PACKET_BAD_HEADER = -2;     // bit 7 clear, or a partial body length
constexpr int32_t PACKET_NO_MEMORY = -3;      // no memory for the body; always above MAX_BODY_LENGTH
constexpr int32_t PACKET_BAD_SIGNATURE = -4;  // v4 signature areas do not fit the body

// Packet tags the tool acts on. Every other tag is passed through.
constexpr uint8_t TAG_SIGNATURE = 2;
constexpr uint8_t TAG_SECRET_KEY = 5;
constexpr uint8_t TAG_PUBLIC_KEY = 6;
constexpr uint8_t TAG_TRUST = 12;
constexpr uint8_t TAG_USER_ID = 13;

// The largest body length that is ever held. The old format's indeterminate
// length (type 3) reads as 0xFFFFFFFF and so lies above it.
constexpr uint32_t MAX_BODY_LENGTH = 0xFFFFFFE0u;
constexpr uint32_t INDETERMINATE_LENGTH = 0xFFFFFFFFu;

struct PacketHeader {
    uint8_t tag_octet;  // first header octet exactly as read
    uint8_t tag;        // 0-15 (old format) or 0-63 (new format)
    uint32_t length;    // declared body length
};

// Reads one header, leaving the stream at the first body octet. A failed read
// counts as the end of the input.
int32_t read_packet_header(FILE* in, PacketHeader* header);

// Writes a header for a body of `length` octets: an old-format tag octet keeps
// its length type unless the length no longer fits, a new-format one gets the
// shortest length form. Returns 0, or -1 when the stream reports a failed write.
int write_packet_header(FILE* out, uint8_t tag_octet, uint32_t length);
