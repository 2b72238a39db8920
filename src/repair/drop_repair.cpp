#include "repair/drop_repair.hpp"

#include "packet/packet_writer.hpp"

bool DropRepair::packet_done(const Packet& packet, PacketOutcome& outcome) {
    if (outcome.flagged_signature || outcome.left_out) {
        signature_dropped_ = true;
        outcome.action = CopyAction::DROPPED;
        return true;
    }
    const bool left_out = signature_dropped_ && packet.header.tag == TAG_TRUST;
    signature_dropped_ = false;
    return left_out || write_packet(packet, sink_);
}
