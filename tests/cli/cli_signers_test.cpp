// End to end: --verify judges each signature with the key that made it.
// Designated revokers, back-signatures among other embedded signatures,
// unhashed issuers that name another key, keys whose key ID anyone can
// choose, and certifications that stand outside a user ID; each case its
// exact report, findings and the copy each repair writes.
#include "packet/key_fingerprint.hpp"
#include "owned_packets.hpp"
#include "sandbox.hpp"
#include "signature_edit.hpp"

namespace {

Bytes verify_fixture(const std::string& name) { return read_file(DATA / "verify" / name); }

std::string key_id_of_packet(const OwnedPacket& key) {
    const Fingerprint fingerprint = key_fingerprint({key.body.data(), key.body.size()}, false);
    const std::string hex = to_hex(fingerprint.octets, fingerprint.size);
    return fingerprint.size == 20 ? hex.substr(24) : hex.substr(0, 16);
}

std::string signatures(int good, int bad, int no_key, int unsupported) {
    return "Signatures verified : " + std::to_string(good) + " good, " + std::to_string(bad) + " bad, " +
           std::to_string(no_key) + " without their key, " + std::to_string(unsupported) + " unsupported\n";
}

std::string clean_report(const std::string& user_ids, const std::string& counts) {
    return CHECKING + user_ids + NO_CORRUPTIONS + counts;
}

std::string corrupt_report(const std::string& body, int keys, int findings, const std::string& counts) {
    const std::string totals = not_corrected(keys, findings);
    return CHECKING + body + totals.substr(0, totals.size() - 1) + counts + "\n";
}

bool same_packets(const std::vector<OwnedPacket>& a, const std::vector<OwnedPacket>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].tag != b[i].tag || a[i].body != b[i].body) return false;
    }
    return true;
}

// Both repairs of `input` write `expected`, with the findings the check
// counts, and the copy re-checks clean with `counts`.
void expect_repairs(const Bytes& input, const std::vector<OwnedPacket>& expected, int findings,
                    const std::string& counts) {
    for (const char* repair : {"--drop", "--strip"}) {
        SCOPED_TRACE(repair);
        Sandbox box;
        write_file(box / "in.gpg", input);
        const Result repaired = box.run({"--verify", repair, "in.gpg", "out.gpg"});
        EXPECT_EQ(repaired.status, findings);
        EXPECT_TRUE(same_packets(packets_of(read_file(box / "out.gpg")), expected));
        const Result rechecked = box.run({"--verify", "out.gpg"});
        EXPECT_EQ(rechecked.status, 0) << rechecked.out;
        EXPECT_NE(rechecked.out.find(counts), std::string::npos) << rechecked.out;
        const Result again = box.run({"--verify", repair, "out.gpg", "again.gpg"});
        EXPECT_EQ(read_file(box / "again.gpg"), read_file(box / "out.gpg")) << "a second repair changes nothing";
    }
}

Result check(const Bytes& input, std::vector<std::string> options = {}) {
    Sandbox box;
    write_file(box / "in.gpg", input);
    options.insert(options.begin(), "--verify");
    options.push_back("in.gpg");
    return box.run(options);
}

const std::string DANA = "Primary UserID : Dana <dana@example.org>\n";
const std::string REX = "Primary UserID : Rex <rex@example.org>\n";

// Dana names Rex her designated revoker, and Rex revoked her key (gpg 2.4,
// --desig-revoke): the revocation is good with Rex at hand and without its
// key alone, never bad, and both repairs keep it (gpg then imports the copy
// as revoked). Rex's certification of Dana and his revocation of it are his.
TEST(CliSigners, DesignatedRevokerRevokes) {
    const Bytes both = verify_fixture("designated-revoker.gpg");
    const Bytes alone = verify_fixture("designated-revoker-alone.gpg");
    const Result with_rex = check(both);
    EXPECT_EQ(with_rex.status, 0);
    EXPECT_EQ(with_rex.out, clean_report(REX + DANA, signatures(7, 0, 0, 0)));
    EXPECT_EQ(with_rex.err, "");
    const Result without_rex = check(alone);
    EXPECT_EQ(without_rex.status, 0);
    EXPECT_EQ(without_rex.out, clean_report(DANA, signatures(3, 0, 3, 0)));
    expect_repairs(both, packets_of(both), 0, signatures(7, 0, 0, 0));
    expect_repairs(alone, packets_of(alone), 0, signatures(3, 0, 3, 0));
}

// Alice's packets (alice-bob.gpg): 9 the signing subkey, 10 its binding,
// whose unhashed area holds the subkey's back-signature; 11 the encryption
// subkey, 12 its binding. An embedded signature added to an unhashed area
// that is not the binding's good back-signature is a finding; both repairs
// take it out and keep the binding and its subkey.
TEST(CliSigners, EmbeddedSignaturesThatBindNothing) {
    const Bytes clean = verify_fixture("alice-bob.gpg");
    const std::vector<OwnedPacket> packets = packets_of(clean);
    const Bytes back = [&] {
        const Bytes area = unhashed_area(packets[10].body);
        SubpacketWalk walk{{area.data(), area.size()}, {}};
        Subpacket subpacket{};
        while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
            if (subpacket.type_octet == 32) return Bytes(subpacket.data.data, subpacket.data.data + subpacket.data.size);
        }
        return Bytes();
    }();
    ASSERT_FALSE(back.empty());
    Bytes class_zero = back;
    class_zero[1] = 0x00;
    Bytes random(120);
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 37 + 11);
    random[0] = 4;
    struct Case {
        const char* name;
        size_t binding;
        Bytes embedded;
        bool first;
    };
    const Case cases[] = {
        {"another subkey's back-signature on the encryption subkey", 12, back, false},
        {"random octets on the encryption subkey", 12, random, false},
        {"a class-0x00 copy before the signing subkey's own", 10, class_zero, true},
        {"a second copy of the signing subkey's own", 10, back, false},
    };
    const std::string finding = "**** ATTACK: Unhashed embedded signature that binds nothing detected! ****\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OwnedPacket> edited = packets;
        edited[c.binding].body = with_unhashed(edited[c.binding].body, long_subpacket(32, c.embedded), c.first);
        const Bytes input = keyring_of(edited);
        const Result checked = check(input);
        EXPECT_EQ(checked.status, 1);
        EXPECT_EQ(checked.out, corrupt_report("Primary UserID : Alice Work <alice@work.example>\n"
                                              "        UserID : Alice <alice@example.org>\n"
                                              "        UserID : Alice Old <alice@old.example>\n" +
                                                  finding + "Primary UserID : Bob <bob@example.org>\n",
                                              2, 1, signatures(10, 0, 0, 0)));
        expect_repairs(input, packets, 1, signatures(10, 0, 0, 0));
    }
}

// old-style.gpg: 0 Olga's key; 1 "Olga", 2 its self-certification, 3
// Carl's certification; 4 "Olga Work", 5 its self-certification, 6 Carl's
// certification, 7 his revocation of it; 8 Carl's key, 9 his user ID, 10
// its self-certification. Every signature names its issuer by key ID in
// its unhashed area only, as before gpg 2.1.16. An unhashed issuer added or
// changed is a hint: each signature stays good with the key that made it,
// the misleading issuer is a finding, and both repairs take it out and keep
// every user ID.
TEST(CliSigners, UnhashedIssuersAreOnlyHints) {
    const Bytes clean = verify_fixture("old-style.gpg");
    const std::vector<OwnedPacket> packets = packets_of(clean);
    ASSERT_EQ(packets.size(), 11u);
    const Fingerprint carl = key_fingerprint({packets[8].body.data(), packets[8].body.size()}, false);
    const Bytes names_carl = make_subpacket(33, concat({{4}, Bytes(carl.octets, carl.octets + 20)}));
    const Bytes names_nobody = make_subpacket(33, concat({{4}, Bytes(20, 0xAB)}));
    const Bytes another_key_id = make_subpacket(16, from_hex("0123456789ABCDEF"));
    const std::string user_ids = "Primary UserID : Olga <olga@example.org>\n";
    const std::string work = "        UserID : Olga Work <olga@work.example>\n";
    const std::string carl_user_id = "Primary UserID : Carl <carl@example.org>\n";
    struct Case {
        const char* name;
        std::vector<size_t> signatures;  // the packets edited
        Bytes area;                      // their new unhashed area; empty: the issuer, then `added`
        Bytes added;
        int type;
    };
    // Each repair gives back the input as it was: where the misleading
    // issuer was the only one, it writes the signer's key ID in its place.
    const Case cases[] = {
        {"a fingerprint of another key added", {2, 5}, {}, names_carl, 33},
        {"a fingerprint of no key added", {2, 5}, {}, names_nobody, 33},
        {"the key ID changed", {2, 5}, another_key_id, {}, 16},
        {"Carl's certification given Olga's fingerprint", {3}, {}, [&] {
             const Fingerprint olga = key_fingerprint({packets[0].body.data(), packets[0].body.size()}, false);
             return make_subpacket(33, concat({{4}, Bytes(olga.octets, olga.octets + 20)}));
         }(), 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OwnedPacket> edited = packets;
        for (const size_t i : c.signatures) {
            edited[i].body = c.area.empty() ? with_unhashed(edited[i].body, c.added)
                                            : with_unhashed_area(edited[i].body, c.area);
        }
        const Bytes input = keyring_of(edited);
        const std::string finding =
            "**** ATTACK: Misleading unhashed issuer (" + std::to_string(c.type) + ") detected! ****\n";
        const size_t findings = c.signatures.size();
        const Result checked = check(input);
        EXPECT_EQ(checked.status, static_cast<int>(findings));
        std::string body = user_ids;
        for (const size_t i : c.signatures) {
            if (i < 4) body += finding;
        }
        body += work;
        for (const size_t i : c.signatures) {
            if (i > 4) body += finding;
        }
        EXPECT_EQ(checked.out, corrupt_report(body + carl_user_id, 2, static_cast<int>(findings), signatures(6, 0, 0, 0)));
        expect_repairs(input, packets, static_cast<int>(findings), signatures(6, 0, 0, 0));
        // JSON names the key that made the signature.
        const std::vector<nlohmann::json> records = json_lines(check(input, {"--json"}).out);
        ASSERT_EQ(records.size(), findings + 1);
        EXPECT_EQ(records[0]["verdict"], "misleading-issuer");
        EXPECT_EQ(records[0]["subpacket"]["type"], c.type);
        const OwnedPacket& signer = packets[c.signatures[0] == 3 ? 8 : 0];
        const Fingerprint fingerprint = key_fingerprint({signer.body.data(), signer.body.size()}, false);
        EXPECT_EQ(records[0]["signer"], to_hex(fingerprint.octets, fingerprint.size));
    }
}

// An old-style self-certification with its one issuer taken out: good, and
// a finding, since gpg cannot tell who made it; each report names its
// maker, and both repairs write the maker's key ID back, giving back the
// key as its owner's software made it.
TEST(CliSigners, MissingIssuerIsToldAndWrittenBack) {
    const Bytes clean = verify_fixture("old-style.gpg");
    std::vector<OwnedPacket> packets = packets_of(clean);
    packets[2].body = with_unhashed_area(packets[2].body, {});
    const Bytes input = keyring_of(packets);
    const std::string olga = key_id_of_packet(packets[0]);
    const Result checked = check(input);
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.out, corrupt_report("Primary UserID : Olga <olga@example.org>\n"
                                          "**** WARNING: Signature without an issuer (0x13 by " + olga +
                                              ") detected! ****\n"
                                              "        UserID : Olga Work <olga@work.example>\n"
                                              "Primary UserID : Carl <carl@example.org>\n",
                                          2, 1, signatures(6, 0, 0, 0)));
    expect_repairs(input, packets_of(clean), 1, signatures(6, 0, 0, 0));
    const Fingerprint fingerprint = key_fingerprint({packets[0].body.data(), packets[0].body.size()}, false);
    const std::string olga_fingerprint = to_hex(fingerprint.octets, fingerprint.size);
    const std::vector<nlohmann::json> records = json_lines(check(input, {"--json"}).out);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["verdict"], "issuer-missing");
    EXPECT_EQ(records[0]["signer"], olga_fingerprint);
    EXPECT_EQ(records[0]["signature"]["issuer"], nullptr);
    const Result brief = check(input, {"--brief"});
    EXPECT_EQ(brief.out.substr(0, brief.out.find('\n')),
              "in.gpg: key " + olga_fingerprint + ", user ID \"Olga <olga@example.org>\", positive certification "
              "naming no issuer of 2025-01-01: issuer missing: gpg cannot tell who made it (" + olga_fingerprint + ")");
}

// A real key of debian-keyring whose four user IDs' self-signatures name
// their issuer by an unhashed key ID only, each given an unhashed issuer
// fingerprint naming another key: four findings, and each repair gives
// back the key as it was, all four user IDs with it.
TEST(CliSigners, RealKeyKeepsItsUserIds) {
    const Bytes clean = verify_fixture("debian-slice.gpg");
    const Bytes attacked = verify_fixture("debian-slice-attacked.gpg");
    const Result checked = check(attacked);
    EXPECT_EQ(checked.status, 4);
    size_t findings = 0;
    for (size_t at = 0; (at = checked.out.find("Misleading unhashed issuer (33)", at)) != std::string::npos; ++at) ++findings;
    EXPECT_EQ(findings, 4u);
    EXPECT_NE(checked.out.find(signatures(5, 0, 0, 0)), std::string::npos) << checked.out;
    expect_repairs(attacked, packets_of(clean), 4, signatures(5, 0, 0, 0));
}

// chosen-key-id.gpg: old-style.gpg with four forgeries "by Carl" after
// Olga's first user ID's signatures (4 to 7: a certification and a
// revocation naming his key ID, a certification naming his fingerprint, a
// version-3 certification naming his key ID), made with Mallet, a
// version-3 key with e = 1 whose key ID is Carl's. None is good: a
// version-3 key makes no version-4 signature, and e = 1 none at all. With
// Carl at hand each is bad and left out; without him, a version-4 forgery
// has no key, and the version-3 one fails under Mallet.
TEST(CliSigners, NoKeyAnyoneCanMakeVouches) {
    const Bytes both = verify_fixture("chosen-key-id.gpg");
    const Bytes alone = verify_fixture("chosen-key-id-alone.gpg");
    const std::vector<OwnedPacket> packets = packets_of(both);
    ASSERT_EQ(packets.size(), 16u);
    const std::string carl = key_id_of_packet(packets[12]);
    const std::string head = "Primary UserID : Olga <olga@example.org>\n";
    const std::string rest = "        UserID : Olga Work <olga@work.example>\n";
    const std::string MALLET = "Primary UserID : ";  // a key of no user ID
    const auto bad = [&](const char* type) {
        return std::string("**** ATTACK: Bad signature (0x") + type + " by " + carl + ") detected! ****\n";
    };
    const Result checked = check(both);
    EXPECT_EQ(checked.status, 4);
    EXPECT_EQ(checked.out, corrupt_report(head + bad("10") + bad("30") + bad("10") + bad("10") + rest +
                                              "Primary UserID : Carl <carl@example.org>\n" + MALLET,
                                          3, 4, signatures(6, 4, 0, 0)));
    std::vector<OwnedPacket> kept;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i < 4 || i > 7) kept.push_back(packets[i]);
    }
    expect_repairs(both, kept, 4, signatures(6, 0, 0, 0));

    const Result without_carl = check(alone);
    EXPECT_EQ(without_carl.status, 1);
    EXPECT_EQ(without_carl.out, corrupt_report(head + bad("10") + rest + MALLET, 2, 1, signatures(2, 1, 6, 0)));
}

// alice-bob.gpg's packets as in EmbeddedSignaturesThatBindNothing; 5 is
// Bob's certification of "Alice", 15 Bob's self-certification. A
// certification that stands after a subkey or before any user ID is judged
// over each of the key's user IDs: good where one fits, else counted
// unsupported with a note; never bad, and every repair keeps it.
TEST(CliSigners, CertificationsOutsideAUserId) {
    const Bytes clean = verify_fixture("alice-bob.gpg");
    const std::vector<OwnedPacket> packets = packets_of(clean);
    const std::string alice_fingerprint = [&] {
        const Fingerprint f = key_fingerprint({packets[0].body.data(), packets[0].body.size()}, false);
        return to_hex(f.octets, f.size);
    }();
    const std::string bob = key_id_of_packet(packets[13]);
    const std::string alice = key_id_of_packet(packets[0]);
    const auto moved = [&](size_t from, size_t to, bool keep_original) {
        std::vector<OwnedPacket> edited = packets;
        edited.insert(edited.begin() + static_cast<long>(to), packets[from]);
        if (!keep_original) edited.erase(edited.begin() + static_cast<long>(from < to ? from : from + 1));
        return edited;
    };
    const std::string note_after = "Note: key " + alice_fingerprint +
                                   " in in.gpg has a certification (0x13 by " + bob +
                                   ") after a subkey that fits none of its user IDs: it is kept, unjudged\n";
    struct Case {
        const char* name;
        std::vector<OwnedPacket> input;
        std::string counts;
        std::string err;
    };
    std::vector<OwnedPacket> twice = moved(15, 13, true);
    twice.insert(twice.begin() + 13, packets[15]);
    const Case cases[] = {
        {"Bob's certification after the encryption subkey", moved(5, 13, false), signatures(10, 0, 0, 0), ""},
        {"a copy of Alice's own before any user ID", moved(4, 1, true), signatures(11, 0, 0, 0), ""},
        {"Bob's self-certification after Alice's subkey", moved(15, 13, true), signatures(10, 0, 0, 1), note_after},
        {"the same twice: one note", twice, signatures(10, 0, 0, 2), note_after},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = keyring_of(c.input);
        const Result checked = check(input);
        EXPECT_EQ(checked.status, 0) << checked.out;
        EXPECT_NE(checked.out.find(c.counts), std::string::npos) << checked.out;
        EXPECT_EQ(checked.err, c.err);
        for (const char* repair : {"--drop", "--strip"}) {
            Sandbox box;
            write_file(box / "in.gpg", input);
            const Result repaired = box.run({"--verify", repair, "in.gpg", "out.gpg"});
            EXPECT_EQ(repaired.status, 0);
            EXPECT_EQ(read_file(box / "out.gpg"), keyring_of(c.input)) << repair << ": every repair keeps it";
        }
    }
    // Without its key, a certification after a subkey fits no user ID it
    // can be judged over: unsupported, with the note.
    const std::vector<OwnedPacket> alice_alone(packets.begin(), packets.begin() + 13);
    std::vector<OwnedPacket> misplaced = alice_alone;
    misplaced.push_back(packets[5]);
    misplaced.erase(misplaced.begin() + 5);
    const Result alone = check(keyring_of(misplaced));
    EXPECT_EQ(alone.status, 0);
    EXPECT_NE(alone.out.find(signatures(7, 0, 0, 1)), std::string::npos) << alone.out;
    EXPECT_EQ(alone.err, "Note: key " + alice_fingerprint + " in in.gpg has a certification (0x10 by " + bob +
                             ") after a subkey that fits none of its user IDs: it is kept, unjudged\n");
    (void)alice;
}

// A signature whose subpacket areas do not fit its body is, under
// --verify, a finding of its own, and the run goes on to the next packet:
// the bad self-certifications after it are found and counted too.
TEST(CliSigners, MalformedSignatureDoesNotEndTheRun) {
    std::vector<OwnedPacket> packets = packets_of(verify_fixture("alice-bob.gpg"));
    packets[4].body.back() ^= 0x01;   // a bad self-certification after it
    packets[8].body.back() ^= 0x01;   // and another
    Bytes broken = packets[2].body;   // areas that do not fit
    broken[4] = 0xFF;
    broken[5] = 0xFF;
    packets[2].body = broken;
    const Result got = check(keyring_of(packets), {"--json"});
    const std::vector<nlohmann::json> records = json_lines(got.out);
    ASSERT_FALSE(records.empty());
    const nlohmann::json& summary = records.back();
    EXPECT_EQ(summary["result"], "corrupt");
    std::vector<std::string> verdicts;
    int bad = 0;
    for (const nlohmann::json& record : records) {
        if (record["type"] != "finding") continue;
        verdicts.push_back(record["verdict"]);
        bad += record["verdict"] == "bad-signature";
    }
    // "Alice Work", bound only by the signature that does not read; then
    // "Alice", whose one self-certification is bad; then "Alice Old"'s bad one.
    EXPECT_EQ(verdicts, (std::vector<std::string>{"unbound", "malformed", "bad-signature", "unbound", "bad-signature",
                                                  "bad-signature"}));
    EXPECT_EQ(got.status, 6);
    EXPECT_EQ(summary["findings"], 6);
    EXPECT_EQ(summary["signatures"]["bad"], bad) << summary.dump();
}

// A version-6 key's certification of another's user ID (OpenPGP.js):
// found by the fingerprint its hashed area names, good, and bad once its
// value is changed.
TEST(CliSigners, VersionSixCertification) {
    const Bytes keyring = verify_fixture("v6-certification.gpg");
    const std::vector<OwnedPacket> packets = packets_of(keyring);
    const Result clean = check(keyring);
    EXPECT_EQ(clean.status, 0) << clean.out;
    EXPECT_NE(clean.out.find(signatures(7, 0, 0, 0)), std::string::npos) << clean.out;
    size_t certification = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].tag == TAG_SIGNATURE && packets[i].body[1] == 0x10) certification = i;
    }
    ASSERT_NE(certification, 0u);
    size_t ben = certification;
    while (packets[ben].tag != TAG_PUBLIC_KEY) ++ben;
    std::vector<OwnedPacket> tampered = packets;
    tampered[certification].body.back() ^= 0x01;
    const Result bad = check(keyring_of(tampered));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("**** ATTACK: Bad signature (0x10 by " + key_id_of_packet(packets[ben]) + ") detected! ****\n"),
              std::string::npos)
        << bad.out;
}

}  // namespace
