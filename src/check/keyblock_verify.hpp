// One keyblock's signatures verified, and what they bind: the primary key's
// own signatures with the primary, a subkey binding's embedded primary-key
// binding with its subkey, third-party certifications with the signers a
// lookup offers; then each user ID, user attribute and subkey that nothing
// good of the primary binds. It knows no keyring: the caller hands it a
// keyblock's packets and a way to find other keys.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "check/issuer.hpp"
#include "packet/key_fingerprint.hpp"
#include "check/key_index.hpp"
#include "check/signature_verify.hpp"
#include "io/byte_view.hpp"
#include "packet/packet_store.hpp"

enum class SignatureStatus : uint8_t {
    NOT_A_SIGNATURE,
    GOOD,
    BAD,
    NO_KEY,       // its issuer is not among the keys at hand
    UNSUPPORTED,  // an algorithm, curve, hash or class the tool does not verify
};

struct KeyblockPacket {
    uint8_t tag;
    ByteView body;
};

// An unhashed subpacket that a good signature carries and every repair
// takes out of its area, keeping the signature.
enum class CutKind : uint8_t {
    MISLEADING_ISSUER,   // an issuer (16 or 33) naming a key other than the one that made it
    STRAY_EMBEDDED,      // an embedded signature of a binding that is not its good back-signature
};

struct Cut {
    size_t packet;
    size_t offset;  // of the subpacket's length field, in the signature's body
    uint8_t type_octet;
    CutKind kind;
    Fingerprint signer;  // a misleading issuer's: the key that made the signature
};

// What the verification could not judge and says why, per keyblock.
enum class KeyblockNoteKind : uint8_t {
    CERTIFICATION_AFTER_SUBKEY,     // fits none of the key's user IDs
    CERTIFICATION_BEFORE_USER_ID,   // likewise
    BINDING_OUTSIDE_SUBKEY,         // a subkey binding or revocation that fits none of its subkeys
    OVER_BUDGET,                    // signatures left unjudged: the keyblock asks more work than its size allows
};

struct KeyblockNote {
    size_t packet;
    KeyblockNoteKind kind;
    uint8_t signature_class;
};

// Why the primary's signatures over a component could not be judged.
enum class UnjudgedReason : uint8_t {
    KEY,           // the primary key is one the tool does not verify with (its words say why)
    UNREADABLE,    // the primary key, or the subkey itself, does not read
    CAPPED,        // more candidates or tries than a signature is given
    OVER_BUDGET,   // the keyblock's work ran out
};

// A user ID, user attribute or subkey that only signatures the tool could
// not judge bind: a finding, which every repair keeps.
struct Unjudged {
    size_t packet;
    UnjudgedReason reason;
};

// A good signature whose hashed area names no issuer, and whose unhashed
// area names none or another key than its signer: gpg cannot tell who
// made it. Every repair writes the signer's issuer into its unhashed area.
struct IssuerRestore {
    size_t packet;
    Fingerprint signer;
    uint8_t signer_key_id[8];
    bool unnamed;  // its unhashed area names no issuer at all (else another key)
};

struct KeyblockVerdicts {
    // One entry per packet: each signature's verdict, and the key that made
    // a good one.
    std::vector<SignatureStatus> signatures;
    std::vector<Fingerprint> signers;
    std::vector<bool> by_primary;  // a good signature the primary made
    // Per packet: a subkey binding's back-signature's verdict, where one
    // counts (NOT_A_SIGNATURE elsewhere), and whether it is bad.
    std::vector<SignatureStatus> back_signatures;
    std::vector<bool> back_signature_bad;
    // The unhashed subpackets every repair takes out, in packet order.
    std::vector<Cut> cuts;
    std::vector<KeyblockNote> notes;
    // The user IDs, user attributes and subkeys that nothing good of the
    // primary binds, by packet index. A component whose signatures by the
    // primary are all bad is unbound; one with a signature the tool cannot
    // judge (unsupported) and none good is unjudged instead.
    std::vector<size_t> unbound;
    std::vector<Unjudged> unjudged;
    // The good signatures whose issuer a repair writes back, in packet order.
    std::vector<IssuerRestore> restores;
    // Per packet: what a repair leaves out. Each bad signature; a subkey
    // binding whose embedded primary-key binding is bad; each unbound
    // component with its signatures; a subkey whose good bindings all carry
    // a bad primary-key binding, with its signatures; a trust packet right
    // after any of them. Never the primary key, nor its own direct-key
    // signatures and revocations, wherever they stand.
    std::vector<bool> left_out;
    // Whether a good signature of the primary over itself or one of its
    // components is kept: false for a key a repair leaves bare.
    bool self_signed = false;
    // Every signature's verdict, the embedded primary-key bindings among them.
    uint32_t good = 0;
    uint32_t bad = 0;
    uint32_t no_key = 0;
    uint32_t unsupported = 0;
};

// Counts `status` in `counts` (whatever has good, bad, no_key and
// unsupported counters).
template <typename Counts>
void count_status(SignatureStatus status, Counts* counts) {
    switch (status) {
        case SignatureStatus::GOOD:
            ++counts->good;
            break;
        case SignatureStatus::BAD:
            ++counts->bad;
            break;
        case SignatureStatus::NO_KEY:
            ++counts->no_key;
            break;
        case SignatureStatus::UNSUPPORTED:
            ++counts->unsupported;
            break;
        case SignatureStatus::NOT_A_SIGNATURE:
            break;
    }
}

// Calls `each` with every key that the issuer names and that may have made
// a signature of `filter`, until `each` returns true.
using SignerLookup = std::function<Lookup(const SignatureIssuer& issuer, const SignerFilter& filter, const CandidateCall& each)>;

// The work a keyblock may ask, in verification_cost's nanoseconds per
// octet of it read so far, in two pools: one for the primary's own
// signatures (its bindings, self-certifications and revocations, tried
// with the primary), one for what other keys may have made. Each signature
// draws on the pool of the key it is tried with, so that no number of
// certifications by others starves the primary's bindings; a part can use
// only what the octets up to its end bring (and the primary one operation
// of its own, however small it is). Past a pool, its signatures are
// unsupported. Every real key stays well below both (see the manual, doc/manual.md); a
// keyring made to be slow costs at most about their sum per octet.
constexpr uint64_t SELF_WORK_PER_OCTET = 3000;
constexpr uint64_t OTHERS_WORK_PER_OCTET = 2000;
// The public-key operations one signature may ask with keys other than the
// primary (the keys its issuer names), besides one with the primary: a real
// signature names one key. Past it, it is unsupported.
constexpr size_t MAX_OTHER_OPERATIONS = 2;
// The user IDs (or subkeys) a signature standing outside one is tried over,
// nearest first: past them it is kept, unjudged, with a note.
constexpr size_t MAX_OUTSIDE_TRIES = 8;

// A signature body's class and the issuer it names (versions 3 to 6);
// false where it does not read.
[[nodiscard]] bool read_signature_head(ByteView body, uint8_t* type, SignatureIssuer* issuer);

// The back-signature a subkey binding's body embeds: its first embedded
// signature of class 0x19, hashed area first; empty where it has none.
[[nodiscard]] ByteView embedded_signature(ByteView binding);

// A good signature's maker, as a keyblock's judgement names it.
struct SignerKey {
    Fingerprint fingerprint;
    uint8_t key_id[KEY_ID_SIZE] = {};
};

// What the judgement marks a packet with.
enum PacketMark : uint16_t {
    MARK_BY_PRIMARY = 1 << 0,      // a good signature the primary made
    MARK_SELF_SIGNATURE = 1 << 1,  // one of them over what it stands with: a kept one keeps the key signed
    MARK_LEFT_OUT = 1 << 2,        // what every repair leaves out
    MARK_ABOUT = 1 << 3,           // a signature about the component it stands with: it goes with it
    MARK_DROPPED = 1 << 4,         // a signature the repair drops for its unhashed area
    MARK_UNBOUND = 1 << 5,         // a component nothing good of the primary binds
    MARK_UNJUDGED = 1 << 6,        // a component only unjudged signatures bind (the detail says why)
    MARK_NOTED = 1 << 7,           // a signature noted as kept unjudged (the detail says why)
    MARK_ISSUERS = 1 << 8,         // a good signature whose issuers a repair corrects
    MARK_EMBEDDED = 1 << 9,        // a binding whose embedded signatures were judged (the detail says which stays)
    MARK_CHOSEN_BAD = 1 << 10,     // its back-signature is bad
    MARK_DEFERRED = 1 << 11,       // a certification the primary is yet to try
    MARK_OUTSIDE = 1 << 12,        // a signature standing outside what it is about
    MARK_OUTSIDE_BINDING = 1 << 13,  // one about a subkey
};

// What the judgement found of one packet, in a few octets: a keyblock of a
// million certifications is judged in little memory.
struct PacketVerdict {
    uint8_t tag = 0;
    SignatureStatus status = SignatureStatus::NOT_A_SIGNATURE;
    // A subkey binding's back-signature's verdict, where one counts.
    SignatureStatus back = SignatureStatus::NOT_A_SIGNATURE;
    // Bits 0-1: why a component is unjudged; 2-3: a note's kind; 4-6: the
    // embedded signature a binding keeps (7: none).
    uint8_t detail = 0;
    uint16_t marks = 0;
    uint32_t signer = 0;  // a good signature's maker: 1 + where it stands in `signers`

    bool has(PacketMark mark) const { return (marks & mark) != 0; }
    UnjudgedReason unjudged_reason() const { return static_cast<UnjudgedReason>(detail & 3); }
    KeyblockNoteKind note_kind() const { return static_cast<KeyblockNoteKind>(detail >> 2 & 3); }
    size_t chosen_embedded() const { return detail >> 4 & 7; }
};

// A keyblock's judgement: one verdict per packet, in packet order.
struct KeyblockJudgement {
    std::vector<PacketVerdict> packets;
    std::vector<SignerKey> signers;
    // The signature at which the work first ran out; SIZE_MAX where it did not.
    size_t over_budget_at = SIZE_MAX;
    uint32_t good = 0;
    uint32_t bad = 0;
    uint32_t no_key = 0;
    uint32_t unsupported = 0;

    const SignerKey* signer(size_t packet) const {
        const uint32_t at = packets[packet].signer;
        return at != 0 ? &signers[at - 1] : nullptr;
    }
    bool good_at(size_t packet) const { return packets[packet].status == SignatureStatus::GOOD; }
    bool own(size_t packet) const { return good_at(packet) && packets[packet].has(MARK_BY_PRIMARY); }
    // Emptied for the next keyblock, keeping what a common one needs.
    void clear();
};

// Where a repair drops a signature for its unhashed area.
using RepairDrops = std::function<bool(size_t packet, const Packet& signature)>;
// `observe`, where given, is shown every signature before its public-key
// operation: what a measure of that operation alone replays. What it is
// shown lives only as long as the call.
using PreparedObserver = std::function<void(const PreparedSignature&)>;

// Judges the keyblock `store` holds (a primary key first), reading it
// again where it must rather than holding it: the primary, the component
// in hand, and the components a signature standing outside one may be
// over. `drops`, where given, says whether a repair leaves a signature out
// for its unhashed area: a component every kept binding of which the
// repair drops is left out with it (that is no finding; nothing binds it
// in the copy), and such a binding is no self-signature kept. False where
// the store could not be read back.
[[nodiscard]] bool judge_keyblock(const PacketStore& store, const SignerLookup& signers, const RepairDrops* drops,
                                  const PreparedObserver* observe, KeyblockJudgement* judgement);

// What a repair does inside the signature `body` at `packet` beyond
// keeping it: the unhashed subpackets it cuts (told to `cuts` in offset
// order) and the issuer it writes back, if any.
[[nodiscard]] std::optional<IssuerRestore> signature_repairs(const KeyblockJudgement& judgement, size_t packet,
                                                             ByteView body, std::vector<Cut>* cuts);

// Whether a repair keeps a good self-signature of the key's: false for a
// key it leaves bare.
[[nodiscard]] bool keeps_self_signature(const KeyblockJudgement& judgement);

// Verifies the keyblock `packets` (a primary key first), as judge_keyblock
// does, and lists what the judgement found. `repair_drops`, where given,
// holds per packet whether a repair leaves that signature out for its
// unhashed area. The packets are held in memory up to `memory_limit`
// octets, and past it in a temporary file.
[[nodiscard]] KeyblockVerdicts verify_keyblock(std::span<const KeyblockPacket> packets, const SignerLookup& signers,
                                               std::span<const uint8_t> repair_drops = {},
                                               const PreparedObserver* observe = nullptr,
                                               size_t memory_limit = PacketStore::MEMORY_LIMIT);
