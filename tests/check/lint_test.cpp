// Lint: what a signature's head says, which digests are weak, what the
// survey finds of each key, and what the scan then finds and leaves out.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "builders.hpp"
#include "packet/key_fingerprint.hpp"
#include "check/lint.hpp"
#include "owned_packets.hpp"
#include "scan_run.hpp"
#include "signature_edit.hpp"
#include "test_files.hpp"

namespace {

const std::filesystem::path DATA = std::filesystem::path(KEYRING_CHECK_SOURCE_DIR) / "tests" / "data";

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

// flooded.gpg: Fran's key (0), user ID (1) and self-certification (2),
// 1,100 certifications by others (3 to 1102), then Signer 1 (1103-1105)
// and Signer 2 (1106-1108), two of her certifiers.
std::vector<OwnedPacket> flooded_fran() { return packets_of(read_file(DATA / "lint" / "flooded.gpg")); }

// The fingerprint a certification's hashed issuer names.
Fingerprint named_fingerprint(const OwnedPacket& signature) {
    SignatureFacts facts;
    EXPECT_TRUE(read_signature_facts({signature.body.data(), signature.body.size()}, &facts));
    Fingerprint fingerprint;
    fingerprint.size = static_cast<uint8_t>(facts.hashed_issuer.octets.size);
    memcpy(fingerprint.octets, facts.hashed_issuer.octets.data, facts.hashed_issuer.octets.size);
    return fingerprint;
}

ScanRun lint_run(const Bytes& keyring, Mode mode, const LintRules& rules, const TrustedKeys* trusted = nullptr,
                 unsigned jobs = 0) {
    return run_file(keyring, mode, Policy::CLASSIC, nullptr, std::nullopt, nullptr, jobs, 0, &rules, trusted);
}

// Every certification by others counts; the repair keeps the key's own
// signatures and the certifications of the keys the user trusts, by full
// fingerprint, the newest of each past the limit, and none of a key that
// merely stands in the same file; the copy is no longer flooded, and a
// second repair changes nothing. With and without --verify.
TEST(Lint, FloodedKeyKeepsOnlyWhatTheUserTrusts) {
    const std::vector<OwnedPacket> fran = flooded_fran();
    ASSERT_EQ(fran.size(), 1109u);
    const Bytes keyring = keyring_of(fran);
    const LintRules rules;
    TrustedKeys none;
    none.seal();
    TrustedKeys signers;
    for (const size_t key : {1103u, 1106u}) {
        signers.add(key_fingerprint({fran[key].body.data(), fran[key].body.size()}, false));
    }
    signers.seal();
    TrustedKeys everyone;
    for (size_t i = 3; i < 1103; ++i) everyone.add(named_fingerprint(fran[i]));
    everyone.seal();
    size_t by_signers = 0;
    for (size_t i = 3; i < 1103; ++i) {
        const Fingerprint certifier = named_fingerprint(fran[i]);
        by_signers += signers.holds({certifier.octets, certifier.size});
    }
    ASSERT_EQ(by_signers, 2u);
    const struct {
        const char* name;
        const TrustedKeys* trusted;
        size_t kept;  // certifications by others the copy keeps
    } cases[] = {{"no one trusted", &none, 0}, {"the two signers", &signers, 2}, {"every certifier", &everyone, 1000}};
    for (const unsigned jobs : {0u, 2u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (jobs != 0 ? ", verified" : ""));
            const ScanRun checked = lint_run(keyring, Mode::CHECK, rules, c.trusted, jobs);
            EXPECT_NE(checked.report.find("**** WARNING: Flooded key (1100 third-party certifications, "),
                      std::string::npos);
            const ScanRun repaired = lint_run(keyring, Mode::STRIP, rules, c.trusted, jobs);
            const std::vector<OwnedPacket> kept = packets_of(repaired.output);
            ASSERT_EQ(kept.size(), 3 + c.kept + 6);
            for (size_t i = 0; i < 3; ++i) EXPECT_EQ(kept[i].body, fran[i].body);
            for (size_t i = 3; i < 3 + c.kept; ++i) {
                const Fingerprint certifier = named_fingerprint(kept[i]);
                EXPECT_TRUE(c.trusted->holds({certifier.octets, certifier.size}));
            }
            const ScanRun rechecked = lint_run(repaired.output, Mode::CHECK, rules, c.trusted, jobs);
            EXPECT_EQ(rechecked.report.find("Flooded key"), std::string::npos);
            EXPECT_EQ(lint_run(repaired.output, Mode::STRIP, rules, c.trusted, jobs).output, repaired.output);
        }
    }
}

// What the hashed area or the verification does not attribute to the key
// itself counts, whatever else it says: certifications naming the key's
// key ID behind 12 other octets, forged self-certifications naming its
// fingerprint, certifications after a subkey or before the user ID; an
// old-style self-certification, whose maker only its unhashed area names,
// is verified with the primary and kept where it is good.
TEST(Lint, WhatCountsTowardAFlood) {
    const std::vector<OwnedPacket> fran = flooded_fran();
    const std::vector<OwnedPacket> olga = packets_of(read_file(DATA / "verify" / "old-style.gpg"));
    const Fingerprint fran_fingerprint = key_fingerprint({fran[0].body.data(), fran[0].body.size()}, false);
    // Fran's self-certification changed in its last octet: a forgery that
    // names her fingerprint.
    OwnedPacket forged = fran[2];
    forged.body.back() ^= 0x01;
    // A certification naming 12 other octets and Fran's key ID.
    Bytes posing(fran_fingerprint.octets, fran_fingerprint.octets + 20);
    for (size_t i = 0; i < 12; ++i) posing[i] ^= 0x5A;
    const OwnedPacket posing_certification{
        TAG_SIGNATURE, make_signature(concat({make_subpacket(2, be32(1700000000)), make_subpacket(33, concat({{4}, posing}))}), {})};
    LintRules rules;
    rules.max_certifications = 3;
    const auto keyblock = [&](std::initializer_list<OwnedPacket> before_user_id, std::initializer_list<OwnedPacket> after) {
        std::vector<OwnedPacket> packets{fran[0]};
        packets.insert(packets.end(), before_user_id);
        packets.insert(packets.end(), {fran[1], fran[2]});
        packets.insert(packets.end(), after);
        return packets;
    };
    const std::vector<OwnedPacket> subkey_and = {OwnedPacket{TAG_PUBLIC_SUBKEY, fran[1103].body}};
    const struct {
        const char* name;
        std::vector<OwnedPacket> packets;
    } floods[] = {
        {"forged self-certifications", keyblock({}, {forged, forged, forged, forged})},
        {"the key ID behind other octets",
         keyblock({}, {posing_certification, posing_certification, posing_certification, posing_certification})},
        {"before the user ID", keyblock({fran[3], fran[4], fran[5], fran[6]}, {})},
        {"after a subkey", keyblock({}, {OwnedPacket{TAG_PUBLIC_SUBKEY, fran[1103].body}, fran[3], fran[4], fran[5],
                                         fran[6]})},
    };
    for (const unsigned jobs : {0u, 1u}) {
        for (const auto& flood : floods) {
            SCOPED_TRACE(std::string(flood.name) + (jobs != 0 ? ", verified" : ""));
            const Bytes keyring = keyring_of(flood.packets);
            const ScanRun checked = lint_run(keyring, Mode::CHECK, rules, nullptr, jobs);
            EXPECT_NE(checked.report.find("Flooded key (4 third-party certifications"), std::string::npos)
                << checked.report;
            const std::vector<OwnedPacket> kept = packets_of(lint_run(keyring, Mode::STRIP, rules, nullptr, jobs).output);
            ASSERT_GE(kept.size(), 3u);
            EXPECT_EQ(kept[1].body, fran[1].body) << "the user ID stays bound";
            EXPECT_EQ(kept[2].body, fran[2].body);
            for (const OwnedPacket& packet : kept) {
                EXPECT_TRUE(packet.tag != TAG_SIGNATURE || packet.body == fran[2].body) << "only her own signature";
            }
        }
    }
    // Olga's old-style self-certification, which names her by an unhashed
    // key ID alone, on a key flooded by junk naming others: verified with
    // her key, kept; the junk goes.
    std::vector<OwnedPacket> old_style(olga.begin(), olga.begin() + 3);
    for (uint8_t seed = 40; seed < 45; ++seed) old_style.push_back(packets_of(signature(0x10, 8, 1600000000, seed))[0]);
    for (const unsigned jobs : {0u, 1u}) {
        const std::vector<OwnedPacket> kept =
            packets_of(lint_run(keyring_of(old_style), Mode::DROP, rules, nullptr, jobs).output);
        ASSERT_EQ(kept.size(), 3u);
        EXPECT_EQ(kept[2].body, olga[2].body);
    }
}

// A keyblock over the size limit is flooded; where the key's own parts alone
// pass it (a large user attribute of its own), no repair removes the finding
// and it says so.
TEST(Lint, OversizedKeyblockIsFlooded) {
    const std::vector<OwnedPacket> fran = flooded_fran();
    LintRules rules;
    rules.max_keyblock_octets = 2000;
    std::vector<OwnedPacket> large(fran.begin(), fran.begin() + 23);  // 20 certifications: over 2,000 octets
    const ScanRun checked = lint_run(keyring_of(large), Mode::CHECK, rules);
    EXPECT_NE(checked.report.find("Flooded key (20 third-party certifications, "), std::string::npos) << checked.report;
    const ScanRun repaired = lint_run(keyring_of(large), Mode::STRIP, rules);
    EXPECT_EQ(packets_of(repaired.output).size(), 3u);
    EXPECT_EQ(lint_run(repaired.output, Mode::CHECK, rules).totals.flagged, 0);
    // The key's own user ID over the limit: its flood finding stays after
    // the repair, which keeps everything.
    rules.max_keyblock_octets = 100;
    const std::vector<OwnedPacket> own(fran.begin(), fran.begin() + 3);
    const ScanRun own_checked = lint_run(keyring_of(own), Mode::CHECK, rules);
    EXPECT_EQ(own_checked.totals.flagged, 1);
    const ScanRun own_repaired = lint_run(keyring_of(own), Mode::STRIP, rules);
    EXPECT_EQ(own_repaired.output, keyring_of(own));
    EXPECT_EQ(lint_run(own_repaired.output, Mode::CHECK, rules).totals.flagged, 1);
}

// The owner's approvals keep the certifications they approve; an
// attestation whose unhashed area does not walk, which the drop repair
// leaves out, approves nothing, so that the copy is no fixed point of its
// own (the strip repair keeps it trimmed, and its approvals). Ann: 0 key, 1
// user ID, 2 its self-certification, 3 her attestation of the first three
// of the certifications 4-15 by keys the file lacks, 16 subkey, 17 binding.
TEST(Lint, ApprovalsLeaveWithTheirAttestation) {
    const std::vector<OwnedPacket> ann = packets_of(read_file(DATA / "lint" / "approved.gpg"), false);
    ASSERT_EQ(ann.size(), 18u);
    std::vector<OwnedPacket> broken = ann;
    broken[3].body = with_unhashed(broken[3].body, from_hex("0910010203 04"));  // claims 9 octets, has 5
    LintRules rules;
    rules.max_certifications = 0;
    const struct {
        const char* name;
        const std::vector<OwnedPacket>* keyblock;
        Mode mode;
        size_t kept;  // packets of the copy
    } cases[] = {{"approved, dropped", &ann, Mode::DROP, 9},
                 {"approved, stripped", &ann, Mode::STRIP, 9},
                 {"unwalkable attestation, dropped", &broken, Mode::DROP, 5},
                 {"unwalkable attestation, stripped", &broken, Mode::STRIP, 9}};
    for (const unsigned jobs : {0u, 2u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (jobs != 0 ? ", verified" : ""));
            const ScanRun repaired = lint_run(keyring_of(*c.keyblock), c.mode, rules, nullptr, jobs);
            EXPECT_EQ(packets_of(repaired.output).size(), c.kept);
            EXPECT_EQ(lint_run(repaired.output, c.mode, rules, nullptr, jobs).output, repaired.output);
        }
    }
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


