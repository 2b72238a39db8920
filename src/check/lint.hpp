// What verifies but should not be trusted: a key flooded with third-party
// certifications, and signatures over weak digests (MD5, and SHA-1 after a
// cut-off). A first pass surveys the input (the keys it holds, each key's
// third-party certifications and size, and whether it is expired or
// revoked); the scan then judges each packet with what the survey found.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "check/issuer.hpp"
#include "check/key_fingerprint.hpp"
#include "check/scan_events.hpp"

struct LintRules {
    uint64_t max_certifications = 1000;     // third-party certifications a key may carry
    uint64_t max_keyblock_octets = 5 << 20;  // what keyboxd stores in a row
    uint32_t sha1_cutoff = 1547856000;       // 2019-01-19, gpg's: SHA-1 signatures made after it are weak
    int64_t now = 0;                         // for expiry, in seconds since 1970
};

constexpr uint8_t HASH_MD5 = 1;
constexpr uint8_t HASH_SHA1 = 2;

// Lint's findings, each with its name in the JSON report, its line in the
// text report and the reason for it; the README and the man page read them.
struct LintRule {
    VerifyFindingKind kind;
    const char* name;
    const char* line;
    const char* reason;
};

constexpr LintRule LINT_RULES[] = {
    {VerifyFindingKind::FLOODED, "flooded",
     "**** WARNING: Flooded key (%llu third-party certifications, %llu octets) detected! ****\n",
     "a key with more third-party certifications than --max-certifications (1,000 by default), or a keyblock "
     "over 5 MiB (what keyboxd stores in a row), once per key at the key: certificate flooding (CVE-2019-13050) "
     "makes GnuPG unusable. The repair keeps the key's own signatures, every revocation of the key or a subkey, "
     "and the certifications by keys that the same input or store holds, and leaves out the other third-party "
     "certifications and their revocations"},
    {VerifyFindingKind::WEAK_DIGEST, "weak-digest", "**** WARNING: Weak digest (%s, 0x%02X by %s) detected! ****\n",
     "a signature over MD5 (at any date), or over SHA-1 made after 2019-01-19 (gpg's cut-off; --sha1-cutoff "
     "changes it): a chosen-prefix collision makes one certification verify over another key. A third party's "
     "certification is left out by the repair; a self-signature, a binding or a revocation is kept, since "
     "leaving it out unbinds what it binds and only the key's owner can make it anew (gpg --quick-set-expire, "
     "sq cert lint --fix)"},
};

constexpr const LintRule& lint_rule(VerifyFindingKind kind) {
    return kind == VerifyFindingKind::FLOODED ? LINT_RULES[0] : LINT_RULES[1];
}

// A weak digest's name, as the reports give it.
constexpr const char* digest_name(uint8_t hash) { return hash == HASH_MD5 ? "MD5" : "SHA-1"; }

// A signature's class, digest, time and issuer, as lint reads them;
// false where its body does not read.
struct SignatureFacts {
    uint8_t type = 0;
    uint8_t hash = 0;
    bool dated = false;
    uint32_t created = 0;
    bool expires = false;  // the hashed area gives the key an expiration time
    uint32_t key_expiry = 0;
    SignatureIssuer issuer;  // as the reports name it, either area
    // The issuer the signature itself vouches for: its hashed area's (a
    // fingerprint first), or a version-3 signature's key ID; empty where
    // only the unhashed area, which anyone may change, names one.
    SignatureIssuer hashed_issuer;
};
[[nodiscard]] bool read_signature_facts(ByteView body, SignatureFacts* facts);

// Whether a signature's digest is weak under `rules`: MD5 at any date,
// SHA-1 made after the cut-off.
bool is_weak_digest(const SignatureFacts& facts, const LintRules& rules);

// The first pass: every packet of the input, in order.
class LintSurvey {
public:
    explicit LintSurvey(const LintRules& rules);
    ~LintSurvey();
    LintSurvey(const LintSurvey&) = delete;
    LintSurvey& operator=(const LintSurvey&) = delete;

    void packet(const Packet& packet);
    // A store's item ends, and the keyblock in hand with it.
    void item_end();
    // After the last packet: the survey is then read only.
    void seal();

    // What the survey found of a key: kept only for a key that is
    // flooded, expired or revoked.
    struct KeyFacts {
        Fingerprint key;
        uint64_t certifications = 0;  // third-party certifications
        uint64_t octets = 0;          // its packets' bodies
        bool flooded = false;
        bool revoked = false;
        int64_t expired_at = 0;  // 0: not expired
    };
    const KeyFacts* facts(const Fingerprint& key) const;
    // Whether `issuer` names a primary key the input holds.
    bool holds(const SignatureIssuer& issuer) const;
    const LintRules& rules() const { return rules_; }

private:
    struct Keyblock;
    void end_keyblock();

    LintRules rules_;
    std::unique_ptr<Keyblock> keyblock_;
    std::vector<uint64_t> key_ids_;  // sorted once sealed
    std::vector<KeyFacts> keys_;     // sorted by fingerprint once sealed
};

// The second pass: judges each packet as the scan tells it.
class Lint {
public:
    explicit Lint(const LintSurvey& survey) : survey_(survey) {}

    // Adds this packet's findings and states to `findings`; true where a
    // repair leaves it out. `verified`: the signatures were verified, and
    // `good` is this one's verdict; only a good one is judged then.
    bool judge(const Packet& packet, bool verified, bool good, std::vector<VerifyFinding>* findings);
    // A store's next item begins: it owes nothing to the keys before it.
    void item_begin();

private:
    const LintSurvey& survey_;
    Fingerprint primary_;
    uint8_t primary_key_id_[8] = {};
    bool flooded_ = false;
    bool on_user_id_ = false;  // a user ID or attribute is in hand
};
