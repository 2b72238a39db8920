// The repair that leaves out each flagged signature, and a trust packet right
// after one, and whatever the verification leaves out; every other packet
// is copied with its header re-encoded.
#pragma once

#include "io/byte_sink.hpp"
#include "repair/repair.hpp"

class DropRepair final : public ScanEvents {
public:
    explicit DropRepair(ByteSink& sink) : sink_(sink) {}
    bool packet_done(const Packet& packet, PacketOutcome& outcome) override;
    void item_begin() override { signature_dropped_ = false; }

private:
    ByteSink& sink_;
    bool signature_dropped_ = false;  // the packet just handled was left out
};
