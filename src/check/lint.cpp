#include "check/lint.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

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
constexpr size_t V3_TIME = 3;
constexpr size_t V3_KEY_ID = 7;
constexpr size_t V3_HASH = 16;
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
    KeyblockJudge(std::span<const KeyblockPacket> packets, const KeyblockVerdicts* verdicts)
        : packets_(packets), verdicts_(verdicts) {
        const bool secret = packets[0].tag == TAG_SECRET_KEY;
        primary_ = key_fingerprint(packets[0].body, secret);
        PublicKey key;
        has_key_id_ = read_public_key(packets[0].body, secret, &key) && key_id_of(key, primary_, key_id_);
    }
    void use(const KeyblockVerdicts* verdicts) { verdicts_ = verdicts; }

    const Fingerprint& primary() const { return primary_; }
    Named named(const SignatureIssuer& issuer) const { return maker_named(issuer, primary_, has_key_id_ ? key_id_ : nullptr); }
    bool good(size_t i) const { return verdicts_ != nullptr && verdicts_->signatures[i] == SignatureStatus::GOOD; }
    bool own(size_t i) const { return good(i) && verdicts_->by_primary[i]; }
    bool unjudged(size_t i) const {
        return verdicts_ != nullptr && verdicts_->signatures[i] == SignatureStatus::UNSUPPORTED;
    }
    // Who made a good signature another key made.
    const Fingerprint* other_signer(size_t i) const {
        return good(i) && !verdicts_->by_primary[i] ? &verdicts_->signers[i] : nullptr;
    }

private:
    std::span<const KeyblockPacket> packets_;
    const KeyblockVerdicts* verdicts_;
    Fingerprint primary_;
    uint8_t key_id_[KEY_ID_SIZE] = {};
    bool has_key_id_ = false;
};

// The repair of a flooded keyblock: what it leaves out, and whether what
// it keeps is still over a limit. `others` is every certification not the
// key's own, where the count is told.
bool repair_flood(std::span<const KeyblockPacket> packets, const KeyblockJudge& judge, const LintContext& context,
                  KeyblockLint* lint, uint64_t* others) {
    const LintRules& rules = context.rules;
    // Each signature's facts, read again: a flood is rare.
    struct Read {
        size_t packet;
        size_t part;
        SignatureFacts facts;
    };
    std::vector<Read> signatures;
    size_t part = 0;
    for (size_t i = 1; i < packets.size(); ++i) {
        if (is_user_tag(packets[i].tag) || is_subkey_tag(packets[i].tag)) part = i;
        if (packets[i].tag != TAG_SIGNATURE) continue;
        SignatureFacts facts;
        if (!read_signature_facts(packets[i].body, &facts)) continue;
        if (counts_toward_flood(facts.type) || facts.type == ATTESTATION) signatures.push_back({i, part, facts});
    }
    // The approvals of each user ID: its newest good attestation.
    std::vector<std::pair<size_t, Approvals>> approvals;  // by part
    for (const Read& signature : signatures) {
        if (signature.facts.type != ATTESTATION || !judge.own(signature.packet) || signature.part == 0) continue;
        Approvals read;
        if (!read_approvals(packets[signature.packet].body, signature.facts, &read)) continue;
        const auto it = std::find_if(approvals.begin(), approvals.end(),
                                     [&](const auto& each) { return each.first == signature.part; });
        if (it == approvals.end()) {
            approvals.emplace_back(signature.part, read);
        } else if (read.created >= it->second.created) {
            it->second = read;
        }
    }
    const auto approved = [&](const Read& signature) {
        const auto it = std::find_if(approvals.begin(), approvals.end(),
                                     [&](const auto& each) { return each.first == signature.part; });
        return it != approvals.end() && approves(it->second, packets[signature.packet].body);
    };
    // The certifications of trusted keys, by certifier and date.
    struct Trusted {
        size_t packet;
        Fingerprint certifier;
        uint32_t created;
    };
    std::vector<Trusted> trusted;
    uint64_t kept = 0;
    *others = 0;
    for (const Read& signature : signatures) {
        const size_t i = signature.packet;
        const bool attestation = signature.facts.type == ATTESTATION;
        if (judge.own(i)) continue;
        if (!attestation) ++*others;
        // One the primary may have made that could not be judged is kept:
        // it may be the owner's, and no repair unbinds a user ID. It still
        // counts toward the flood.
        const bool unjudged = judge.unjudged(i) && judge.named(signature.facts.hashed_issuer) != Named::OTHER;
        if (!attestation && (approved(signature) || unjudged)) {
            ++kept;
            continue;
        }
        Fingerprint certifier;
        if (const Fingerprint* signer = judge.other_signer(i)) {
            certifier = *signer;
        } else if (judge.named(signature.facts.hashed_issuer) == Named::OTHER &&
                   signature.facts.hashed_issuer.is_fingerprint) {
            const ByteView fingerprint = signature.facts.hashed_issuer.octets;
            certifier.size = static_cast<uint8_t>(fingerprint.size);
            memcpy(certifier.octets, fingerprint.data, fingerprint.size);
        }
        const bool trust = !attestation && context.trusted != nullptr && certifier.size != 0 &&
                           !same_fingerprint(certifier, judge.primary()) &&
                           context.trusted->holds({certifier.octets, certifier.size});
        if (trust) {
            trusted.push_back({i, certifier, signature.facts.created});
        } else {
            lint->left_out[i] = true;
        }
    }
    // Past the limit, the newest of each certifier, then the newest of those.
    if (kept + trusted.size() > rules.max_certifications) {
        std::stable_sort(trusted.begin(), trusted.end(), [](const Trusted& a, const Trusted& b) {
            if (!same_fingerprint(a.certifier, b.certifier)) return fingerprint_less(a.certifier, b.certifier);
            return a.created > b.created;
        });
        std::vector<Trusted> newest;
        for (const Trusted& each : trusted) {
            if (newest.empty() || !same_fingerprint(newest.back().certifier, each.certifier)) {
                newest.push_back(each);
            } else {
                lint->left_out[each.packet] = true;
            }
        }
        std::stable_sort(newest.begin(), newest.end(),
                         [](const Trusted& a, const Trusted& b) { return a.created > b.created; });
        const uint64_t room = rules.max_certifications > kept ? rules.max_certifications - kept : 0;
        const size_t keep = static_cast<size_t>(std::min<uint64_t>(room, newest.size()));
        for (size_t n = keep; n < newest.size(); ++n) lint->left_out[newest[n].packet] = true;
        kept += keep;
    } else {
        kept += trusted.size();
    }
    // A trust packet after what is left out goes with it.
    uint64_t kept_octets = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i != 0 && packets[i].tag == TAG_TRUST && lint->left_out[i - 1]) lint->left_out[i] = true;
        if (!lint->left_out[i]) kept_octets += packets[i].body.size;
    }
    return kept > rules.max_certifications || kept_octets > rules.max_keyblock_octets;
}

}  // namespace

KeyblockLint lint_keyblock(std::span<const KeyblockPacket> packets, const KeyblockVerdicts* verified,
                           const LintContext& context) {
    const LintRules& rules = context.rules;
    KeyblockLint lint;
    lint.left_out.assign(packets.size(), false);
    if (packets.empty()) return lint;
    KeyblockJudge judge(packets, verified);
    const uint32_t key_created = packets[0].body.size >= 5 ? big_endian_32(packets[0].body.data + 1) : 0;
    // With --verify the verdicts say who made a signature; without, the
    // key's states and weak digests rest on what the hashed areas claim.
    const bool states_verified = verified != nullptr;

    // One walk of the keyblock: the size and certifications of a flood, the
    // key's states, weak digests.
    uint64_t octets = 0;
    uint64_t certifications = 0;
    size_t part = 0;
    bool before_subkeys = true;
    TrustedKeys revokers;
    std::vector<std::pair<size_t, SignatureIssuer>> revocations;  // before the first subkey
    bool self_dated = false;
    uint32_t self_created = 0;
    uint32_t expiry = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        octets += packets[i].body.size;
        if (i != 0 && (is_user_tag(packets[i].tag) || is_subkey_tag(packets[i].tag))) {
            part = i;
            if (is_subkey_tag(packets[i].tag)) before_subkeys = false;
        }
        if (i == 0 || packets[i].tag != TAG_SIGNATURE) continue;
        const ByteView body = packets[i].body;
        SignatureFacts facts;
        if (!read_signature_facts(body, &facts)) continue;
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
                revocations.emplace_back(0, SignatureIssuer{});
            } else if (states_verified ? judge.other_signer(i) != nullptr : facts.hashed_issuer.is_fingerprint) {
                revocations.emplace_back(i, facts.hashed_issuer);
            }
        }
        const bool self_signature =
            (is_certification(facts.type) && part != 0 && is_user_tag(packets[part].tag)) ||
            (facts.type == DIRECT_KEY && part == 0);
        if (self_signature && self_made && (!self_dated || facts.created >= self_created)) {
            self_dated = true;
            self_created = facts.created;
            expiry = facts.expires ? facts.key_expiry : 0;
        }
        // A weak digest, told at its signature; a bad signature is the
        // verification's finding.
        if (!is_weak_digest(facts, rules) || (states_verified && !judge.good(i))) continue;
        VerifyFinding finding{VerifyFindingKind::WEAK_DIGEST, packets[i].body};
        finding.signature_class = facts.type;
        finding.digest = facts.hash;
        if (facts.hash == HASH_SHA1) finding.when = rules.sha1_cutoff;
        if (facts.issuer.octets.size >= KEY_ID_SIZE) {
            const uint8_t* named_key_id =
                facts.issuer.is_fingerprint ? key_id_of_fingerprint(facts.issuer.octets) : facts.issuer.octets.data;
            memcpy(finding.key_id, named_key_id, KEY_ID_SIZE);
        }
        // A third party's certification (its hashed area, or the
        // verification, names another key) goes, wherever it stands; what
        // binds the key, and any revocation, stays: only its owner can make
        // it anew.
        const bool third_party = named == Named::OTHER || judge.other_signer(i) != nullptr;
        finding.kept = !(third_party && is_certification(facts.type));
        // Kept only because no hashed area nor verification names its maker,
        // while the unhashed area names another key.
        finding.unconfirmed = finding.kept && named == Named::NOBODY && !judge.own(i) &&
                              judge.named(facts.issuer) == Named::OTHER;
        if (!finding.kept) lint.left_out[i] = true;
        lint.findings.push_back({i, finding});
    }

    // The flood: every certification but the key's own good ones. Where a
    // keyblock is over a limit and was not verified, the primary verifies it
    // now, for who made what.
    if (certifications > rules.max_certifications || octets > rules.max_keyblock_octets) {
        std::optional<KeyblockVerdicts> own_verdicts;
        if (verified == nullptr) {
            own_verdicts = verify_keyblock(packets, no_signers);
            judge.use(&*own_verdicts);
        }
        uint64_t others = 0;
        const bool unremovable = repair_flood(packets, judge, context, &lint, &others);
        if (others > rules.max_certifications || octets > rules.max_keyblock_octets) {
            VerifyFinding finding{VerifyFindingKind::FLOODED, {}};
            finding.certifications = others;
            finding.octets = octets;
            finding.kept = unremovable;  // what no repair removes: the key's own parts over the limit
            lint.findings.push_back({0, finding});
        } else {
            std::fill(lint.left_out.begin(), lint.left_out.end(), false);
            for (const LintFinding& weak : lint.findings) lint.left_out[weak.packet] = !weak.finding.kept;
        }
        judge.use(verified);
    }

    revokers.seal();
    bool revoked = false;
    for (const auto& [i, issuer] : revocations) {
        if (i == 0) {
            revoked = true;
        } else if (const Fingerprint* signer = judge.other_signer(i)) {
            revoked = revoked || revokers.holds({signer->octets, signer->size});
        } else if (!states_verified) {
            revoked = revoked || revokers.holds(issuer.octets);
        }
    }
    if (revoked) {
        VerifyFinding finding{VerifyFindingKind::KEY_REVOKED, {}};
        finding.unconfirmed = !states_verified;
        lint.findings.push_back({0, finding});
    }
    if (expiry != 0 && int64_t{key_created} + expiry <= rules.now) {
        VerifyFinding finding{VerifyFindingKind::KEY_EXPIRED, {}};
        finding.when = int64_t{key_created} + expiry;
        finding.unconfirmed = !states_verified;
        lint.findings.push_back({0, finding});
    }
    std::stable_sort(lint.findings.begin(), lint.findings.end(),
                     [](const LintFinding& a, const LintFinding& b) { return a.packet < b.packet; });
    return lint;
}
