/*
 * Checks the signatures and keys of an OpenPGP packet stream in two passes. LintSurvey takes the
 * packets first and gathers, per primary key, its size, third-party certifications, revocation and
 * expiry, plus the key ID of each primary with a fingerprint. Its seal() must run before Lint uses
 * it, because facts() and holds() search sorted vectors. Lint::judge then takes the packets again
 * in order, adds findings and returns true for a signature to leave out. Both passes read
 * signatures through read_signature_facts and track whether they stand under a user ID, so packet
 * order matters.
 */
#include "check/lint.hpp"

#include <algorithm>
#include <cstring>

#include "check/signature_walk.hpp"
#include "packet/packet_header.hpp"

namespace {

constexpr uint8_t CREATION_TIME = 2;
constexpr uint8_t KEY_EXPIRATION_TIME = 9;
constexpr uint8_t KEY_REVOCATION = 0x20;
constexpr uint8_t CERTIFICATION_REVOCATION = 0x30;
constexpr uint8_t DIRECT_KEY = 0x1F;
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

// Covers the four certification classes but not their revocation, 0x30; callers that want it as
// well test for it separately.
bool is_certification(uint8_t type) { return type >= 0x10 && type <= 0x13; }

uint64_t key_id_number(const uint8_t* key_id) {
    uint64_t n = 0;
    for (size_t i = 0; i < KEY_ID_SIZE; ++i) n = n << 8 | key_id[i];
    return n;
}

// The key ID an issuer names: a key ID as it is, a fingerprint's own.
bool issuer_key_id(const SignatureIssuer& issuer, uint64_t* key_id) {
    if (issuer.is_fingerprint) {
        // Other lengths yield no key ID, so holds() answers false for them.
        if (issuer.octets.size != 20 && issuer.octets.size != 32) return false;
        *key_id = key_id_number(key_id_of_fingerprint(issuer.octets));
        return true;
    }
    if (issuer.octets.size != KEY_ID_SIZE) return false;
    *key_id = key_id_number(issuer.octets.data);
    return true;
}

// Whether a signature is the key's own, as far as lint may tell: only a
// hashed issuer naming another key makes it a third party's. One that only
// its unhashed area names may be the key's own with that area changed, and
// is never left out for it.
bool names_primary(const SignatureIssuer& issuer, const Fingerprint& primary, const uint8_t* primary_key_id) {
    if (issuer.octets.size == 0) return true;  // it names nobody else
    if (issuer.is_fingerprint) {
        // The sizes are compared first so that memcmp stays inside both buffers. As an empty
        // issuer has already returned, a primary without a fingerprint matches no fingerprint
        // issuer.
        return issuer.octets.size == primary.size && memcmp(issuer.octets.data, primary.octets, primary.size) == 0;
    }
    return issuer.octets.size == KEY_ID_SIZE && memcmp(issuer.octets.data, primary_key_id, KEY_ID_SIZE) == 0;
}

void primary_key_id(const Fingerprint& fingerprint, uint8_t* key_id) {
    // An empty fingerprint has no key ID to take, so the buffer is filled to keep it from being
    // read uninitialised.
    if (fingerprint.size == 0) {
        memset(key_id, 0, KEY_ID_SIZE);
        return;
    }
    memcpy(key_id, key_id_of_fingerprint({fingerprint.octets, fingerprint.size}), KEY_ID_SIZE);
}

// Orders by length, then by octets, so memcmp only sees equal lengths. seal() sorts with this
// order and facts() searches with it; the two must stay the same.
bool fingerprint_less(const Fingerprint& a, const Fingerprint& b) {
    if (a.size != b.size) return a.size < b.size;
    return memcmp(a.octets, b.octets, a.size) < 0;
}

bool same_fingerprint(const Fingerprint& a, const Fingerprint& b) {
    return a.size == b.size && memcmp(a.octets, b.octets, a.size) == 0;
}

}  // namespace

// Expects freshly constructed facts: it sets only what it finds, and its tests of `dated` and
// `hashed_issuer` rely on their starting values. A false return means the body could not be read
// this far.
bool read_signature_facts(ByteView body, SignatureFacts* facts) {
    if (body.size < 1) return false;
    if (body.data[0] == 2 || body.data[0] == 3) {
        // As far as its key ID; a body cut before its hash algorithm names none.
        if (body.size < V3_KEY_ID + KEY_ID_SIZE) return false;
        facts->type = body.data[V3_CLASS];
        // A body of 15 or 16 octets passes the length check but ends before the hash algorithm,
        // hence the 0.
        facts->hash = body.size > V3_HASH ? body.data[V3_HASH] : 0;
        facts->dated = true;
        facts->created = big_endian_32(body.data + V3_TIME);
        facts->issuer = {{body.data + V3_KEY_ID, KEY_ID_SIZE}, false};
        // Version 3 has no subpacket areas, so its single key ID serves as both issuers.
        facts->hashed_issuer = facts->issuer;
        return true;
    }
    SignatureAreas areas{};
    if (find_signature_areas(body, &areas) != AreaResult::FOUND || body.size <= V4_HASH) return false;
    facts->type = areas.type;
    facts->hash = body.data[V4_HASH];
    facts->issuer = signature_issuer(areas);
    // The dates and hashed_issuer come from the hashed area alone, while facts->issuer was drawn
    // from the areas as a whole. Whatever ends the walk, the facts read until then stand.
    SubpacketWalk walk{areas.hashed, areas.after};
    Subpacket subpacket{};
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        // The mask drops the critical bit, so a critical creation time is still seen as type 2.
        const uint8_t type = subpacket.type_octet & SUBPACKET_TYPE_MASK;
        const ByteView fingerprint = issuer_fingerprint(subpacket);
        // A fingerprint beats a key ID in whichever order they come: it replaces a key ID already
        // stored, and a key ID is stored only while nothing else is. The first fingerprint stays.
        if (fingerprint.size != 0 && !facts->hashed_issuer.is_fingerprint) {
            facts->hashed_issuer = {fingerprint, true};
        } else if (is_issuer_key_id(subpacket) && subpacket.data.size == KEY_ID_SIZE &&
                   facts->hashed_issuer.octets.size == 0) {
            facts->hashed_issuer = {subpacket.data, false};
        }
        // The first creation time counts, whereas a later key expiration time overwrites an
        // earlier one.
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

// MD5 is weak at any date. SHA-1 is weak only with a creation time strictly past the cutoff; an
// undated SHA-1 signature is not reported.
bool is_weak_digest(const SignatureFacts& facts, const LintRules& rules) {
    if (facts.hash == HASH_MD5) return true;
    return facts.hash == HASH_SHA1 && facts.dated && facts.created > rules.sha1_cutoff;
}

// The keyblock in hand in the survey.
struct LintSurvey::Keyblock {
    bool open = false;
    LintSurvey::KeyFacts facts;
    uint8_t key_id[KEY_ID_SIZE] = {};
    // The primary key's creation time, from which `expiry` counts in seconds.
    uint32_t created = 0;
    // Set by a user ID or attribute and cleared by a subkey or a new primary key.
    bool on_user_id = false;
    // The newest self-signature that gives the key an expiration time, or
    // says it has none.
    bool self_dated = false;
    uint32_t self_created = 0;
    uint32_t expiry = 0;  // 0: none
};

LintSurvey::LintSurvey(const LintRules& rules) : rules_(rules), keyblock_(new Keyblock) {}

LintSurvey::~LintSurvey() = default;

// Closes the open keyblock and keeps its facts only if there is something to report. Clearing
// `open` first makes a second call harmless, as when seal() follows item_end().
void LintSurvey::end_keyblock() {
    Keyblock& block = *keyblock_;
    if (!block.open) return;
    block.open = false;
    KeyFacts& facts = block.facts;
    facts.flooded = facts.certifications > rules_.max_certifications || facts.octets > rules_.max_keyblock_octets;
    if (block.expiry != 0) {
        // Added in 64 bits because two 32-bit values may pass 4294967295: 4000000000 + 1000000000
        // gives 5000000000 instead of wrapping. With a nonzero expiry the sum is never 0, which
        // leaves 0 free to mean not expired.
        const int64_t end = int64_t{block.created} + block.expiry;
        if (end <= rules_.now) facts.expired_at = end;
    }
    if (facts.flooded || facts.revoked || facts.expired_at != 0) keys_.push_back(facts);
}

void LintSurvey::packet(const Packet& packet) {
    Keyblock& block = *keyblock_;
    const uint8_t tag = packet.header.tag;
    if (tag == TAG_PUBLIC_KEY || tag == TAG_SECRET_KEY) {
        // The previous keyblock has to be closed before the assignment below wipes its facts.
        end_keyblock();
        block = Keyblock{};
        block.open = true;
        block.facts.key = key_fingerprint(packet.body, tag == TAG_SECRET_KEY);
        primary_key_id(block.facts.key, block.key_id);
        // Entered for reported and unreported keys alike, since holds() asks which primaries are
        // in the input. Subkeys are not entered.
        if (block.facts.key.size != 0) key_ids_.push_back(key_id_number(block.key_id));
        // The creation time follows the version octet, so five octets are needed; a shorter body
        // leaves it 0.
        if (packet.body.size >= 5) block.created = big_endian_32(packet.body.data + 1);
    }
    if (!block.open) return;
    // Counts packet bodies of whatever tag, the primary key's included, but not packet headers.
    block.facts.octets += packet.body.size;
    switch (tag) {
        case TAG_USER_ID:
        case TAG_USER_ATTRIBUTE:
            block.on_user_id = true;
            return;
        case TAG_PUBLIC_SUBKEY:
        case TAG_SECRET_SUBKEY:
            block.on_user_id = false;
            return;
        case TAG_SIGNATURE:
            break;
        default:
            return;
    }
    SignatureFacts signature;
    if (!read_signature_facts(packet.body, &signature)) return;
    const bool own = names_primary(signature.hashed_issuer, block.facts.key, block.key_id);
    // Revocations of certifications count towards the flood limit too.
    if (block.on_user_id && !own && (is_certification(signature.type) || signature.type == CERTIFICATION_REVOCATION)) {
        ++block.facts.certifications;
    }
    if (!block.on_user_id && signature.type == KEY_REVOCATION && own) block.facts.revoked = true;
    // A certification speaks for the key only under a user ID or attribute; a direct-key signature
    // does so wherever it stands.
    const bool self_signature = own && (is_certification(signature.type) || signature.type == DIRECT_KEY) &&
                                (block.on_user_id || signature.type == DIRECT_KEY);
    // The newest self-signature decides, and on equal times the later packet. If one made at 100
    // sets 3600 and one at 200 sets nothing, expiry ends as 0, and one from 150 arriving
    // afterwards changes nothing.
    if (self_signature && (!block.self_dated || signature.created >= block.self_created)) {
        block.self_dated = true;
        block.self_created = signature.created;
        block.expiry = signature.expires ? signature.key_expiry : 0;
    }
}

// Closes the keyblock as a new primary key would, so packets that open the next item before any
// key are not added to this one.
void LintSurvey::item_end() {
    end_keyblock();
    *keyblock_ = Keyblock{};
}

// Call after the last packet and before facts() or holds(). The sort must precede std::unique,
// which removes only neighbouring duplicates.
void LintSurvey::seal() {
    end_keyblock();
    std::sort(key_ids_.begin(), key_ids_.end());
    key_ids_.erase(std::unique(key_ids_.begin(), key_ids_.end()), key_ids_.end());
    std::sort(keys_.begin(), keys_.end(),
              [](const KeyFacts& a, const KeyFacts& b) { return fingerprint_less(a.key, b.key); });
}

// Null means nothing to report, not that the key is absent from the input. The pointer leads into
// keys_, so it lasts only while that vector is unchanged.
const LintSurvey::KeyFacts* LintSurvey::facts(const Fingerprint& key) const {
    const auto found = std::lower_bound(keys_.begin(), keys_.end(), key, [](const KeyFacts& a, const Fingerprint& b) {
        return fingerprint_less(a.key, b);
    });
    return found != keys_.end() && same_fingerprint(found->key, key) ? &*found : nullptr;
}

// Compares key IDs only: an issuer given as a fingerprint is first reduced to its key ID. An
// issuer that names nobody is not held.
bool LintSurvey::holds(const SignatureIssuer& issuer) const {
    uint64_t key_id = 0;
    return issuer_key_id(issuer, &key_id) && std::binary_search(key_ids_.begin(), key_ids_.end(), key_id);
}

// Without this reset, signatures at the start of an item would be judged against the last key of
// the item before.
void Lint::item_begin() {
    primary_ = Fingerprint();
    flooded_ = false;
    on_user_id_ = false;
}

// Returns true when the packet is to be left out; findings are added either way. Key, user ID and
// subkey packets update the state for the signatures after them and are themselves kept.
bool Lint::judge(const Packet& packet, bool verified, bool good, std::vector<VerifyFinding>* findings) {
    const uint8_t tag = packet.header.tag;
    switch (tag) {
        case TAG_PUBLIC_KEY:
        case TAG_SECRET_KEY: {
            primary_ = key_fingerprint(packet.body, tag == TAG_SECRET_KEY);
            primary_key_id(primary_, primary_key_id_);
            on_user_id_ = false;
            const LintSurvey::KeyFacts* facts = survey_.facts(primary_);
            // Assigned before the null return so that a key without facts clears the flag of the
            // key before it.
            flooded_ = facts != nullptr && facts->flooded;
            if (facts == nullptr) return false;
            if (facts->flooded) {
                VerifyFinding& finding = findings->emplace_back(VerifyFinding{VerifyFindingKind::FLOODED, {}});
                finding.certifications = facts->certifications;
                finding.octets = facts->octets;
            }
            if (facts->revoked) findings->push_back(VerifyFinding{VerifyFindingKind::KEY_REVOKED, {}});
            if (facts->expired_at != 0) {
                VerifyFinding& finding = findings->emplace_back(VerifyFinding{VerifyFindingKind::KEY_EXPIRED, {}});
                finding.when = facts->expired_at;
            }
            return false;
        }
        case TAG_USER_ID:
        case TAG_USER_ATTRIBUTE:
            on_user_id_ = true;
            return false;
        case TAG_PUBLIC_SUBKEY:
        case TAG_SECRET_SUBKEY:
            on_user_id_ = false;
            return false;
        case TAG_SIGNATURE:
            break;
        default:
            return false;
    }
    if (verified && !good) return false;  // a bad signature is the verification's finding
    SignatureFacts facts;
    if (!read_signature_facts(packet.body, &facts)) return false;
    // Without a primary fingerprint there is nothing to compare with, so no signature counts as a
    // third party's.
    const bool third_party = primary_.size != 0 && !names_primary(facts.hashed_issuer, primary_, primary_key_id_);
    const bool third_party_certification =
        third_party && on_user_id_ && (is_certification(facts.type) || facts.type == CERTIFICATION_REVOCATION);
    if (is_weak_digest(facts, survey_.rules())) {
        VerifyFinding& finding = findings->emplace_back(VerifyFinding{VerifyFindingKind::WEAK_DIGEST, packet.body});
        finding.signature_class = facts.type;
        finding.digest = facts.hash;
        if (facts.hash == HASH_SHA1) finding.when = survey_.rules().sha1_cutoff;
        // Takes the issuer from either area, so a signature whose hashed area names nobody can
        // still be reported with a key ID.
        if (facts.issuer.octets.size >= KEY_ID_SIZE) {
            const uint8_t* key_id = facts.issuer.is_fingerprint ? key_id_of_fingerprint(facts.issuer.octets)
                                                                : facts.issuer.octets.data;
            memcpy(finding.key_id, key_id, KEY_ID_SIZE);
        }
        // A third party's certification goes; what binds the key, and any
        // revocation, stays: only the key's owner can make it anew.
        finding.kept = !(third_party && on_user_id_ && is_certification(facts.type));
        // Marks a signature kept only because its hashed area names nobody, while the issuer found
        // elsewhere in it is another key. If the hashed area names an issuer, this stays false.
        finding.unconfirmed = finding.kept && facts.hashed_issuer.octets.size == 0 && primary_.size != 0 &&
                              !names_primary(facts.issuer, primary_, primary_key_id_);
        if (!finding.kept) return true;
    }
    // A flooded key keeps the certifications of the keys the input holds.
    return flooded_ && third_party_certification && !survey_.holds(facts.hashed_issuer);
}
