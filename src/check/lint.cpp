#include "check/lint.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "check/key_index.hpp"
#include "check/signature_verify.hpp"
#include "check/signature_walk.hpp"
#include "packet/packet_header.hpp"

namespace {

constexpr uint8_t CREATION_TIME = 2;
constexpr uint8_t KEY_EXPIRATION_TIME = 9;
constexpr uint8_t REVOCATION_KEY = 12;
constexpr uint8_t ATTESTED_CERTIFICATIONS = 37;
constexpr uint8_t ATTESTATION = 0x16;
constexpr uint8_t DIRECT_KEY = 0x1F;
constexpr uint8_t KEY_REVOCATION = 0x20;
constexpr uint8_t CERTIFICATION_REVOCATION = 0x30;
// A version-3 signature: version, hashed length (5), class, creation time,
// key ID, public-key algorithm, hash algorithm.
constexpr size_t V3_CLASS = 2;
// The offsets follow from the field sizes: the time fills octets 3 to 6, the key ID 7 to 14, the
// public-key algorithm 15, which leaves the hash algorithm at 16.
constexpr size_t V3_TIME = 3;
constexpr size_t V3_KEY_ID = 7;
constexpr size_t V3_HASH = 16;
// From version 4 on, the head is version, class, public-key algorithm, hash algorithm, one octet
// each.
constexpr size_t V4_HASH = 3;

uint32_t big_endian_32(const uint8_t* t) {
    return uint32_t{t[0]} << 24 | uint32_t{t[1]} << 16 | uint32_t{t[2]} << 8 | t[3];
}

bool is_certification(uint8_t type) { return type >= 0x10 && type <= 0x13; }
// What a flood is made of: certifications and their revocations.
bool counts_toward_flood(uint8_t type) { return is_certification(type) || type == CERTIFICATION_REVOCATION; }

bool is_user_tag(uint8_t tag) { return tag == TAG_USER_ID || tag == TAG_USER_ATTRIBUTE; }
bool is_subkey_tag(uint8_t tag) { return tag == TAG_PUBLIC_SUBKEY || tag == TAG_SECRET_SUBKEY; }

bool same_fingerprint(const Fingerprint& a, const Fingerprint& b) {
    return a.size == b.size && memcmp(a.octets, b.octets, a.size) == 0;
}

// Orders by length, then by octets, so memcmp only sees equal lengths. seal() sorts with this
// order and facts() searches with it; the two must stay the same.
bool fingerprint_less(const Fingerprint& a, const Fingerprint& b) {
    if (a.size != b.size) return a.size < b.size;
    return memcmp(a.octets, b.octets, a.size) < 0;
}

// Whom a signature's hashed area names: nobody, the primary, or another key.
enum class Named : uint8_t { NOBODY, PRIMARY, OTHER };

Named maker_named(const SignatureIssuer& issuer, const Fingerprint& primary, const uint8_t* primary_key_id) {
    if (issuer.octets.size == 0) return Named::NOBODY;
    if (issuer.is_fingerprint) {
        return issuer.octets.size == primary.size && memcmp(issuer.octets.data, primary.octets, primary.size) == 0
                   ? Named::PRIMARY
                   : Named::OTHER;
    }
    return issuer.octets.size == KEY_ID_SIZE && primary_key_id != nullptr &&
                   memcmp(issuer.octets.data, primary_key_id, KEY_ID_SIZE) == 0
               ? Named::PRIMARY
               : Named::OTHER;
}

// The signatures of no verification: lint verifies with the primary alone.
Lookup no_signers(const SignatureIssuer&, const SignerFilter&, const CandidateCall&) { return Lookup::NONE; }

// The digests a good attestation lists: its hashed area's attested
// certifications, each of its hash's size.
struct Approvals {
    uint8_t hash = 0;
    size_t digest_size = 0;
    ByteView digests{};
    uint32_t created = 0;
};

bool read_approvals(ByteView attestation, const SignatureFacts& facts, Approvals* approvals) {
    SignatureAreas areas{};
    if (find_signature_areas(attestation, &areas) != AreaResult::FOUND) return false;
    uint8_t probe[64];
    const size_t digest_size = confirmation_digest(attestation, facts.hash, probe);
    if (digest_size == 0) return false;
    SubpacketWalk walk{areas.hashed, areas.after};
    Subpacket subpacket{};
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        if ((subpacket.type_octet & SUBPACKET_TYPE_MASK) != ATTESTED_CERTIFICATIONS) continue;
        if (subpacket.data.size % digest_size != 0) return false;
        *approvals = {facts.hash, digest_size, subpacket.data, facts.created};
        return true;
    }
    *approvals = {facts.hash, digest_size, {}, facts.created};  // an empty list withdraws every approval
    return true;
}

bool approves(const Approvals& approvals, ByteView certification) {
    if (approvals.digest_size == 0 || approvals.digests.size == 0) return false;
    uint8_t digest[64];
    if (confirmation_digest(certification, approvals.hash, digest) != approvals.digest_size) return false;
    for (size_t at = 0; at + approvals.digest_size <= approvals.digests.size; at += approvals.digest_size) {
        if (memcmp(approvals.digests.data + at, digest, approvals.digest_size) == 0) return true;
    }
    return false;
}

}  // namespace

bool read_signature_facts(ByteView body, SignatureFacts* facts) {
    if (body.size < 1) return false;
    if (body.data[0] == 2 || body.data[0] == 3) {
        // As far as its key ID; a body cut before its hash algorithm names none.
        if (body.size < V3_KEY_ID + KEY_ID_SIZE) return false;
        facts->type = body.data[V3_CLASS];
        facts->hash = body.size > V3_HASH ? body.data[V3_HASH] : 0;
        facts->dated = true;
        facts->created = big_endian_32(body.data + V3_TIME);
        facts->issuer = {{body.data + V3_KEY_ID, KEY_ID_SIZE}, false};
        return true;
    }
    SignatureAreas areas{};
    if (find_signature_areas(body, &areas) != AreaResult::FOUND || body.size <= V4_HASH) return false;
    facts->type = areas.type;
    facts->hash = body.data[V4_HASH];
    // One walk of the hashed area; the unhashed one only where the hashed
    // area names no fingerprint, for the issuer the reports name (a
    // fingerprint anywhere first, else a key ID, hashed area first).
    SignatureIssuer hashed_key_id;
    SubpacketWalk walk{areas.hashed, areas.after};
    Subpacket subpacket{};
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        const uint8_t type = subpacket.type_octet & SUBPACKET_TYPE_MASK;
        const ByteView fingerprint = issuer_fingerprint(subpacket);
        if (fingerprint.size != 0) {
            if (!facts->hashed_issuer.is_fingerprint) facts->hashed_issuer = {fingerprint, true};
        } else if (is_issuer_key_id(subpacket) && subpacket.data.size == KEY_ID_SIZE && hashed_key_id.octets.size == 0) {
            hashed_key_id = {subpacket.data, false};
        } else if (type == CREATION_TIME && subpacket.data.size == 4 && !facts->dated) {
            facts->dated = true;
            facts->created = big_endian_32(subpacket.data.data);
        } else if (type == KEY_EXPIRATION_TIME && subpacket.data.size == 4) {
            facts->expires = true;
            facts->key_expiry = big_endian_32(subpacket.data.data);
        } else if (type == REVOCATION_KEY && facts->revoker.size == 0) {
            facts->revoker = subpacket.data;
        }
    }
    if (!facts->hashed_issuer.is_fingerprint) facts->hashed_issuer = hashed_key_id;
    if (facts->hashed_issuer.is_fingerprint) {
        facts->issuer = facts->hashed_issuer;
        return true;
    }
    SignatureIssuer unhashed_key_id;
    walk = {areas.unhashed, areas.after};
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        const ByteView fingerprint = issuer_fingerprint(subpacket);
        if (fingerprint.size != 0) {
            facts->issuer = {fingerprint, true};
            return true;
        }
        if (is_issuer_key_id(subpacket) && subpacket.data.size == KEY_ID_SIZE && unhashed_key_id.octets.size == 0) {
            unhashed_key_id = {subpacket.data, false};
        }
    }
    facts->issuer = hashed_key_id.octets.size != 0 ? hashed_key_id : unhashed_key_id;
    return true;
}

// MD5 is weak at any date. SHA-1 is weak only with a creation time strictly past the cutoff; an
// undated SHA-1 signature is not reported.
bool is_weak_digest(const SignatureFacts& facts, const LintRules& rules) {
    if (facts.hash == HASH_MD5) return true;
    return facts.hash == HASH_SHA1 && facts.dated && facts.created > rules.sha1_cutoff;
}

void TrustedKeys::add(const Fingerprint& key) {
    if (key.size != 0) keys_.push_back(key);
}

void TrustedKeys::seal() {
    std::sort(keys_.begin(), keys_.end(), fingerprint_less);
    keys_.erase(std::unique(keys_.begin(), keys_.end(), same_fingerprint), keys_.end());
}

bool TrustedKeys::holds(ByteView fingerprint) const {
    if (fingerprint.size != 20 && fingerprint.size != 32) return false;
    Fingerprint wanted;
    wanted.size = static_cast<uint8_t>(fingerprint.size);
    memcpy(wanted.octets, fingerprint.data, fingerprint.size);
    return std::binary_search(keys_.begin(), keys_.end(), wanted, fingerprint_less);
}

namespace {

// What lint judges a keyblock by: its primary, and who made each signature.
class KeyblockJudge {
public:
    KeyblockJudge(const Packet& primary, const KeyblockJudgement* verdicts) : verdicts_(verdicts) {
        const bool secret = primary.header.tag == TAG_SECRET_KEY;
        primary_ = key_fingerprint(primary.body, secret);
        PublicKey key;
        reads_ = read_public_key(primary.body, secret, &key);
        has_key_id_ = reads_ && key_id_of(key, primary_, key_id_);
    }
    void use(const KeyblockJudgement* verdicts) { verdicts_ = verdicts; }

    const Fingerprint& primary() const { return primary_; }
    // Whether the primary reads: where it does not, the verification takes
    // any signature for the primary's.
    bool primary_reads() const { return reads_; }
    Named named(const SignatureIssuer& issuer) const { return maker_named(issuer, primary_, has_key_id_ ? key_id_ : nullptr); }
    bool good(size_t i) const { return verdicts_ != nullptr && verdicts_->good_at(i); }
    bool own(size_t i) const { return verdicts_ != nullptr && verdicts_->own(i); }
    bool unjudged(size_t i) const {
        return verdicts_ != nullptr && verdicts_->packets[i].status == SignatureStatus::UNSUPPORTED;
    }
    // Who made a good signature another key made.
    const Fingerprint* other_signer(size_t i) const {
        if (!good(i) || own(i)) return nullptr;
        const SignerKey* signer = verdicts_->signer(i);
        return signer != nullptr ? &signer->fingerprint : nullptr;
    }

private:
    const KeyblockJudgement* verdicts_;
    Fingerprint primary_;
    uint8_t key_id_[KEY_ID_SIZE] = {};
    bool reads_ = false;
    bool has_key_id_ = false;
};

bool marked(const KeyblockLint& lint, size_t i, LintMark mark) { return (lint.marks[i] & mark) != 0; }

// A fingerprint as a key that orders as fingerprint_less does: size first.
std::string fingerprint_key(const Fingerprint& fingerprint) {
    std::string key(1, static_cast<char>(fingerprint.size));
    key.append(reinterpret_cast<const char*>(fingerprint.octets), fingerprint.size);
    return key;
}

// An attestation's approvals, held past the walk that read them.
struct HeldApprovals {
    Approvals approvals;
    std::vector<uint8_t> digests;
};

// The repair of a flooded keyblock: what it leaves out, and whether what
// it keeps is still over a limit. `others` is every certification not the
// key's own, where the count is told. The signatures are read again, a
// walk for each decision: a flood is rare, and is never held.
bool repair_flood(const PacketStore& store, const KeyblockJudge& judge, const LintContext& context,
                  const RepairDrops* drops, KeyblockLint* lint, uint64_t* others, bool* read_back) {
    const LintRules& rules = context.rules;
    // Calls `each` with every certification, certification revocation and
    // attestation, the part it stands with and its facts.
    const auto each_signature = [&](const auto& each) {
        PacketStore::Cursor cursor(store);
        Packet packet{};
        size_t part = 0;
        while (cursor.next(&packet)) {
            const size_t i = cursor.position() - 1;
            const uint8_t tag = packet.header.tag;
            if (i != 0 && (is_user_tag(tag) || is_subkey_tag(tag))) part = i;
            if (i == 0 || tag != TAG_SIGNATURE) continue;
            SignatureFacts facts;
            if (!read_signature_facts(packet.body, &facts)) continue;
            if (!counts_toward_flood(facts.type) && facts.type != ATTESTATION) continue;
            // An attestation the repair leaves out (its unhashed area does
            // not walk) approves nothing: the copy would hold the approved
            // certifications without it.
            if (facts.type == ATTESTATION && drops != nullptr && (*drops)(i, packet)) continue;
            each(i, part, packet.body, facts);
        }
        *read_back = *read_back && cursor.position() == store.count();
    };
    // The approvals of each user ID: its newest good attestation.
    std::map<size_t, HeldApprovals> approvals;  // by part
    each_signature([&](size_t i, size_t part, ByteView body, const SignatureFacts& facts) {
        if (facts.type != ATTESTATION || !judge.own(i) || part == 0) return;
        Approvals found;
        if (!read_approvals(body, facts, &found)) return;
        const auto it = approvals.find(part);
        if (it != approvals.end() && found.created < it->second.approvals.created) return;
        HeldApprovals& held = approvals[part];
        held.digests.assign(found.digests.data, found.digests.data + found.digests.size);
        held.approvals = found;
        held.approvals.digests = {held.digests.data(), held.digests.size()};
    });
    // The certifications of trusted keys: how many, and each certifier's
    // newest (the first of the newest, where several are as new).
    struct Newest {
        size_t packet;
        uint32_t created;
    };
    std::map<std::string, Newest> newest;
    uint64_t trusted = 0;
    uint64_t kept = 0;
    *others = 0;
    each_signature([&](size_t i, size_t part, ByteView body, const SignatureFacts& facts) {
        const bool attestation = facts.type == ATTESTATION;
        if (judge.own(i)) return;
        if (!attestation) ++*others;
        // One the primary may have made that could not be judged is kept:
        // it may be the owner's, and no repair unbinds a user ID. It still
        // counts toward the flood. (Any signature may be a primary's that
        // does not read, as the verification takes it.)
        const bool unjudged =
            judge.unjudged(i) && (judge.named(facts.hashed_issuer) != Named::OTHER || !judge.primary_reads());
        const auto approval = approvals.find(part);
        const bool approved = approval != approvals.end() && approves(approval->second.approvals, body);
        if (!attestation && (approved || unjudged)) {
            ++kept;
            return;
        }
        Fingerprint certifier;
        if (const Fingerprint* signer = judge.other_signer(i)) {
            certifier = *signer;
        } else if (judge.named(facts.hashed_issuer) == Named::OTHER && facts.hashed_issuer.is_fingerprint) {
            const ByteView fingerprint = facts.hashed_issuer.octets;
            certifier.size = static_cast<uint8_t>(fingerprint.size);
            memcpy(certifier.octets, fingerprint.data, fingerprint.size);
        }
        const bool trust = !attestation && context.trusted != nullptr && certifier.size != 0 &&
                           !same_fingerprint(certifier, judge.primary()) &&
                           context.trusted->holds({certifier.octets, certifier.size});
        if (!trust) {
            lint->marks[i] |= LINT_LEFT_OUT;
            return;
        }
        lint->marks[i] |= LINT_TRUSTED;
        ++trusted;
        const auto [it, added] = newest.try_emplace(fingerprint_key(certifier), Newest{i, facts.created});
        if (!added && facts.created > it->second.created) it->second = {i, facts.created};
    });
    // Past the limit, the newest of each certifier, then the newest of those.
    if (kept + trusted > rules.max_certifications) {
        std::vector<Newest> chosen;
        for (const auto& [certifier, each] : newest) chosen.push_back(each);
        std::stable_sort(chosen.begin(), chosen.end(), [](const Newest& a, const Newest& b) { return a.created > b.created; });
        const uint64_t room = rules.max_certifications > kept ? rules.max_certifications - kept : 0;
        chosen.resize(static_cast<size_t>(std::min<uint64_t>(room, chosen.size())));
        kept += chosen.size();
        std::vector<size_t> keep;
        for (const Newest& each : chosen) keep.push_back(each.packet);
        std::sort(keep.begin(), keep.end());
        for (size_t i = 0; i < lint->marks.size(); ++i) {
            if (marked(*lint, i, LINT_TRUSTED) && !std::binary_search(keep.begin(), keep.end(), i)) {
                lint->marks[i] |= LINT_LEFT_OUT;
            }
        }
    } else {
        kept += trusted;
    }
    // A trust packet after what is left out goes with it.
    uint64_t kept_octets = 0;
    PacketStore::Cursor cursor(store);
    Packet packet{};
    while (cursor.next(&packet)) {
        const size_t i = cursor.position() - 1;
        if (i != 0 && packet.header.tag == TAG_TRUST && marked(*lint, i - 1, LINT_LEFT_OUT)) lint->marks[i] |= LINT_LEFT_OUT;
        if (!marked(*lint, i, LINT_LEFT_OUT)) kept_octets += packet.body.size;
    }
    *read_back = *read_back && cursor.position() == store.count();
    return kept > rules.max_certifications || kept_octets > rules.max_keyblock_octets;
}

}  // namespace

void KeyblockLint::clear() {
    constexpr size_t KEPT = 64 * 1024;
    if (marks.capacity() > KEPT) {
        std::vector<uint8_t>().swap(marks);
    } else {
        marks.clear();
    }
    key_findings.clear();
}

VerifyFinding weak_digest_finding(ByteView body, uint8_t marks, const LintRules& rules) {
    VerifyFinding finding{VerifyFindingKind::WEAK_DIGEST, body};
    SignatureFacts facts;
    if (!read_signature_facts(body, &facts)) return finding;
    finding.signature_class = facts.type;
    finding.digest = facts.hash;
    if (facts.hash == HASH_SHA1) finding.when = rules.sha1_cutoff;
    if (facts.issuer.octets.size >= KEY_ID_SIZE) {
        const uint8_t* named_key_id =
            facts.issuer.is_fingerprint ? key_id_of_fingerprint(facts.issuer.octets) : facts.issuer.octets.data;
        memcpy(finding.key_id, named_key_id, KEY_ID_SIZE);
    }
    finding.kept = (marks & LINT_WEAK_KEPT) != 0;
    finding.unconfirmed = (marks & LINT_WEAK_UNCONFIRMED) != 0;
    return finding;
}

bool lint_keyblock(const PacketStore& store, const KeyblockJudgement* verified, const LintContext& context,
                   KeyblockLint* out, const RepairDrops* drops) {
    KeyblockLint& lint = *out;
    lint.clear();
    const LintRules& rules = context.rules;
    const size_t count = store.count();
    if (count == 0) return true;
    lint.marks.assign(count, 0);
    PacketStore::Cursor cursor(store);
    Packet packet{};
    if (!cursor.next(&packet)) return false;
    KeyblockJudge judge(packet, verified);
    const uint32_t key_created = packet.body.size >= 5 ? big_endian_32(packet.body.data + 1) : 0;
    // With --verify the verdicts say who made a signature; without, the
    // key's states and weak digests rest on what the hashed areas claim.
    const bool states_verified = verified != nullptr;

    // One walk of the keyblock: the size and certifications of a flood, the
    // key's states, weak digests.
    uint64_t octets = packet.body.size;
    uint64_t certifications = 0;
    bool in_user = false;  // the part in hand is a user ID or attribute
    bool in_part = false;
    bool before_subkeys = true;
    TrustedKeys revokers;
    bool revoked = false;  // by the key itself, before the first subkey
    bool revocations = false;
    bool self_dated = false;
    uint32_t self_created = 0;
    uint32_t expiry = 0;
    while (cursor.next(&packet)) {
        const size_t i = cursor.position() - 1;
        const uint8_t tag = packet.header.tag;
        octets += packet.body.size;
        if (is_user_tag(tag) || is_subkey_tag(tag)) {
            in_part = true;
            in_user = is_user_tag(tag);
            if (is_subkey_tag(tag)) before_subkeys = false;
        }
        if (tag != TAG_SIGNATURE) continue;
        SignatureFacts facts;
        if (!read_signature_facts(packet.body, &facts)) continue;
        if (counts_toward_flood(facts.type)) ++certifications;
        const Named named = judge.named(facts.hashed_issuer);
        const bool self_made = states_verified ? judge.own(i) : named == Named::PRIMARY;
        // The key's states: its newest self-signature's expiry, a revocation
        // standing before the first subkey, the designated revokers its own
        // signatures name.
        constexpr size_t REVOKER_SIZE = 2 + 20;  // class, algorithm, fingerprint
        if (self_made && facts.revoker.size == REVOKER_SIZE) {
            Fingerprint revoker;
            revoker.size = 20;
            memcpy(revoker.octets, facts.revoker.data + 2, 20);
            revokers.add(revoker);
        }
        if (before_subkeys && facts.type == KEY_REVOCATION) {
            if (self_made) {
                revoked = true;
            } else if (states_verified ? judge.other_signer(i) != nullptr : facts.hashed_issuer.is_fingerprint) {
                lint.marks[i] |= LINT_REVOCATION;
                revocations = true;
            }
        }
        const bool self_signature = (is_certification(facts.type) && in_part && in_user) ||
                                    (facts.type == DIRECT_KEY && !in_part);
        if (self_signature && self_made && (!self_dated || facts.created >= self_created)) {
            self_dated = true;
            self_created = facts.created;
            expiry = facts.expires ? facts.key_expiry : 0;
        }
        // A weak digest, told at its signature; a bad signature is the
        // verification's finding.
        if (!is_weak_digest(facts, rules) || (states_verified && !judge.good(i))) continue;
        // A third party's certification (its hashed area, or the
        // verification, names another key) goes, wherever it stands; what
        // binds the key, and any revocation, stays: only its owner can make
        // it anew.
        const bool third_party = named == Named::OTHER || judge.other_signer(i) != nullptr;
        const bool kept = !(third_party && is_certification(facts.type));
        // Kept only because no hashed area nor verification names its maker,
        // while the unhashed area names another key.
        const bool unconfirmed =
            kept && named == Named::NOBODY && !judge.own(i) && judge.named(facts.issuer) == Named::OTHER;
        lint.marks[i] |= LINT_WEAK | (kept ? LINT_WEAK_KEPT : 0) | (unconfirmed ? LINT_WEAK_UNCONFIRMED : 0) |
                         (kept ? 0 : LINT_LEFT_OUT);
    }
    if (cursor.position() != count) return false;

    // The flood: every certification but the key's own good ones. Where a
    // keyblock is over a limit and was not verified, the primary verifies it
    // now, for who made what.
    bool read = true;
    if (certifications > rules.max_certifications || octets > rules.max_keyblock_octets) {
        KeyblockJudgement own_verdicts;
        if (verified == nullptr) {
            if (!judge_keyblock(store, no_signers, nullptr, nullptr, &own_verdicts)) return false;
            judge.use(&own_verdicts);
        }
        uint64_t others = 0;
        const bool unremovable = repair_flood(store, judge, context, drops, &lint, &others, &read);
        if (!read) return false;
        if (others > rules.max_certifications || octets > rules.max_keyblock_octets) {
            VerifyFinding finding{VerifyFindingKind::FLOODED, {}};
            finding.certifications = others;
            finding.octets = octets;
            finding.kept = unremovable;  // what no repair removes: the key's own parts over the limit
            lint.key_findings.push_back(finding);
        } else {
            for (uint8_t& marks : lint.marks) {
                marks = static_cast<uint8_t>(marks & ~LINT_LEFT_OUT);
                if ((marks & LINT_WEAK) != 0 && (marks & LINT_WEAK_KEPT) == 0) marks |= LINT_LEFT_OUT;
            }
        }
        judge.use(verified);
    }

    revokers.seal();
    if (!revoked && revocations && !revokers.empty()) {
        PacketStore::Cursor again(store);
        while (!revoked && again.next(&packet)) {
            const size_t i = again.position() - 1;
            if (!marked(lint, i, LINT_REVOCATION)) continue;
            if (const Fingerprint* signer = judge.other_signer(i)) {
                revoked = revokers.holds({signer->octets, signer->size});
            } else if (SignatureFacts facts; !states_verified && read_signature_facts(packet.body, &facts)) {
                revoked = revokers.holds(facts.hashed_issuer.octets);
            }
        }
        if (!revoked && again.position() != count) return false;
    }
    if (revoked) {
        VerifyFinding finding{VerifyFindingKind::KEY_REVOKED, {}};
        finding.unconfirmed = !states_verified;
        lint.key_findings.push_back(finding);
    }
    if (expiry != 0 && int64_t{key_created} + expiry <= rules.now) {
        VerifyFinding finding{VerifyFindingKind::KEY_EXPIRED, {}};
        finding.when = int64_t{key_created} + expiry;
        finding.unconfirmed = !states_verified;
        lint.key_findings.push_back(finding);
    }
    return true;
}
