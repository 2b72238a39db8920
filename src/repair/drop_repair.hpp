// The repair that leaves out each flagged signature, and a trust packet right
// after one; every other packet is copied with its header re-encoded.
#pragma once

#include "io/byte_sink.hpp"
#include "repair/repair.hpp"

class DropRepair final : public Repair {
public:
    explicit DropRepair(ByteSink& sink) : sink_(sink) {}
    bool packet_done(const Packet& packet, bool flagged_signature) override;
    RepairAction last_action() const override {
        return signature_dropped_ ? RepairAction::DROPPED : RepairAction::NONE;
    }

private:
    ByteSink& sink_;
    bool signature_dropped_ = false;  // the packet just handled was a flagged signature
};

// Writes a packet with a header for the octets present. False when the sink
// failed.
[[nodiscard]] bool write_packet(const Packet& packet, ByteSink& sink);
