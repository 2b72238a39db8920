// Lint: what a signature's head says, which digests are weak, what the
// survey finds of each key, and what the scan then finds and leaves out.
#include <gtest/gtest.h>

#include "builders.hpp"
#include "check/key_fingerprint.hpp"
#include "check/lint.hpp"
#include "owned_packets.hpp"
#include "scan_run.hpp"

namespace {

constexpr uint32_t CUTOFF = 1547856000;  // 2019-01-19

Bytes be32(uint32_t n) {
    return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

// A version-4 key packet whose body sets it apart from the others.
Bytes key_body(uint8_t seed) { return concat({{4}, be32(1500000000), {1, 0, 8, seed, 0, 1, 1}}); }

Fingerprint fingerprint_of(uint8_t seed) {
    const Bytes body = key_body(seed);
    return key_fingerprint({body.data(), body.size()}, false);
}

// A signature of `type` over `hash`, made at `created`, whose hashed area
// names the key of `seed`; with `expiry`, a key expiration time too.
Bytes signature(uint8_t type, uint8_t hash, uint32_t created, uint8_t seed, uint32_t expiry = 0) {
    const Fingerprint issuer = fingerprint_of(seed);
    Bytes hashed = concat({make_subpacket(2, be32(created)),
                           make_subpacket(33, concat({{4}, Bytes(issuer.octets, issuer.octets + 20)}))});
    if (expiry != 0) hashed = concat({hashed, make_subpacket(9, be32(expiry))});
    Bytes body = make_signature(hashed, {});
    body[1] = type;
    body[3] = hash;
    return make_packet(2, body);
}

TEST(Lint, ReadsSignatureFacts) {
    const Bytes v4 = signature(0x10, 2, 1600000000, 7, 86400);
    const std::vector<OwnedPacket> packets = packets_of(v4);
    SignatureFacts facts;
    ASSERT_TRUE(read_signature_facts({packets[0].body.data(), packets[0].body.size()}, &facts));
    EXPECT_EQ(facts.type, 0x10);
    EXPECT_EQ(facts.hash, 2);
    EXPECT_TRUE(facts.dated);
    EXPECT_EQ(facts.created, 1600000000u);
    EXPECT_TRUE(facts.expires);
    EXPECT_EQ(facts.key_expiry, 86400u);
    EXPECT_TRUE(facts.issuer.is_fingerprint);

    // Version 3: class, time and key ID where the layout puts them.
    const Bytes v3 = from_hex("03 05 13 5c 43 00 00 01 02 03 04 05 06 07 08 01 01 ab cd 00 08 ff");
    ASSERT_TRUE(read_signature_facts({v3.data(), v3.size()}, &facts));
    EXPECT_EQ(facts.type, 0x13);
    EXPECT_EQ(facts.hash, 1);
    EXPECT_EQ(facts.created, 0x5c430000u);
    EXPECT_EQ(facts.issuer.octets.size, 8u);
    EXPECT_FALSE(facts.issuer.is_fingerprint);

    const Bytes cut = from_hex("03 05 13 5c 43");
    EXPECT_FALSE(read_signature_facts({cut.data(), cut.size()}, &facts));
}

TEST(Lint, WeakDigests) {
    const LintRules rules;
    const struct {
        uint8_t hash;
        bool dated;
        uint32_t created;
        bool weak;
    } cases[] = {
        {1, true, 1000000000, true},   // MD5, at any date
        {1, false, 0, true},
        {2, true, CUTOFF, false},      // SHA-1 on the cut-off's first second
        {2, true, CUTOFF + 1, true},   // and after it
        {2, false, 0, false},          // undated: nothing says it is late
        {8, true, CUTOFF + 1, false},  // SHA-256
        {3, true, CUTOFF + 1, false},  // RIPEMD-160 is not judged
    };
    for (const auto& c : cases) {
        SignatureFacts facts;
        facts.hash = c.hash;
        facts.dated = c.dated;
        facts.created = c.created;
        EXPECT_EQ(is_weak_digest(facts, rules), c.weak) << int{c.hash} << " " << c.created;
    }
    LintRules later;
    later.sha1_cutoff = CUTOFF + 100;
    SignatureFacts facts;
    facts.hash = 2;
    facts.dated = true;
    facts.created = CUTOFF + 1;
    EXPECT_FALSE(is_weak_digest(facts, later));
}

// Alice (seed 1), certified by five third parties (seeds 10-14) of whom
// only seed 10 is in the keyring, then seed 10's key.
struct Flood {
    Bytes keyring;
    size_t certifications = 0;
};

Flood flooded_alice() {
    Bytes keyring = concat({make_packet(6, key_body(1)), make_packet(13, from_text("Alice")),
                            signature(0x13, 8, 1600000000, 1)});
    for (uint8_t signer = 10; signer < 15; ++signer) keyring = concat({keyring, signature(0x10, 8, 1600000000, signer)});
    keyring = concat({keyring, make_packet(6, key_body(10)), make_packet(13, from_text("Ten")),
                      signature(0x13, 8, 1600000000, 10)});
    return {keyring, 5};
}

TEST(Lint, FloodedKeyKeepsWhatTheInputVouchesFor) {
    const Flood flood = flooded_alice();
    for (const uint64_t limit : {4ull, 5ull}) {
        SCOPED_TRACE(limit);
        LintRules rules;
        rules.max_certifications = limit;
        const ScanRun checked = run_file(flood.keyring, Mode::CHECK, Policy::CLASSIC, nullptr, std::nullopt, nullptr,
                                         0, 0, &rules);
        const bool flooded = limit < flood.certifications;
        EXPECT_EQ(checked.totals.flagged, flooded ? 1 : 0);
        EXPECT_EQ(checked.report.find("**** WARNING: Flooded key (5 third-party certifications, ") != std::string::npos,
                  flooded);
        const ScanRun repaired = run_file(flood.keyring, Mode::STRIP, Policy::CLASSIC, nullptr, std::nullopt, nullptr,
                                          0, 0, &rules);
        const std::vector<OwnedPacket> kept = packets_of(repaired.output);
        // The key, its user ID and self-signature, seed 10's certification,
        // and seed 10's key, user ID and self-signature; or all of it.
        EXPECT_EQ(kept.size(), flooded ? 7u : packets_of(flood.keyring).size());
        if (flooded) {
            EXPECT_EQ(kept[3].body, packets_of(signature(0x10, 8, 1600000000, 10))[0].body);
        }
        // The copy is no longer flooded, and a second repair changes nothing.
        EXPECT_EQ(run_file(repaired.output, Mode::CHECK, Policy::CLASSIC, nullptr, std::nullopt, nullptr, 0, 0, &rules)
                      .totals.flagged,
                  0);
        EXPECT_EQ(run_file(repaired.output, Mode::STRIP, Policy::CLASSIC, nullptr, std::nullopt, nullptr, 0, 0, &rules)
                      .output,
                  repaired.output);
    }
}

TEST(Lint, OversizedKeyblockIsFlooded) {
    LintRules rules;
    rules.max_keyblock_octets = 100;
    const Bytes keyring = concat({make_packet(6, key_body(1)), make_packet(13, from_text(std::string(120, 'a'))),
                                  signature(0x13, 8, 1600000000, 1)});
    const ScanRun checked =
        run_file(keyring, Mode::CHECK, Policy::CLASSIC, nullptr, std::nullopt, nullptr, 0, 0, &rules);
    EXPECT_EQ(checked.totals.flagged, 1);
    EXPECT_NE(checked.report.find("Flooded key (0 third-party certifications, "), std::string::npos);
}

// A weak third-party certification is left out; a weak self-signature, a
// weak binding and a weak revocation are kept and found again in the copy.
TEST(Lint, WeakDigestsLeftOutOrKept) {
    const Bytes weak_third_party = signature(0x10, 2, CUTOFF + 10, 20);
    const Bytes md5_third_party = signature(0x12, 1, 1000000000, 21);
    const Bytes old_sha1_third_party = signature(0x10, 2, CUTOFF - 10, 22);
    const Bytes weak_self = signature(0x13, 2, CUTOFF + 10, 1);
    const Bytes weak_revocation = signature(0x30, 1, 1000000000, 23);
    const Bytes weak_binding = signature(0x18, 2, CUTOFF + 10, 1);
    const Bytes keyring = concat({make_packet(6, key_body(1)), make_packet(13, from_text("Alice")), weak_self,
                                  weak_third_party, md5_third_party, old_sha1_third_party, weak_revocation,
                                  make_packet(14, key_body(2)), weak_binding});
    const LintRules rules;
    const ScanRun checked =
        run_file(keyring, Mode::CHECK, Policy::CLASSIC, nullptr, std::nullopt, nullptr, 0, 0, &rules);
    EXPECT_EQ(checked.totals.flagged, 5);
    const ScanRun repaired =
        run_file(keyring, Mode::DROP, Policy::CLASSIC, nullptr, std::nullopt, nullptr, 0, 0, &rules);
    const Bytes expected = concat({make_packet(6, key_body(1)), make_packet(13, from_text("Alice")), weak_self,
                                   old_sha1_third_party, weak_revocation, make_packet(14, key_body(2)),
                                   weak_binding});
    EXPECT_EQ(repaired.output, expected);
    EXPECT_EQ(run_file(expected, Mode::CHECK, Policy::CLASSIC, nullptr, std::nullopt, nullptr, 0, 0, &rules)
                  .totals.flagged,
              3)
        << "what only the key's owner can mend stays, and is found again";
    // Without lint, nothing of it is a finding.
    EXPECT_EQ(run_file(keyring, Mode::CHECK).totals.flagged, 0);
}

TEST(Lint, ExpiredAndRevokedAreStatesNotFindings) {
    LintRules rules;
    rules.now = 1700000000;
    const Bytes expired = concat({make_packet(6, key_body(1)), make_packet(13, from_text("Eve")),
                                  signature(0x13, 8, 1500000000, 1, 1000)});
    // A later self-signature without an expiration time makes the key
    // last again.
    const Bytes renewed = concat({expired, signature(0x13, 8, 1600000000, 1)});
    const Bytes revoked = concat({make_packet(6, key_body(2)), signature(0x20, 8, 1600000000, 2),
                                  make_packet(13, from_text("Rob")), signature(0x13, 8, 1500000000, 2)});
    const struct {
        const Bytes& keyring;
        int32_t expired;
        int32_t revoked;
    } cases[] = {{expired, 1, 0}, {renewed, 0, 0}, {revoked, 0, 1}};
    for (const auto& c : cases) {
        const ScanRun run =
            run_file(c.keyring, Mode::CHECK, Policy::CLASSIC, nullptr, std::nullopt, nullptr, 0, 0, &rules);
        EXPECT_EQ(run.totals.flagged, 0);
        EXPECT_EQ(run.totals.expired, c.expired);
        EXPECT_EQ(run.totals.revoked, c.revoked);
        EXPECT_TRUE(run.totals.linted);
    }
}

}  // namespace

namespace {

// A self-signature of the old style names its issuer only in its unhashed
// area, which anyone may change: one that names another key there is still
// never left out, nor counted as a third party's, on a flooded key.
TEST(Lint, UnhashedIssuerNeverMakesAThirdParty) {
    const Fingerprint other = fingerprint_of(30);
    Bytes self = make_signature(make_subpacket(2, be32(1600000000)),
                                make_subpacket(33, concat({{4}, Bytes(other.octets, other.octets + 20)})));
    self[3] = 2;  // SHA-1, after the cut-off: weak, but the key's own
    const Bytes keyring = concat({make_packet(6, key_body(1)), make_packet(13, from_text("Old")), make_packet(2, self),
                                  signature(0x10, 8, 1600000000, 11), signature(0x10, 8, 1600000000, 12)});
    LintRules rules;
    rules.max_certifications = 1;
    const ScanRun checked = run_file(keyring, Mode::CHECK, Policy::CLASSIC, nullptr, std::nullopt, nullptr, 0, 0, &rules);
    EXPECT_NE(checked.report.find("Flooded key (2 third-party certifications"), std::string::npos) << checked.report;
    const ScanRun repaired =
        run_file(keyring, Mode::DROP, Policy::CLASSIC, nullptr, std::nullopt, nullptr, 0, 0, &rules);
    EXPECT_EQ(repaired.output,
              concat({make_packet(6, key_body(1)), make_packet(13, from_text("Old")), make_packet(2, self)}));
}

}  // namespace
