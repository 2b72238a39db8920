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
    // A finding on a signature, told the moment the scan makes it: a
    // subpacket of its unhashed area that may not stand there, as the walk
    // meets it and before the rest of the area is read; or, with no
    // subpacket, one on the whole signature (the strict policy's
    // OVERSIZED_AREA and ISSUER_MISMATCH).
    virtual void flagged(const Packet& /*signature*/, const Subpacket* /*subpacket*/, Verdict) {}
    // Every packet read and examined in full, after the events above. False
    // stops the scan (a failed write, say).
    [[nodiscard]] virtual bool packet_done(const Packet&, bool /*flagged_signature*/) {
        return true;
    }
};
