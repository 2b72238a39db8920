#include "packet/packet_writer.hpp"

#include <cstring>

bool write_packet(const Packet& packet, ByteSink& sink) {
    uint8_t header[MAX_HEADER_SIZE];
    const size_t header_size = encode_packet_header(packet.header.tag_octet,
                                                    static_cast<uint32_t>(packet.body.size), header);
    // Most headers are written as they were read: the packet goes out whole.
    const ByteView as_read = octets_as_read(packet);
    if (header_size == packet.header_size && memcmp(header, as_read.data, header_size) == 0) {
        return sink.write(as_read.data, as_read.size);
    }
    return sink.write(header, header_size) && sink.write(packet.body.data, packet.body.size);
}
