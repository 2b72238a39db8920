// What a scan tells its consumers, synchronously and in packet order.
#pragma once

#include "check/signature_walk.hpp"
#include "check/subpacket_rule.hpp"
#include "packet/packet_reader.hpp"

// What the repaired copy did with a flagged signature: nothing yet (in check
// mode, or before the repair has acted), left it out, or rewrote it.
enum class CopyAction : uint8_t { NONE, DROPPED, STRIPPED };

// A packet's outcome as it travels down the consumers: the scan's verdict,
// and what a repair, which comes before the reports, did with it.
struct PacketOutcome {
    bool flagged_signature = false;
    CopyAction action = CopyAction::NONE;
    // The strict policy found the signature's areas malformed: no repair
    // can keep it.
    bool malformed = false;
};

class ScanEvents {
public:
    virtual ~ScanEvents() = default;
    // A store's next item begins: a keyring of its own, which owes nothing
    // to the packets before it.
    virtual void item_begin() {}
    // A public-key or secret-key packet.
    virtual void key(const Packet&) {}
    virtual void user_id(const Packet&) {}
    // A finding on a signature, told the moment the scan makes it: a
    // subpacket of its unhashed area that may not stand there, as the walk
    // meets it and before the rest of the area is read; or, with no
    // subpacket, one on the whole signature (the strict policy's
    // OVERSIZED_AREA and ISSUER_MISMATCH).
    virtual void flagged(const Packet& /*signature*/, const Subpacket* /*subpacket*/, Verdict) {}
    // Every packet read and examined in full, after the events above, to
    // each consumer in turn with the same outcome. False stops the scan (a
    // failed write, say).
    [[nodiscard]] virtual bool packet_done(const Packet&, PacketOutcome& /*outcome*/) { return true; }
};
