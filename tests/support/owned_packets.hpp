// A keyring split into packets the tests own, as far as it reads; a body
// cut short holds the octets present.
#pragma once

#include <vector>

#include "builders.hpp"
#include "packet/packet_reader.hpp"

struct OwnedPacket {
    uint8_t tag;
    Bytes body;
};

inline std::vector<OwnedPacket> packets_of(const Bytes& keyring, bool with_trust = true) {
    MemorySource source(keyring.data(), keyring.size());
    PacketReader reader(source, 4096);
    std::vector<OwnedPacket> packets;
    Packet packet{};
    while (reader.next(&packet) == ReadResult::PACKET) {
        if (!with_trust && packet.header.tag == TAG_TRUST) continue;
        packets.push_back({packet.header.tag, Bytes(packet.body.data, packet.body.data + packet.body.size)});
    }
    return packets;
}
