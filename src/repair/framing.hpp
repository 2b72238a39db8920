// Tells a container writer (armor, keybox) where each packet of the repaired
// copy falls among the input's blocks, before the repair writes it.
#pragma once

#include "check/scan_events.hpp"
#include "packet/packet_header.hpp"

template <typename ContainerSink>
class Framing final : public ScanEvents {
public:
    explicit Framing(ContainerSink& sink) : sink_(sink) {}

    bool packet_done(const Packet& packet, bool) override {
        if (!sink_.packet_at(packet.offset)) return false;
        const uint8_t tag = packet.header.tag;
        const bool key = tag == TAG_PUBLIC_KEY || tag == TAG_SECRET_KEY || tag == TAG_PUBLIC_SUBKEY ||
                         tag == TAG_SECRET_SUBKEY;
        if (key && packet.body.size != 0) sink_.key_version(packet.body.data[0]);
        return true;
    }

private:
    ContainerSink& sink_;
};
