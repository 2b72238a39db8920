// End to end: --verify. Bad signatures and what nothing binds, as text and
// JSON, in check and repair mode, over files, standard input and stores,
// with one verifying thread or several.
#include "packet/key_fingerprint.hpp"
#include "owned_packets.hpp"
#include "sandbox.hpp"
#include "signature_edit.hpp"

namespace {

using Json = nlohmann::json;

Bytes verify_fixture(const std::string& name) { return read_file(DATA / "verify" / name); }

// The fingerprint of the key packet at `index`, and its key ID, as the
// reports write them.
std::string fingerprint_at(const Bytes& keyring, size_t index) {
    const OwnedPacket key = packets_of(keyring).at(index);
    const Fingerprint fingerprint = key_fingerprint({key.body.data(), key.body.size()}, false);
    return to_hex(fingerprint.octets, fingerprint.size);
}

std::string key_id_at(const Bytes& keyring, size_t index) { return fingerprint_at(keyring, index).substr(24); }

std::string signatures(int good, int bad, int no_key, int unsupported) {
    return "Signatures verified : " + std::to_string(good) + " good, " + std::to_string(bad) + " bad, " +
           std::to_string(no_key) + " without their key, " + std::to_string(unsupported) + " unsupported\n";
}

// The totals of a corrupt check, with the signature counts.
std::string corrupt(int keys, int findings, const std::string& counts) {
    std::string text = not_corrected(keys, findings);
    return text.substr(0, text.size() - 1) + counts + "\n";
}

const std::string ALICE_USER_IDS[] = {
    "Primary UserID : Alice Work <alice@work.example>\n",
    "        UserID : Alice <alice@example.org>\n",
    "        UserID : Alice Old <alice@old.example>\n",
};
const std::string BOB_USER_ID = "Primary UserID : Bob <bob@example.org>\n";

std::string bad(const std::string& type, const std::string& key_id) {
    return "**** ATTACK: Bad signature (0x" + type + " by " + key_id + ") detected! ****\n";
}
const std::string UNBOUND_USER_ID = "**** ATTACK: User ID not bound to its key detected! ****\n";

// Alice's packets: 0 her key, 1 "Alice Work", 2 its self-certification,
// 3 "Alice", 4 its self-certification, 5 Bob's certification, 6 "Alice
// Old", 7 its revocation, 8 its self-certification, 9 the signing subkey,
// 10 its binding, 11 the encryption subkey, 12 its binding; then Bob's: 13
// his key, 14 his user ID, 15 its self-certification, 16 his subkey, 17 its
// binding.
TEST(CliVerify, EachTamperingAsText) {
    const Bytes clean = verify_fixture("alice-bob.gpg");
    const std::string alice = key_id_at(clean, 0);
    const std::string bob = key_id_at(clean, 13);
    const std::string signing_subkey = key_id_at(clean, 9);
    const std::string bob_subkey = key_id_at(clean, 16);
    const std::string& work = ALICE_USER_IDS[0];
    const std::string& main = ALICE_USER_IDS[1];
    const std::string& old = ALICE_USER_IDS[2];
    struct Case {
        const char* file;
        std::string report;  // between "Checking...." and the summary
        int findings;
        std::string counts;
    };
    const Case cases[] = {
        {"alice-bob.gpg", work + main + old + BOB_USER_ID, 0, signatures(10, 0, 0, 0)},
        {"alice.gpg", work + main + old, 0, signatures(7, 0, 1, 0)},
        {"third-party.gpg", work + main + bad("10", bob) + old + BOB_USER_ID, 1, signatures(9, 1, 0, 0)},
        {"revocation.gpg", work + main + old + bad("30", alice) + BOB_USER_ID, 1, signatures(9, 1, 0, 0)},
        {"signature-value.gpg", work + main + old + bad("13", alice) + BOB_USER_ID, 1, signatures(9, 1, 0, 0)},
        {"hashed-subpacket.gpg", work + UNBOUND_USER_ID + bad("13", alice) + main + old + BOB_USER_ID, 2,
         signatures(9, 1, 0, 0)},
        {"hash-prefix.gpg", work + main + UNBOUND_USER_ID + bad("13", alice) + old + BOB_USER_ID, 2,
         signatures(9, 1, 0, 0)},
        {"user-id-text.gpg",
         "Primary UserID : Alice Work <alice@evil.example>\n" + UNBOUND_USER_ID + bad("13", alice) + main + old +
             BOB_USER_ID,
         2, signatures(9, 1, 0, 0)},
        {"bare-user-id.gpg", work + main + old + "        UserID : Bob <bob@example.org>\n" + UNBOUND_USER_ID +
                                 BOB_USER_ID,
         1, signatures(10, 0, 0, 0)},
        {"foreign-user-id.gpg",
         work + main + old + "        UserID : Bob <bob@example.org>\n" + UNBOUND_USER_ID + bad("13", bob) +
             BOB_USER_ID,
         2, signatures(10, 1, 0, 0)},
        {"foreign-subkey.gpg",
         work + main + old + "**** ATTACK: Subkey " + bob_subkey + " not bound to its key detected! ****\n" +
             bad("18", bob) + BOB_USER_ID,
         2, signatures(10, 1, 0, 0)},
        {"back-signature.gpg", work + main + old + bad("19", signing_subkey) + BOB_USER_ID, 1,
         signatures(9, 1, 0, 0)},
    };
    for (const Case& c : cases) {
        const Bytes keyring = verify_fixture(c.file);
        const std::string summary = c.findings == 0 ? NO_CORRUPTIONS + c.counts : corrupt(2, c.findings, c.counts);
        const std::string out = CHECKING + c.report + summary;
        const int keys = std::string(c.file) == "alice.gpg" ? 1 : 2;
        const std::string want = c.findings == 0 ? out : CHECKING + c.report + corrupt(keys, c.findings, c.counts);
        expect_case({c.file, {{"in.gpg", keyring}}, {"--verify", "in.gpg"}, "", want, "", c.findings,
                     {{"in.gpg", keyring}}});
        // Without --verify, nothing of it is seen.
        std::string plain = c.report;
        for (const std::string& line : {UNBOUND_USER_ID, bad("10", bob), bad("30", alice), bad("13", alice),
                                        bad("13", bob), bad("18", bob), bad("19", signing_subkey),
                                        "**** ATTACK: Subkey " + bob_subkey + " not bound to its key detected! ****\n"}) {
            for (size_t at; (at = plain.find(line)) != std::string::npos;) plain.erase(at, line.size());
        }
        expect_case({c.file, {{"in.gpg", keyring}}, {"in.gpg"}, "", CHECKING + plain + NO_CORRUPTIONS, "", 0,
                     {{"in.gpg", keyring}}});
    }
}

// The packets of `keyring` but those at `left_out`.
std::vector<OwnedPacket> without(const Bytes& keyring, std::initializer_list<size_t> left_out) {
    std::vector<OwnedPacket> packets = packets_of(keyring);
    for (auto it = std::rbegin(left_out); it != std::rend(left_out); ++it) {
        packets.erase(packets.begin() + static_cast<long>(*it));
    }
    return packets;
}

bool same_packets(const std::vector<OwnedPacket>& a, const std::vector<OwnedPacket>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const OwnedPacket& x, const OwnedPacket& y) {
               return x.tag == y.tag && x.body == y.body;
           });
}

// Each repair leaves out the bad signature, the component nothing binds
// with what is about it, a subkey whose bindings all carry a bad primary-key
// binding; the strip repair and the drop repair alike; and the copy checks
// clean.
TEST(CliVerify, RepairsLeaveOutWhatDoesNotVerify) {
    const Bytes clean = verify_fixture("alice-bob.gpg");
    struct Case {
        const char* file;
        std::vector<OwnedPacket> expected;
    };
    const Case cases[] = {
        {"third-party.gpg", without(clean, {5})},
        {"revocation.gpg", without(clean, {7})},
        {"signature-value.gpg", without(clean, {8})},
        {"hashed-subpacket.gpg", without(clean, {1, 2})},
        {"hash-prefix.gpg", without(clean, {3, 4, 5})},
        {"bare-user-id.gpg", packets_of(clean)},
        {"foreign-user-id.gpg", packets_of(clean)},
        {"foreign-subkey.gpg", packets_of(clean)},
        {"back-signature.gpg", without(clean, {9, 10})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        for (const char* repair : {"--drop", "--strip"}) {
            Sandbox box;
            write_file(box / "in.gpg", verify_fixture(c.file));
            const Result repaired = box.run({"--verify", repair, "in.gpg", "out.gpg"});
            EXPECT_GT(repaired.status, 0);
            EXPECT_EQ(repaired.err, "");
            EXPECT_TRUE(same_packets(packets_of(read_file(box / "out.gpg")), c.expected)) << repair;
            const Result rechecked = box.run({"--verify", "out.gpg"});
            EXPECT_EQ(rechecked.status, 0) << rechecked.out;
        }
    }
}

// A key whose only self-signature is bad keeps its key packet, bare, and a
// note says so; the repair of the repair changes nothing.
TEST(CliVerify, KeyLeftBareIsNoted) {
    Bytes bob = fixture("bob-public.gpg");
    const std::vector<OwnedPacket> packets = packets_of(bob);
    ASSERT_EQ(packets.size(), 3u);
    bob[bob.size() - 1] ^= 0x01;  // the end of the self-certification's value
    const std::string fingerprint = fingerprint_at(bob, 0);
    Sandbox box;
    write_file(box / "in.gpg", bob);
    const Result got = box.run({"--verify", "in.gpg", "out.gpg"});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err, "Note: key " + fingerprint + " in in.gpg is left with no good self-signature\n");
    EXPECT_TRUE(same_packets(packets_of(read_file(box / "out.gpg")), {packets[0]}));
    const Result again = box.run({"--verify", "-y", "out.gpg", "again.gpg"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(read_file(box / "again.gpg"), read_file(box / "out.gpg"));
}


// JSON: a bad signature at its offset with the signature it is, an unbound
// component at its own offset as the target, the action in repair mode, and
// the counts in the summary.
TEST(CliVerify, JsonRecords) {
    const Bytes keyring = verify_fixture("user-id-text.gpg");
    Sandbox box;
    write_file(box / "in.gpg", keyring);
    const Result checked = box.run({"--verify", "--json", "in.gpg"});
    const Result repaired = box.run({"--verify", "--json", "in.gpg", "out.gpg"});
    EXPECT_EQ(checked.status, 2);
    EXPECT_EQ(repaired.status, 2);
    // The offsets of the user ID and its self-certification.
    MemorySource source(keyring.data(), keyring.size());
    PacketReader reader(source);
    Packet packet{};
    std::vector<uint64_t> offsets;
    while (reader.next(&packet) == ReadResult::PACKET) offsets.push_back(packet.offset);
    const std::string alice = fingerprint_at(keyring, 0);
    for (const Result* run : {&checked, &repaired}) {
        const std::vector<Json> lines = json_lines(run->out);
        ASSERT_EQ(lines.size(), 3u) << run->out;
        const Json& unbound = lines[0];
        EXPECT_EQ(unbound["verdict"], "unbound");
        EXPECT_EQ(unbound["offset"], offsets[1]);
        EXPECT_EQ(unbound["key"], alice);
        EXPECT_EQ(unbound["target"]["kind"], "user_id");
        EXPECT_EQ(unbound["target"]["text"], "Alice Work <alice@evil.example>");
        EXPECT_TRUE(unbound["signature"].is_null());
        EXPECT_TRUE(unbound["subpacket"].is_null());
        const Json& bad_signature = lines[1];
        EXPECT_EQ(bad_signature["verdict"], "bad-signature");
        EXPECT_EQ(bad_signature["offset"], offsets[2]);
        EXPECT_EQ(bad_signature["target"]["text"], "Alice Work <alice@evil.example>");
        EXPECT_EQ(bad_signature["signature"], Json({{"version", 4}, {"type", 0x13}, {"issuer", alice}}));
        EXPECT_TRUE(bad_signature["subpacket"].is_null());
        EXPECT_EQ(lines[2]["signatures"], Json({{"good", 9}, {"bad", 1}, {"no_key", 0}, {"unsupported", 0}}));
        EXPECT_EQ(lines[2]["findings"], 2);
    }
    EXPECT_FALSE(json_lines(checked.out)[0].contains("action"));
    EXPECT_EQ(json_lines(repaired.out)[0]["action"], "dropped");
    EXPECT_EQ(json_lines(repaired.out)[1]["action"], "dropped");
    // Without --verify, the summary has no counts.
    EXPECT_FALSE(json_lines(box.run({"--json", "in.gpg"}).out)[0].contains("signatures"));
}

// Standard input is spooled for the first pass; one thread or many, a
// keyring of many keyblocks gives the same report and copy.
TEST(CliVerify, StandardInputAndJobsChangeNothing) {
    Bytes all;
    for (const char* name : {"alice-bob.gpg", "third-party.gpg", "foreign-subkey.gpg", "back-signature.gpg",
                             "algorithms.gpg", "hash-prefix.gpg", "hashes.gpg", "alice.gpg"}) {
        const Bytes one = verify_fixture(name);
        all.insert(all.end(), one.begin(), one.end());
    }
    Sandbox box;
    write_file(box / "in.gpg", all);
    const Result one = box.run({"--verify", "--jobs", "1", "in.gpg", "out.gpg"});
    const Bytes copy = read_file(box / "out.gpg");
    // Six findings: the Brainpool key's user ID is bound (libcrypto).
    EXPECT_EQ(one.status, 6);
    for (const char* jobs : {"2", "3", "16"}) {
        const Result many = box.run({"--verify", "--jobs", jobs, "-y", "in.gpg", "out.gpg"});
        EXPECT_EQ(many.out, one.out) << jobs;
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(read_file(box / "out.gpg"), copy);
    }
    const Result checked = box.run({"--verify", "in.gpg"});
    const Result piped = box.run({"--verify", "-"}, std::string(all.begin(), all.end()));
    EXPECT_EQ(piped.out, checked.out);
    EXPECT_EQ(piped.status, checked.status);
    EXPECT_NE(checked.out.find(signatures(70, 4, 0, 0)), std::string::npos) << checked.out;
}

// ECDSA over Brainpool's curves and secp256k1, through libcrypto: gpg 2.4's
// keys of each (ecdsa-curves.gpg: packets 0, 8, 16 and 24 are Bea's,
// Ben's, Bo's and Kai's keys, 30 Kai's subkey) verify good, each tampering
// is found, and the repair leaves it out and checks clean; where libcrypto
// cannot be loaded (an empty file in its place), their signatures are
// unsupported and each part they bind unjudged, with the curve's name.
TEST(CliVerify, LibcryptoCurves) {
    const Bytes clean = verify_fixture("ecdsa-curves.gpg");
    const std::string ben = key_id_at(clean, 8);
    const std::string kai = key_id_at(clean, 24);
    const std::string kai_subkey = key_id_at(clean, 30);
    // A key's user ID lines, with `findings` after its first.
    const auto user_ids = [](const std::string& name, const std::string& findings = "") {
        std::string email = name;
        email[0] = static_cast<char>(email[0] - 'A' + 'a');
        return "Primary UserID : " + name + " SHA-512 <" + email + "@curves.example>\n" + findings +
               "        UserID : " + name + " <" + email + "@curves.example>\n";
    };
    const std::string bea = user_ids("Bea");
    const std::string bo = user_ids("Bo");
    const struct {
        const char* file;
        std::string report;
        int findings;
        int good_after_repair;
    } cases[] = {
        {"ecdsa-curves.gpg", bea + user_ids("Ben") + bo + user_ids("Kai"), 0, 20},
        {"ecdsa-curves-value.gpg", bea + user_ids("Ben", UNBOUND_USER_ID + bad("13", ben)) + bo + user_ids("Kai"),
         2, 19},
        {"ecdsa-curves-hashed.gpg",
         bea + user_ids("Ben") + bo + user_ids("Kai") + "**** ATTACK: Subkey " + kai_subkey +
             " not bound to its key detected! ****\n" + bad("18", kai),
         2, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Sandbox box;
        write_file(box / "in.gpg", verify_fixture(c.file));
        const Result checked = box.run({"--verify", "--jobs", "4", "in.gpg"});  // libcrypto on several threads
        const std::string counts = signatures(20 - (c.findings != 0 ? 1 : 0), c.findings != 0 ? 1 : 0, 0, 0);
        EXPECT_EQ(checked.out, CHECKING + c.report + (c.findings == 0 ? NO_CORRUPTIONS + counts : corrupt(4, c.findings, counts)));
        EXPECT_EQ(checked.err, "");
        EXPECT_EQ(checked.status, c.findings);
        if (c.findings == 0) continue;
        EXPECT_EQ(box.run({"--verify", "in.gpg", "out.gpg"}).status, c.findings);
        const Result again = box.run({"--verify", "out.gpg"});
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_NE(again.out.find(signatures(c.good_after_repair, 0, 0, 0)), std::string::npos) << again.out;
    }

    Sandbox box;
    fs::create_directory(box.root() / "lib");
    write_file(box.root() / "lib" / "libcrypto.so.3", {});
    box.set_environment("LD_LIBRARY_PATH", (box.root() / "lib").string());
    write_file(box / "in.gpg", clean);
    const Result missing = box.run({"--verify", "in.gpg"});
    // Each user ID and subkey unjudged, with its curve.
    const auto unjudged = [](const std::string& part, const char* curve) {
        return "**** WARNING: " + part + " bound only by signatures the tool cannot verify (" + curve +
               ": libcrypto could not be loaded) detected! ****\n";
    };
    std::string report;
    const struct {
        const char* name;
        const char* curve;
        size_t subkey;
    } keys[] = {{"Bea", "brainpoolP256r1", 6}, {"Ben", "brainpoolP384r1", 14}, {"Bo", "brainpoolP512r1", 22},
                {"Kai", "secp256k1", 30}};
    for (const auto& key : keys) {
        report += user_ids(key.name, unjudged("User ID", key.curve)) + unjudged("User ID", key.curve) +
                  unjudged("Subkey " + key_id_at(clean, key.subkey), key.curve);
    }
    EXPECT_EQ(missing.out, CHECKING + report + corrupt(4, 12, signatures(0, 0, 0, 20)));
    EXPECT_EQ(missing.status, 12);
}

// A user ID bound only by a signature the tool cannot verify (a key whose
// modulus is over the caps) is a finding in every report, with why; every
// repair keeps it, and the re-check tells it again.
TEST(CliVerify, UnjudgedPartIsToldAndKept) {
    Bytes large = from_hex("04 5F000000 01 4008");
    large.resize(large.size() + 2049, 0xFF);
    large = concat({large, from_hex("0011 010001")});
    const Fingerprint fingerprint = key_fingerprint({large.data(), large.size()}, false);
    const Bytes hashed = concat({make_subpacket(2, from_hex("5e0be100")),
                                 make_subpacket(33, concat({{4}, Bytes(fingerprint.octets, fingerprint.octets + 20)}))});
    const Bytes certification = concat({{4, 0x13, 1, 8, 0, static_cast<uint8_t>(hashed.size())}, hashed,
                                        from_hex("0000 abcd 0008 ff")});
    const Bytes keyring = concat({make_packet(6, large), make_packet(13, from_text("Big <big@example.org>")),
                                  make_packet(2, certification)});
    const std::string line =
        "**** WARNING: User ID bound only by signatures the tool cannot verify (RSA of 16,392 bits) detected! ****\n";
    const std::string report = CHECKING + "Primary UserID : Big <big@example.org>\n" + line +
                               corrupt(1, 1, signatures(0, 0, 0, 1));
    expect_case({"unjudged", {{"in.gpg", keyring}}, {"--verify", "in.gpg"}, "", report, "", 1, {{"in.gpg", keyring}}});
    for (const char* repair : {"--drop", "--strip"}) {
        Sandbox box;
        write_file(box / "in.gpg", keyring);
        EXPECT_EQ(box.run({"--verify", repair, "in.gpg", "out.gpg"}).status, 1);
        EXPECT_EQ(read_file(box / "out.gpg"), keyring) << repair << ": what may be the owner's is kept";
        EXPECT_EQ(box.run({"--verify", "out.gpg"}).status, 1);
    }
    Sandbox box;
    write_file(box / "in.gpg", keyring);
    const std::vector<nlohmann::json> records = json_lines(box.run({"--verify", "--json", "in.gpg"}).out);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["verdict"], "unjudged");
    EXPECT_EQ(records[0]["reason"], "RSA of 16,392 bits");
    EXPECT_EQ(records[0]["target"]["text"], "Big <big@example.org>");
    const Result brief = box.run({"--verify", "--brief", "in.gpg"});
    EXPECT_EQ(brief.out.substr(0, brief.out.find('\n')),
              "in.gpg: key " + to_hex(fingerprint.octets, fingerprint.size) +
                  ", user ID \"Big <big@example.org>\": user ID bound only by signatures the tool cannot verify: "
                  "RSA of 16,392 bits");
}

// A good self-certification whose unhashed subpacket runs past its area
// (as a key server can leave one): under --verify a finding, and the run
// goes on; the strip repair keeps the signature with what walks of that
// area, and its user ID with it; the drop repair leaves both out.
TEST(CliVerify, MalformedUnhashedAreaIsTrimmed) {
    const Bytes clean = verify_fixture("alice-bob.gpg");
    std::vector<OwnedPacket> packets = packets_of(clean);
    const Bytes area = unhashed_area(packets[4].body);
    packets[4].body = with_unhashed_area(packets[4].body, concat({area, from_hex("05 14 0102")}));
    const Bytes input = keyring_of(packets);
    Sandbox box;
    write_file(box / "in.gpg", input);
    const Result classic = box.run({"in.gpg"});
    EXPECT_EQ(classic.status, 255) << "the classic check stops there, as ever";
    const Result checked = box.run({"--verify", "in.gpg"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find("        UserID : Alice <alice@example.org>\n"
                               "**** ATTACK: Malformed signature packet detected! ****\n"),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find(signatures(10, 0, 0, 0)), std::string::npos) << checked.out;
    EXPECT_EQ(box.run({"--verify", "--strip", "in.gpg", "stripped.gpg"}).status, 1);
    EXPECT_TRUE(same_packets(packets_of(read_file(box / "stripped.gpg")), packets_of(clean)));
    EXPECT_EQ(box.run({"--verify", "in.gpg", "dropped.gpg"}).status, 1);
    EXPECT_TRUE(same_packets(packets_of(read_file(box / "dropped.gpg")), without(clean, {3, 4, 5})))
        << "the user ID goes with the one self-certification the drop repair leaves out";
    EXPECT_EQ(box.run({"--verify", "dropped.gpg"}).status, 0);
}

// --keyring names keys to verify with that the input lacks: Bob's
// certification of Alice, without its key in alice.gpg, verifies good with
// Bob's key from a keyring or a keybox; the keyring itself is not checked.
TEST(CliVerify, KeyringsLendTheirKeys) {
    Sandbox box;
    write_file(box / "alice.gpg", verify_fixture("alice.gpg"));
    const std::vector<OwnedPacket> both = packets_of(verify_fixture("alice-bob.gpg"));
    write_file(box / "bob.gpg", keyring_of(std::vector<OwnedPacket>(both.begin() + 13, both.end())));
    const Result alone = box.run({"--verify", "alice.gpg"});
    EXPECT_NE(alone.out.find(signatures(7, 0, 1, 0)), std::string::npos) << alone.out;
    const Result lent = box.run({"--verify", "--keyring", "bob.gpg", "alice.gpg"});
    EXPECT_EQ(lent.status, 0);
    EXPECT_NE(lent.out.find(signatures(8, 0, 0, 0)), std::string::npos) << lent.out;
    EXPECT_EQ(lent.out.find("Bob"), std::string::npos) << "the keyring is not checked";
    // Tampered, the certification is bad with the key at hand.
    Bytes tampered = verify_fixture("alice.gpg");
    const std::vector<OwnedPacket> packets = packets_of(tampered);
    std::vector<OwnedPacket> edited = packets;
    edited[5].body.back() ^= 0x01;
    write_file(box / "tampered.gpg", keyring_of(edited));
    EXPECT_EQ(box.run({"--verify", "tampered.gpg"}).status, 0) << "without the key, nothing is found";
    EXPECT_EQ(box.run({"--verify", "--keyring", "bob.gpg", "tampered.gpg"}).status, 1);
}

// A keybox and keyboxd's database: the index holds the keys of every blob
// and row, so a certification made by another blob's key verifies.
TEST(CliVerify, StoresIndexEveryItem) {
    for (const char* store : {"keybox/certified.kbx", "keyboxd/certified.db"}) {
        SCOPED_TRACE(store);
        Sandbox box;
        const std::string name = std::string("in") + strrchr(store, '.');
        write_file(box / name, fixture(store));
        const Result got = box.run({"--verify", name});
        EXPECT_EQ(got.status, 0);
        EXPECT_NE(got.out.find(signatures(5, 0, 0, 0)), std::string::npos) << got.out;
    }
}

// The keyring's octets before packet `index`, and from it on.
std::pair<Bytes, Bytes> split_at_packet(const Bytes& keyring, size_t index) {
    MemorySource source(keyring.data(), keyring.size());
    PacketReader reader(source);
    Packet packet{};
    for (size_t i = 0; reader.next(&packet) == ReadResult::PACKET; ++i) {
        if (i == index) {
            const auto at = static_cast<long>(packet.offset);
            return {Bytes(keyring.begin(), keyring.begin() + at), Bytes(keyring.begin() + at, keyring.end())};
        }
    }
    return {keyring, {}};
}

// A version-3 key's certification, version 3 too: it names its issuer by
// the key ID its modulus gives, hashes the user ID's bare text, and binds
// it; changed, it is bad and the user ID unbound.
TEST(CliVerify, VersionThree) {
    const Bytes keyring = verify_fixture("v3.gpg");
    const std::vector<OwnedPacket> packets = packets_of(keyring);
    ASSERT_EQ(packets.size(), 3u);
    const Bytes& signature = packets[2].body;
    ASSERT_EQ(signature[0], 3);
    const std::string key_id = to_hex(signature.data() + 7, 8);
    const std::string user_id = "Primary UserID : Version Three <v3@example.org>\n";
    Bytes tampered = keyring;
    tampered.back() ^= 0x01;
    expect_case({"clean", {{"in.gpg", keyring}}, {"--verify", "in.gpg"}, "",
                 CHECKING + user_id + NO_CORRUPTIONS + signatures(1, 0, 0, 0), "", 0, {{"in.gpg", keyring}}});
    expect_case({"tampered", {{"in.gpg", tampered}}, {"--verify", "in.gpg"}, "",
                 CHECKING + user_id + UNBOUND_USER_ID + bad("10", key_id) + corrupt(1, 2, signatures(0, 1, 0, 0)), "",
                 2, {{"in.gpg", tampered}}});
}

// Armor verifies as its binary form does, and --check gives each file its
// own keys: Bob's certification of Alice verifies only where Bob's key is
// in the same file.
TEST(CliVerify, ArmorAndEachFile) {
    Sandbox box;
    write_file(box / "public.asc", fixture("armor/public.asc"));
    write_file(box / "public.gpg", fixture("armor/public.gpg"));
    const Result armored = box.run({"--verify", "public.asc"});
    const Result binary = box.run({"--verify", "public.gpg"});
    EXPECT_EQ(armored.out, binary.out);
    EXPECT_EQ(armored.status, binary.status);

    write_file(box / "alice.gpg", verify_fixture("alice.gpg"));
    write_file(box / "both.gpg", verify_fixture("alice-bob.gpg"));
    const Result each = box.run({"--verify", "--check", "alice.gpg", "both.gpg"});
    EXPECT_EQ(each.status, 0);
    const size_t second = each.out.find("File: both.gpg");
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(each.out.find(signatures(7, 0, 1, 0)), std::string::npos) << each.out;
    EXPECT_LT(each.out.find(signatures(7, 0, 1, 0)), second);
    EXPECT_NE(each.out.find(signatures(10, 0, 0, 0), second), std::string::npos) << each.out;
}

// Repaired where they lie: a GnuPG home's keyring, and a certificate
// directory whose certifications are verified with the keys of all its
// certificates. The closing hint of a check names --verify, without which
// --in-place would not mend what it found.
TEST(CliVerify, StoresRepairedInPlace) {
    const Bytes tampered = verify_fixture("third-party.gpg");
    const Bytes clean = verify_fixture("alice-bob.gpg");
    {
        Sandbox box;
        fs::create_directory(box / "home");
        fs::permissions(box / "home", fs::perms::owner_all);
        write_file(box / "home/pubring.gpg", tampered);
        const Result checked = box.run({"--verify", "home"});
        EXPECT_EQ(checked.status, 1);
        EXPECT_NE(checked.out.find("Re-run the program with\n--verify --in-place home to repair the store where it "
                                   "lies.\n"),
                  std::string::npos)
            << checked.out;
        const Result repaired = box.run({"--verify", "--in-place", "home"});
        EXPECT_EQ(repaired.status, 1);
        EXPECT_EQ(repaired.err, "");
        EXPECT_TRUE(same_packets(packets_of(read_file(box / "home/pubring.gpg")), without(clean, {5})));
        EXPECT_EQ(read_file(box / "home/pubring.gpg~"), tampered);
        EXPECT_EQ(box.run({"--verify", "home"}).status, 0);
    }
    const std::string alice = fingerprint_at(clean, 0);
    const std::string bob = fingerprint_at(clean, 13);
    const auto name = [](std::string fingerprint) {
        for (char& c : fingerprint) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return "certd/" + fingerprint.substr(0, 2) + "/" + fingerprint.substr(2);
    };
    const auto [alice_tampered, bob_certificate] = split_at_packet(tampered, 13);
    const Bytes alice_clean = split_at_packet(clean, 13).first;
    Sandbox box;
    for (const std::string& file : {name(alice), name(bob)}) fs::create_directories((box / file).parent_path());
    write_file(box / "certd/writelock", {});
    write_file(box / name(alice), alice_clean);
    write_file(box / name(bob), bob_certificate);
    const Result clean_check = box.run({"--verify", "certd"});
    EXPECT_EQ(clean_check.status, 0) << clean_check.out;
    EXPECT_NE(clean_check.out.find(signatures(8, 0, 0, 0)), std::string::npos) << "Bob's key is in the store";
    write_file(box / name(alice), alice_tampered);
    const Result checked = box.run({"--verify", "certd"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find(bad("10", bob.substr(24))), std::string::npos) << checked.out;
    const Result repaired = box.run({"--verify", "--in-place", "certd"});
    EXPECT_EQ(repaired.status, 1);
    EXPECT_TRUE(same_packets(packets_of(read_file(box / name(alice))), without(alice_clean, {5})));
    EXPECT_EQ(read_file(box / name(bob)), bob_certificate);
    EXPECT_EQ(box.run({"--verify", "certd"}).status, 0);
}

}  // namespace
