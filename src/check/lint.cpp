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
    facts->issuer = signature_issuer(areas);
    SubpacketWalk walk{areas.hashed, areas.after};
    Subpacket subpacket{};
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        const uint8_t type = subpacket.type_octet & SUBPACKET_TYPE_MASK;
        const ByteView fingerprint = issuer_fingerprint(subpacket);
        if (fingerprint.size != 0 && !facts->hashed_issuer.is_fingerprint) {
            facts->hashed_issuer = {fingerprint, true};
        } else if (is_issuer_key_id(subpacket) && subpacket.data.size == KEY_ID_SIZE &&
                   facts->hashed_issuer.octets.size == 0) {
            facts->hashed_issuer = {subpacket.data, false};
        }
        if (type == CREATION_TIME && subpacket.data.size == 4 && !facts->dated) {
            facts->dated = true;
            facts->created = big_endian_32(subpacket.data.data);
        } else if (type == KEY_EXPIRATION_TIME && subpacket.data.size == 4) {
            facts->expires = true;
            facts->key_expiry = big_endian_32(subpacket.data.data);
        }
    }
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

KeyblockLint lint_keyblock(std::span<const KeyblockPacket> packets, const KeyblockVerdicts* verified,
                           const LintContext& context) {
    const LintRules& rules = context.rules;
    KeyblockLint lint;
    lint.left_out.assign(packets.size(), false);
    if (packets.empty()) return lint;
    const bool secret = packets[0].tag == TAG_SECRET_KEY;
    const Fingerprint primary = key_fingerprint(packets[0].body, secret);
    PublicKey primary_key;
    uint8_t primary_key_id[KEY_ID_SIZE] = {};
    const bool has_key_id = read_public_key(packets[0].body, secret, &primary_key) &&
                            key_id_of(primary_key, primary, primary_key_id);
    const uint32_t key_created = packets[0].body.size >= 5 ? big_endian_32(packets[0].body.data + 1) : 0;

    // Each signature's facts, and the part it stands in.
    struct Seen {
        bool read = false;
        SignatureFacts facts;
        size_t part = 0;  // the user ID, attribute or subkey before it; 0 before any
        bool before_subkeys = true;
    };
    std::vector<Seen> seen(packets.size());
    uint64_t octets = 0;
    uint64_t certifications = 0;
    size_t part = 0;
    bool before_subkeys = true;
    for (size_t i = 0; i < packets.size(); ++i) {
        octets += packets[i].body.size;
        if (i != 0 && (is_user_tag(packets[i].tag) || is_subkey_tag(packets[i].tag))) {
            part = i;
            if (is_subkey_tag(packets[i].tag)) before_subkeys = false;
        }
        if (i == 0 || packets[i].tag != TAG_SIGNATURE) continue;
        Seen& signature = seen[i];
        signature.part = part;
        signature.before_subkeys = before_subkeys;
        signature.read = read_signature_facts(packets[i].body, &signature.facts);
        if (signature.read && counts_toward_flood(signature.facts.type)) ++certifications;
    }

    // Who made each signature: the verification's verdicts, or, where lint
    // must know, the primary's alone, verified now.
    std::optional<KeyblockVerdicts> own_verdicts;
    const KeyblockVerdicts* verdicts = verified;
    const bool over_limit = certifications > rules.max_certifications || octets > rules.max_keyblock_octets;
    if (verdicts == nullptr && over_limit) {
        own_verdicts = verify_keyblock(packets, no_signers);
        verdicts = &*own_verdicts;
    }
    const auto good = [&](size_t i) {
        return verdicts != nullptr && verdicts->signatures[i] == SignatureStatus::GOOD;
    };
    const auto own = [&](size_t i) { return good(i) && verdicts->by_primary[i]; };
    const uint8_t* key_id = has_key_id ? primary_key_id : nullptr;
    const auto named = [&](size_t i) { return maker_named(seen[i].facts.hashed_issuer, primary, key_id); };
    // A third party's: its hashed area names another key, or the
    // verification found another key made it.
    const auto third_party = [&](size_t i) {
        return named(i) == Named::OTHER || (good(i) && !verdicts->by_primary[i]);
    };

    // The flood: every certification but the key's own good ones.
    uint64_t others = 0;
    for (size_t i = 1; i < packets.size(); ++i) {
        if (seen[i].read && counts_toward_flood(seen[i].facts.type) && !own(i)) ++others;
    }
    const bool flooded = others > rules.max_certifications || octets > rules.max_keyblock_octets;

    if (flooded) {
        // The approvals of each user ID: its newest good attestation.
        std::vector<std::pair<size_t, Approvals>> approvals;  // by part
        for (size_t i = 1; i < packets.size(); ++i) {
            if (!seen[i].read || seen[i].facts.type != ATTESTATION || !own(i) || seen[i].part == 0) continue;
            Approvals read;
            if (!read_approvals(packets[i].body, seen[i].facts, &read)) continue;
            const auto it = std::find_if(approvals.begin(), approvals.end(),
                                         [&](const auto& each) { return each.first == seen[i].part; });
            if (it == approvals.end()) {
                approvals.emplace_back(seen[i].part, read);
            } else if (read.created >= it->second.created) {
                it->second = read;
            }
        }
        const auto approved = [&](size_t i) {
            const auto it = std::find_if(approvals.begin(), approvals.end(),
                                         [&](const auto& each) { return each.first == seen[i].part; });
            return it != approvals.end() && approves(it->second, packets[i].body);
        };
        // The certifications of trusted keys, by certifier and date.
        struct Trusted {
            size_t packet;
            Fingerprint certifier;
            uint32_t created;
        };
        std::vector<Trusted> trusted;
        uint64_t kept = 0;
        for (size_t i = 1; i < packets.size(); ++i) {
            if (!seen[i].read) continue;
            const uint8_t type = seen[i].facts.type;
            const bool attestation = type == ATTESTATION;
            if (!counts_toward_flood(type) && !attestation) continue;
            if (own(i)) continue;
            // One the primary may have made that could not be judged is kept:
            // it may be the owner's, and no repair unbinds a user ID. It
            // still counts toward the flood.
            const bool unjudged = verdicts != nullptr && verdicts->signatures[i] == SignatureStatus::UNSUPPORTED &&
                                  named(i) != Named::OTHER;
            if (!attestation && (approved(i) || unjudged)) {
                ++kept;
                continue;
            }
            Fingerprint certifier;
            if (good(i) && !verdicts->by_primary[i]) {
                certifier = verdicts->signers[i];
            } else if (named(i) == Named::OTHER && seen[i].facts.hashed_issuer.is_fingerprint) {
                const ByteView fingerprint = seen[i].facts.hashed_issuer.octets;
                certifier.size = static_cast<uint8_t>(fingerprint.size);
                memcpy(certifier.octets, fingerprint.data, fingerprint.size);
            }
            const bool trust = !attestation && context.trusted != nullptr && certifier.size != 0 &&
                               !same_fingerprint(certifier, primary) &&
                               context.trusted->holds({certifier.octets, certifier.size});
            if (trust) {
                trusted.push_back({i, certifier, seen[i].facts.created});
            } else {
                lint.left_out[i] = true;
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
                    lint.left_out[each.packet] = true;
                }
            }
            std::stable_sort(newest.begin(), newest.end(),
                             [](const Trusted& a, const Trusted& b) { return a.created > b.created; });
            const uint64_t room = rules.max_certifications > kept ? rules.max_certifications - kept : 0;
            for (size_t n = static_cast<size_t>(std::min<uint64_t>(room, newest.size())); n < newest.size(); ++n) {
                lint.left_out[newest[n].packet] = true;
            }
            kept += std::min<uint64_t>(room, newest.size());
        } else {
            kept += trusted.size();
        }
        // A trust packet after what is left out goes with it.
        uint64_t kept_octets = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            if (i != 0 && packets[i].tag == TAG_TRUST && lint.left_out[i - 1]) lint.left_out[i] = true;
            if (!lint.left_out[i]) kept_octets += packets[i].body.size;
        }
        VerifyFinding finding{VerifyFindingKind::FLOODED, {}};
        finding.certifications = others;
        finding.octets = octets;
        // What no repair removes: the key's own parts over the limit.
        finding.kept = kept > rules.max_certifications || kept_octets > rules.max_keyblock_octets;
        lint.findings.push_back({0, finding});
    }

    // The key's states: its newest self-signature's expiry, a revocation
    // standing before the first subkey; from good signatures where they
    // were verified, else from what the hashed areas claim.
    const bool states_verified = verified != nullptr;
    const auto self_made = [&](size_t i) { return states_verified ? own(i) : named(i) == Named::PRIMARY; };
    // The designated revokers the key's own signatures name.
    TrustedKeys revokers;
    for (size_t i = 1; i < packets.size(); ++i) {
        if (!seen[i].read || !self_made(i)) continue;
        SignatureAreas areas{};
        if (find_signature_areas(packets[i].body, &areas) != AreaResult::FOUND) continue;
        SubpacketWalk walk{areas.hashed, areas.after};
        Subpacket subpacket{};
        while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
            constexpr size_t REVOKER_SIZE = 2 + 20;  // class, algorithm, fingerprint
            if ((subpacket.type_octet & SUBPACKET_TYPE_MASK) != REVOCATION_KEY || subpacket.data.size != REVOKER_SIZE) {
                continue;
            }
            Fingerprint revoker;
            revoker.size = 20;
            memcpy(revoker.octets, subpacket.data.data + 2, 20);
            revokers.add(revoker);
        }
    }
    revokers.seal();
    const auto by_revoker = [&](size_t i) {
        if (states_verified) return good(i) && revokers.holds({verdicts->signers[i].octets, verdicts->signers[i].size});
        return seen[i].facts.hashed_issuer.is_fingerprint && revokers.holds(seen[i].facts.hashed_issuer.octets);
    };
    bool revoked = false;
    bool self_dated = false;
    uint32_t self_created = 0;
    uint32_t expiry = 0;
    for (size_t i = 1; i < packets.size(); ++i) {
        if (!seen[i].read || !seen[i].before_subkeys) continue;
        const SignatureFacts& facts = seen[i].facts;
        if (facts.type == KEY_REVOCATION) {
            // A designated revoker's revokes too.
            revoked = revoked || self_made(i) || by_revoker(i);
            continue;
        }
        const bool self_signature =
            (is_certification(facts.type) && seen[i].part != 0 && is_user_tag(packets[seen[i].part].tag)) ||
            (facts.type == DIRECT_KEY && seen[i].part == 0);
        if (!self_signature || !self_made(i)) continue;
        if (!self_dated || facts.created >= self_created) {
            self_dated = true;
            self_created = facts.created;
            expiry = facts.expires ? facts.key_expiry : 0;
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

    // Weak digests, each told at its signature.
    for (size_t i = 1; i < packets.size(); ++i) {
        if (!seen[i].read) continue;
        const SignatureFacts& facts = seen[i].facts;
        if (!is_weak_digest(facts, rules)) continue;
        if (verified != nullptr && !good(i)) continue;  // a bad signature is the verification's finding
        VerifyFinding finding{VerifyFindingKind::WEAK_DIGEST, packets[i].body};
        finding.signature_class = facts.type;
        finding.digest = facts.hash;
        if (facts.hash == HASH_SHA1) finding.when = rules.sha1_cutoff;
        if (facts.issuer.octets.size >= KEY_ID_SIZE) {
            const uint8_t* named_key_id =
                facts.issuer.is_fingerprint ? key_id_of_fingerprint(facts.issuer.octets) : facts.issuer.octets.data;
            memcpy(finding.key_id, named_key_id, KEY_ID_SIZE);
        }
        // A third party's certification goes, wherever it stands; what binds
        // the key, and any revocation, stays: only its owner can make it anew.
        finding.kept = !(third_party(i) && is_certification(facts.type));
        // Kept only because no hashed area nor verification names its maker,
        // while the unhashed area names another key.
        finding.unconfirmed = finding.kept && named(i) == Named::NOBODY && !own(i) &&
                              maker_named(facts.issuer, primary, key_id) == Named::OTHER;
        if (!finding.kept) lint.left_out[i] = true;
        lint.findings.push_back({i, finding});
    }
    std::stable_sort(lint.findings.begin(), lint.findings.end(),
                     [](const LintFinding& a, const LintFinding& b) { return a.packet < b.packet; });
    return lint;
}
