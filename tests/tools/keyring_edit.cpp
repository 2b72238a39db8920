// Edits keyrings to make test fixtures:
//   keyring_edit add-unhashed IN OUT INDEX HEX   appends the subpacket octets HEX
//                                                to the unhashed area of signature
//                                                number INDEX (0-based)
//   keyring_edit drop-signature IN OUT INDEX     removes signature number INDEX and
//                                                a trust packet right after it
// Headers are re-encoded with the body's new length.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "packet/packet_header.hpp"

namespace {

struct Packet {
    PacketHeader header;
    std::vector<uint8_t> body;
};

bool read_keyring(const char* path, std::vector<Packet>* packets) {
    FILE* in = fopen(path, "rb");
    if (in == nullptr) return false;
    Packet packet{};
    while (read_packet_header(in, &packet.header) == PACKET_OK) {
        packet.body.resize(packet.header.length);
        if (fread(packet.body.data(), 1, packet.body.size(), in) != packet.body.size()) break;
        packets->push_back(packet);
    }
    const bool complete = feof(in) && !ferror(in);
    fclose(in);
    return complete;
}

bool write_keyring(const char* path, const std::vector<Packet>& packets) {
    FILE* out = fopen(path, "wb");
    if (out == nullptr) return false;
    for (const Packet& packet : packets) {
        write_packet_header(out, packet.header.tag_octet, static_cast<uint32_t>(packet.body.size()));
        fwrite(packet.body.data(), 1, packet.body.size(), out);
    }
    return fclose(out) == 0;
}

std::vector<uint8_t> parse_hex(const char* hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

size_t find_signature(const std::vector<Packet>& packets, long index) {
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].header.tag == TAG_SIGNATURE && index-- == 0) return i;
    }
    fprintf(stderr, "keyring_edit: no such signature\n");
    exit(2);
}

void add_unhashed(Packet* signature, const std::vector<uint8_t>& subpackets) {
    std::vector<uint8_t>& body = signature->body;
    const size_t hashed_length = size_t{body[4]} << 8 | body[5];
    const size_t at = 6 + hashed_length;
    const size_t unhashed_length = (size_t{body[at]} << 8 | body[at + 1]) + subpackets.size();
    body[at] = static_cast<uint8_t>(unhashed_length >> 8);
    body[at + 1] = static_cast<uint8_t>(unhashed_length);
    const auto area_end = body.begin() + static_cast<long>(at + unhashed_length - subpackets.size() + 2);
    body.insert(area_end, subpackets.begin(), subpackets.end());
}

}  // namespace

int main(int argc, char** argv) {
    const bool add = argc == 6 && strcmp(argv[1], "add-unhashed") == 0;
    const bool drop = argc == 5 && strcmp(argv[1], "drop-signature") == 0;
    if (!add && !drop) {
        fprintf(stderr, "usage: keyring_edit add-unhashed IN OUT INDEX HEX\n"
                        "       keyring_edit drop-signature IN OUT INDEX\n");
        return 2;
    }
    std::vector<Packet> packets;
    if (!read_keyring(argv[2], &packets)) {
        fprintf(stderr, "keyring_edit: cannot read %s\n", argv[2]);
        return 2;
    }
    const size_t at = find_signature(packets, strtol(argv[4], nullptr, 10));
    if (add) {
        add_unhashed(&packets[at], parse_hex(argv[5]));
    } else {
        const bool trust_follows = at + 1 < packets.size() && packets[at + 1].header.tag == TAG_TRUST;
        packets.erase(packets.begin() + static_cast<long>(at),
                      packets.begin() + static_cast<long>(at + (trust_follows ? 2 : 1)));
    }
    if (!write_keyring(argv[3], packets)) {
        fprintf(stderr, "keyring_edit: cannot write %s\n", argv[3]);
        return 2;
    }
    return 0;
}
