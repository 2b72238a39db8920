// What verifies but should not be trusted: a key flooded with third-party
// certifications, and signatures over weak digests (MD5, and SHA-1 after a
// cut-off); and the states of a key, expired or revoked. Lint judges a
// keyblock whole, with the verification's verdicts where the signatures
// were verified, and otherwise verifies with the primary only what its
// decisions turn on (the certifications of a keyblock over the limit).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "check/issuer.hpp"
#include "packet/key_fingerprint.hpp"
#include "check/keyblock_verify.hpp"
#include "check/scan_events.hpp"

struct LintRules {
    uint64_t max_certifications = 1000;     // certifications by others a key may carry
    uint64_t max_keyblock_octets = 5 << 20;  // what keyboxd stores in a row
    uint32_t sha1_cutoff = 1547856000;       // 2019-01-19, gpg's: SHA-1 signatures made after it are weak
    int64_t now = 0;                         // for expiry, in seconds since 1970
};

constexpr uint8_t HASH_MD5 = 1;
constexpr uint8_t HASH_SHA1 = 2;

// Lint's findings, each with its name in the JSON report, its line in the
// text report and the reason for it; the manual and the man page read them.
struct LintRule {
    VerifyFindingKind kind;
    const char* name;
    const char* line;
    const char* reason;
};

constexpr LintRule LINT_RULES[] = {
    {VerifyFindingKind::FLOODED, "flooded",
     "**** WARNING: Flooded key (%llu third-party certifications, %llu octets) detected! ****\n",
     "a key with more certifications not its own than --max-certifications (1,000 by default), or a keyblock over "
     "5 MiB (what keyboxd stores in a row), once per key at the key: certificate flooding (CVE-2019-13050) makes "
     "GnuPG unusable. Every certification and certification revocation of its keyblock counts, wherever it stands "
     "and whatever its unhashed area says, but those that verify good under the primary. The repair keeps the key's "
     "own signatures, every revocation of the key and its subkeys, the certifications its owner approved (an "
     "attestation, as sq key approvals makes it) and those by trusted certifiers (the keys of --keyring, and with "
     "--in-place the other keys of the store), named by full fingerprint or verified with that key, the newest of "
     "each past --max-certifications; it leaves out every other certification"},
    {VerifyFindingKind::WEAK_DIGEST, "weak-digest", "**** WARNING: Weak digest (%s, 0x%02X by %s) detected! ****\n",
     "a signature over MD5 (at any date), or over SHA-1 made after 2019-01-19 (gpg's cut-off; --sha1-cutoff "
     "changes it): a chosen-prefix collision makes one certification verify over another key. A third party's "
     "certification (its hashed area, or the verification, names another key) is left out by the repair wherever it "
     "stands; a self-signature, a binding or a revocation is kept, since leaving it out unbinds what it binds and "
     "only the key's owner can make it anew (gpg --quick-set-expire, sq cert lint --fix)"},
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
    // fingerprint first); empty where it names none there. A version-3
    // signature's key ID stands outside what it hashes: it is no such issuer.
    SignatureIssuer hashed_issuer;
    ByteView revoker{};  // its hashed area's first revocation key (class, algorithm, fingerprint)
};
[[nodiscard]] bool read_signature_facts(ByteView body, SignatureFacts* facts);

// Whether a signature's digest is weak under `rules`: MD5 at any date,
// SHA-1 made after the cut-off.
bool is_weak_digest(const SignatureFacts& facts, const LintRules& rules);

// The keys whose certifications a flooded key's repair keeps, by full
// fingerprint: never a key ID, which anyone can put in a hashed issuer.
class TrustedKeys {
public:
    void add(const Fingerprint& key);
    // Sorts what was added: call once, before any lookup.
    void seal();
    [[nodiscard]] bool holds(ByteView fingerprint) const;
    bool empty() const { return keys_.empty(); }

private:
    std::vector<Fingerprint> keys_;
};

// What lint judges a keyblock with.
struct LintContext {
    LintRules rules;
    const TrustedKeys* trusted = nullptr;  // none: a flooded key keeps no certification by others
};

// What lint marks a packet with.
enum LintMark : uint8_t {
    LINT_LEFT_OUT = 1 << 0,            // what a repair leaves out
    LINT_WEAK = 1 << 1,                // a signature over a weak digest: a finding, told with it
    LINT_WEAK_KEPT = 1 << 2,           // one a repair keeps
    LINT_WEAK_UNCONFIRMED = 1 << 3,    // kept only because no hashed area nor verification names its maker
    LINT_TRUSTED = 1 << 4,             // a trusted certifier's certification of a flooded key
    LINT_REVOCATION = 1 << 5,          // a key revocation another key may have made
};

// What lint found of a keyblock: a few octets per packet, and the key's
// own findings (a flood, a revocation, an expiry), told with the primary.
struct KeyblockLint {
    std::vector<uint8_t> marks;
    std::vector<VerifyFinding> key_findings;

    bool left_out(size_t packet) const { return packet < marks.size() && (marks[packet] & LINT_LEFT_OUT) != 0; }
    // Emptied for the next keyblock, keeping what a common one needs.
    void clear();
};

// Judges the keyblock `store` holds (a primary key first), reading it
// again where it must. With `verified`, the verification's verdicts decide
// who made each signature, and only a good signature is judged for its
// digest; without, the certifications of a keyblock over the limit are
// verified with the primary where lint decides by them, and the key's
// states are told as unverified. False where the store could not be read
// back.
// `drops`, where given, says which signatures the repair leaves out for
// their unhashed area: an attestation among them approves nothing.
[[nodiscard]] bool lint_keyblock(const PacketStore& store, const KeyblockJudgement* verified,
                                 const LintContext& context, KeyblockLint* lint, const RepairDrops* drops = nullptr);

// The weak digest's finding of the signature `body`, which lint marked
// `marks`.
[[nodiscard]] VerifyFinding weak_digest_finding(ByteView body, uint8_t marks, const LintRules& rules);
