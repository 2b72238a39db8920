// The verification's findings, each with its name in the JSON report, its
// line in the text report, how the documents show that line, and the
// reason for it: the reports, the manual and the man page read this table.
#pragma once

#include "check/scan_events.hpp"

struct VerifyRule {
    VerifyFindingKind kind;
    const char* name;
    const char* line;   // a printf format
    const char* shown;  // the line as the documents show it
    const char* reason;
};

constexpr VerifyRule VERIFY_RULES[] = {
    {VerifyFindingKind::BAD_SIGNATURE, "bad-signature", "**** ATTACK: Bad signature (0x%02X by %s) detected! ****\n",
     "**** ATTACK: Bad signature (0xCC by KEYID) detected! ****",
     "a signature of class CC by the issuer KEYID that cannot be valid under the key its class and issuer name, "
     "where the report puts that signature's other findings; a bad embedded primary-key binding shows as class "
     "0x19 at the binding that carries it. Every repair leaves it out"},
    {VerifyFindingKind::UNBOUND_USER_ID, "unbound", "**** ATTACK: User ID not bound to its key detected! ****\n",
     "**** ATTACK: User ID not bound to its key detected! ****",
     "a user ID or user attribute that no good self-certification or certification revocation of its primary "
     "binds (none at all, or all bad): added by someone else. Every repair leaves it out with its signatures"},
    {VerifyFindingKind::UNBOUND_SUBKEY, "unbound", "**** ATTACK: Subkey %s not bound to its key detected! ****\n",
     "**** ATTACK: Subkey KEYID not bound to its key detected! ****",
     "a subkey no good binding or subkey revocation of its primary binds. Every repair leaves it out with its "
     "signatures"},
    {VerifyFindingKind::UNJUDGED_USER_ID, "unjudged",
     "**** WARNING: User ID bound only by signatures the tool cannot verify (%s) detected! ****\n",
     "**** WARNING: User ID bound only by signatures the tool cannot verify (WHY) detected! ****",
     "a user ID or user attribute whose every signature by its primary the tool could not judge: an algorithm, "
     "curve or key size it does not verify (named), a key that does not read, more candidates or tries than a "
     "signature is given, or the keyblock's work budget spent. It may be the owner's, so every repair keeps it; "
     "it is never taken for bound, and the run is not clean"},
    {VerifyFindingKind::UNJUDGED_SUBKEY, "unjudged",
     "**** WARNING: Subkey %s bound only by signatures the tool cannot verify (%s) detected! ****\n",
     "**** WARNING: Subkey KEYID bound only by signatures the tool cannot verify (WHY) detected! ****",
     "the same for a subkey: every repair keeps it"},
    {VerifyFindingKind::MISLEADING_ISSUER, "misleading-issuer",
     "**** ATTACK: Misleading unhashed issuer (%d) detected! ****\n",
     "**** ATTACK: Misleading unhashed issuer (T) detected! ****",
     "in a good signature's unhashed area, an issuer key ID (16) or fingerprint (33) naming another key than the "
     "one that made it: added to steer a verifier to the wrong key. Under --strict an unhashed key ID that the "
     "hashed fingerprints contradict is the issuer mismatch instead, one finding. Both repairs take it out and, "
     "where the hashed area names no issuer, write the signer's in its place"},
    {VerifyFindingKind::ISSUER_MISSING, "issuer-missing",
     "**** WARNING: Signature without an issuer (0x%02X by %s) detected! ****\n",
     "**** WARNING: Signature without an issuer (0xCC by KEYID) detected! ****",
     "a good signature of class CC, made by KEYID, that names no issuer in either area: gpg cannot tell who made "
     "it and does not apply it (a revocation stays unrevoked). Both repairs write the signer's issuer into its "
     "unhashed area: its key ID (16), or for a version-5 or -6 signature its fingerprint (33)"},
    {VerifyFindingKind::STRAY_EMBEDDED_SIGNATURE, "stray-embedded-signature",
     "**** ATTACK: Unhashed embedded signature that binds nothing detected! ****\n",
     "**** ATTACK: Unhashed embedded signature that binds nothing detected! ****",
     "in a subkey binding's unhashed area, an embedded signature (32) that is not its good back-signature: "
     "another class, another subkey's, a copy, random octets. Both repairs take it out"},
};

// The rule of a verification finding; null for lint's.
constexpr const VerifyRule* verify_rule(VerifyFindingKind kind) {
    for (const VerifyRule& rule : VERIFY_RULES) {
        if (rule.kind == kind) return &rule;
    }
    return nullptr;
}
