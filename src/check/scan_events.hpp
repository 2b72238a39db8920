// What a scan tells its consumers, synchronously and in packet order.
#pragma once

#include <optional>

#include "check/signature_details.hpp"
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
    // The verification leaves it out of a repaired copy: a bad signature, a
    // component nothing binds and what is about it, the trust packet after.
    bool left_out = false;
};

// What the verification finds: a signature that does not verify (an
// embedded primary-key binding among them, told at the binding that
// carries it); a user ID, user attribute or subkey that nothing good of
// its primary key binds; or, in a good signature's unhashed area, an
// issuer naming another key than the one that made it, or an embedded
// signature that is not its binding's good back-signature, which every
// repair takes out of the area.
enum class VerifyFindingKind : uint8_t {
    BAD_SIGNATURE,
    UNBOUND_USER_ID,
    UNBOUND_SUBKEY,
    MISLEADING_ISSUER,
    STRAY_EMBEDDED_SIGNATURE,
    // A user ID, user attribute or subkey that only signatures the tool
    // could not judge bind (`reason` says why): kept by every repair, but
    // never taken for bound.
    UNJUDGED_USER_ID,
    UNJUDGED_SUBKEY,
    // A good signature that names no issuer anywhere: gpg cannot tell who
    // made it, and every repair writes its signer's issuer back.
    ISSUER_MISSING,
    // Lint's: a key flooded with third-party certifications (told at the
    // key), and a signature over a weak digest.
    FLOODED,
    WEAK_DIGEST,
    // Lint's states of a key, told at the key: no findings, since a keyring
    // holds them rightly.
    KEY_EXPIRED,
    KEY_REVOKED,
};

struct VerifyFinding {
    VerifyFindingKind kind;
    ByteView signature;           // the bad signature's body; empty for an unbound component
    uint8_t signature_class = 0;  // the bad signature's
    // The bad signature's issuer as it names it (else the key it was
    // checked with), or the unbound subkey's own key ID.
    uint8_t key_id[8] = {};
    // A subpacket to take out: where its length field stands in the
    // signature's body, and its type octet.
    size_t subpacket_offset = 0;
    uint8_t subpacket_type_octet = 0;
    // A misleading issuer's or a missing issuer's signature: the fingerprint
    // of the key that made it (and `key_id` its key ID); and whether the
    // repair writes that issuer into the unhashed area, where the hashed
    // area names none and nothing left of the unhashed area names it.
    uint8_t signer_size = 0;
    uint8_t signer[32] = {};
    bool restores_issuer = false;
    // An unjudged component's reason, in words ("brainpoolP256r1", "over the
    // work budget").
    char reason[64] = {};

    // Lint: a flooded key's third-party certifications and octets; a weak
    // digest's algorithm, and whether the repair keeps the signature (one
    // only its key's owner can make anew); when an expired key expired.
    uint64_t certifications = 0;
    uint64_t octets = 0;
    uint8_t digest = 0;
    bool kept = false;
    bool unconfirmed = false;  // kept: only its unhashed area names its maker, another key
    int64_t when = 0;

    // Whether it is a finding, counted and in the exit status.
    bool counts() const { return kind != VerifyFindingKind::KEY_EXPIRED && kind != VerifyFindingKind::KEY_REVOKED; }

    bool cuts_subpacket() const {
        return kind == VerifyFindingKind::MISLEADING_ISSUER || kind == VerifyFindingKind::STRAY_EMBEDDED_SIGNATURE;
    }
    bool is_unjudged() const {
        return kind == VerifyFindingKind::UNJUDGED_USER_ID || kind == VerifyFindingKind::UNJUDGED_SUBKEY;
    }
};

// The signature a finding is about, as the scan hands it to the reports:
// its details, read by the one reader the first time a report asks and kept
// for the other consumers and the signature's other findings, so that
// nothing is read for them where nothing is found; and, where the
// verification tells it, the key that made it.
class ReportedSignature {
public:
    explicit ReportedSignature(ByteView body) : body_(body) {}
    // A verification finding's signature, with the signer it names.
    explicit ReportedSignature(const VerifyFinding& finding)
        : body_(finding.signature), signer_{finding.signer, finding.signer_size} {}

    const SignatureDetails& details() const {
        if (!details_) details_ = read_signature_details(body_);
        return *details_;
    }
    // The signer's fingerprint; empty where none is told.
    ByteView signer() const { return signer_; }

private:
    ByteView body_;
    ByteView signer_{};
    mutable std::optional<SignatureDetails> details_;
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
    // OVERSIZED_AREA and ISSUER_MISMATCH). `about` is that signature.
    virtual void flagged(const Packet& /*signature*/, const Subpacket* /*subpacket*/, Verdict,
                         const ReportedSignature& /*about*/) {}
    // A finding of the verification about this packet, told after the
    // events above and before the packet is done; `about` is the
    // finding's signature, where it has one.
    virtual void verify_finding(const Packet& /*packet*/, const VerifyFinding&, const ReportedSignature& /*about*/) {}
    // Every packet read and examined in full, after the events above, to
    // each consumer in turn with the same outcome. False stops the scan (a
    // failed write, say).
    [[nodiscard]] virtual bool packet_done(const Packet&, PacketOutcome& /*outcome*/) { return true; }
};
