#include "repair/drop_repair.hpp"

#include "packet/packet_writer.hpp"

void DropRepair::verify_finding(const Packet&, const VerifyFinding& finding, const ReportedSignature&) {
    if (finding.cuts_subpacket()) cuts_.push_back(finding.subpacket_offset);
    issuer_.take(finding);
}

bool DropRepair::packet_done(const Packet& packet, PacketOutcome& outcome) {
    if (outcome.flagged_signature || outcome.left_out) {
        signature_dropped_ = true;
        outcome.action = CopyAction::DROPPED;
        cuts_.clear();
        issuer_.clear();
        return true;
    }
    if (!cuts_.empty() || !issuer_.empty()) {
        signature_dropped_ = true;
        const bool written =
            write_stripped(packet, cuts_, false, policy_, &body_, sink_, &outcome.action, issuer_.octets());
        cuts_.clear();
        issuer_.clear();
        return written;
    }
    const bool left_out = signature_dropped_ && packet.header.tag == TAG_TRUST;
    signature_dropped_ = false;
    return left_out || write_packet(packet, sink_);
}
