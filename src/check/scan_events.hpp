// What a scan tells its consumers, synchronously and in packet order.
#pragma once

#include "check/signature_walk.hpp"
#include "check/subpacket_rule.hpp"
#include "packet/packet_reader.hpp"

class ScanEvents {
public:
    virtual ~ScanEvents() = default;
    // A public-key or secret-key packet.
    virtual void key(const Packet&) {}
    virtual void user_id(const Packet&) {}
    // A subpacket of the signature's unhashed area that may not stand there,
    // told the moment the walk meets it, before the rest of the area is read.
    virtual void flagged(const Packet& /*signature*/, const Subpacket&, Verdict) {}
    // Every packet read and examined in full, after the events above. False
    // stops the scan (a failed write, say).
    [[nodiscard]] virtual bool packet_done(const Packet&, bool /*flagged_signature*/) {
        return true;
    }
};
