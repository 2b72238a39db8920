// End to end: --lint on keys made by GnuPG (tests/data/make_lint_fixtures.sh):
// a key flooded with 1,100 certifications, SHA-1 and MD5 certifications
// before and after gpg's cut-off, an expired key and a revoked one; each
// with its exact brief report, its JSON records and the copy each repair
// writes; and the options' misuse.
#include "packet/key_fingerprint.hpp"
#include "owned_packets.hpp"
#include "sandbox.hpp"

namespace {

using Json = nlohmann::json;

Bytes lint_fixture(const std::string& name) { return read_file(DATA / "lint" / name); }

std::string fingerprint_of(const OwnedPacket& key) {
    const Fingerprint fingerprint = key_fingerprint({key.body.data(), key.body.size()}, false);
    return to_hex(fingerprint.octets, fingerprint.size);
}

// The primary keys of a keyring, in order.
std::vector<std::string> primaries(const Bytes& keyring) {
    std::vector<std::string> keys;
    for (const OwnedPacket& packet : packets_of(keyring)) {
        if (packet.tag == TAG_PUBLIC_KEY) keys.push_back(fingerprint_of(packet));
    }
    return keys;
}

// The octets of the bodies of the first keyblock.
uint64_t first_keyblock_octets(const Bytes& keyring) {
    uint64_t octets = 0;
    bool first = true;
    for (const OwnedPacket& packet : packets_of(keyring)) {
        if (packet.tag == TAG_PUBLIC_KEY && !first) break;
        first = false;
        octets += packet.body.size();
    }
    return octets;
}

// The signatures that follow the first user ID of the first key.
size_t signatures_on_first_user_id(const Bytes& keyring) {
    size_t count = 0;
    bool on = false;
    for (const OwnedPacket& packet : packets_of(keyring)) {
        if (packet.tag == TAG_USER_ID) {
            if (on) break;
            on = true;
        } else if (packet.tag == TAG_PUBLIC_KEY && on) {
            break;
        } else if (packet.tag == TAG_SIGNATURE && on) {
            ++count;
        }
    }
    return count;
}

TEST(CliLint, FloodedKey) {
    const Bytes flooded = lint_fixture("flooded.gpg");
    const std::string fran = primaries(flooded)[0];
    Sandbox box;
    write_file(box / "f.gpg", flooded);
    const Result brief = box.run({"--lint", "--brief", "f.gpg"});
    EXPECT_EQ(brief.out, "f.gpg: key " + fran + ", the key itself: flooded with 1100 third-party certifications in " +
                             std::to_string(first_keyblock_octets(flooded)) +
                             " octets\n"
                             "f.gpg: 3 keys read, 1 finding in 1 key, 0 expired, 0 revoked; to repair: keyring-check "
                             "--lint --strip -- 'f.gpg' OUTFILE\n");
    EXPECT_EQ(brief.status, 1);
    // Under the limit it is no finding; without --lint, nothing changes.
    EXPECT_EQ(box.run({"--lint", "--max-certifications", "1100", "f.gpg"}).status, 0);
    const Result plain = box.run({"f.gpg"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out.find("Flooded"), std::string::npos);

    const std::vector<Json> lines = json_lines(box.run({"--lint", "--json", "f.gpg"}).out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["verdict"], "flooded");
    EXPECT_EQ(lines[0]["key"], fran);
    EXPECT_EQ(lines[0]["certifications"], 1100);
    EXPECT_EQ(lines[1]["findings"], 1);

    // Both repairs keep Fran's self-signature, and of the certifications by
    // others only those of the keys the user trusts: none where --keyring
    // names none (two of her certifiers standing in the same file are no
    // one's word), the two signers' with --keyring naming them; every packet
    // of the signers' own keys stays.
    const std::vector<OwnedPacket> packets = packets_of(flooded);
    Bytes signers;
    for (size_t i = 1103; i < packets.size(); ++i) {
        const Bytes one = make_packet(packets[i].tag, packets[i].body);
        signers.insert(signers.end(), one.begin(), one.end());
    }
    write_file(box / "signers.gpg", signers);
    const struct {
        std::vector<std::string> trusted;
        size_t signatures;  // on Fran's user ID in the copy
    } cases[] = {{{}, 1}, {{"--keyring", "signers.gpg"}, 3}};
    for (const auto& c : cases) {
        for (const char* repair : {"--strip", "--drop"}) {
            SCOPED_TRACE(std::string(repair) + (c.trusted.empty() ? "" : " --keyring"));
            std::vector<std::string> args = {"--lint", repair, "-y", "f.gpg", "out.gpg"};
            args.insert(args.begin(), c.trusted.begin(), c.trusted.end());
            const Result repaired = box.run(args);
            EXPECT_EQ(repaired.status, 1);
            const Bytes copy = read_file(box / "out.gpg");
            EXPECT_EQ(signatures_on_first_user_id(copy), c.signatures);
            EXPECT_EQ(primaries(copy), primaries(flooded));
            EXPECT_EQ(packets_of(copy).size(), packets_of(flooded).size() - 1100 + c.signatures - 1);
            EXPECT_EQ(box.run({"--lint", "out.gpg"}).status, 0) << "the copy is no longer flooded";
            box.run({"--lint", repair, "-y", "out.gpg", "again.gpg"});
            EXPECT_EQ(read_file(box / "again.gpg"), copy) << "a second repair changes nothing";
        }
    }
    // A --keyring that cannot be read fails the run before anything is read.
    const Result missing = box.run({"--lint", "--keyring", "none.gpg", "f.gpg"});
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Unable to open none.gpg for input\n");
    EXPECT_EQ(box.run({"--brief", "--lint", "--keyring", "none.gpg", "f.gpg"}).err,
              "keyring-check: none.gpg: cannot open for input: No such file or directory\n");
}

TEST(CliLint, WeakDigests) {
    const Bytes weak = lint_fixture("weak.gpg");
    const std::vector<std::string> keys = primaries(weak);  // Tess, Ursula, Victor, Walter
    ASSERT_EQ(keys.size(), 4u);
    Sandbox box;
    write_file(box / "w.gpg", weak);
    const struct {
        std::vector<std::string> options;
        int findings;
    } cutoffs[] = {{{}, 3}, {{"--sha1-cutoff", "2022-01-01"}, 1}, {{"--sha1-cutoff", "2018-01-01"}, 4}};
    for (const auto& c : cutoffs) {
        std::vector<std::string> args{"--lint", "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("w.gpg");
        const Result got = box.run(args);
        EXPECT_EQ(got.status, c.findings);
        EXPECT_EQ(json_lines(got.out).back()["findings"], c.findings);
    }
    // At gpg's cut-off: Tess's own SHA-1 self-signature of 2020, kept;
    // Victor's SHA-1 certification of 2021 and Walter's MD5 of 2015, left
    // out; Ursula's SHA-1 of 2018 is no finding.
    std::map<std::string, Json> by_issuer;
    for (const Json& line : json_lines(box.run({"--lint", "--json", "w.gpg"}).out)) {
        if (line["type"] == "finding") by_issuer[line["signature"]["issuer"]] = line;
    }
    ASSERT_EQ(by_issuer.size(), 3u);
    EXPECT_EQ(by_issuer[keys[0]]["digest"], "SHA-1");
    EXPECT_EQ(by_issuer[keys[0]]["kept"], true);
    EXPECT_EQ(by_issuer[keys[0]]["target"]["text"], "Tess <tess@old.example>");
    EXPECT_EQ(by_issuer[keys[2]]["digest"], "SHA-1");
    EXPECT_EQ(by_issuer[keys[2]]["kept"], false);
    EXPECT_EQ(by_issuer[keys[3]]["digest"], "MD5");
    EXPECT_EQ(by_issuer[keys[3]]["kept"], false);
    EXPECT_EQ(by_issuer.count(keys[1]), 0u);

    const Result brief = box.run({"--lint", "--brief", "w.gpg"});
    EXPECT_NE(brief.out.find("w.gpg: key " + keys[0] + ", user ID \"Tess <tess@old.example>\", positive certification by " +
                             keys[0] + " of 2020-06-01: weak digest, SHA-1 made after 2019-01-19; only the key's owner "
                             "can mend it: re-sign (gpg --quick-set-expire, sq cert lint --fix)\n"),
              std::string::npos)
        << brief.out;
    EXPECT_NE(brief.out.find("w.gpg: key " + keys[0] + ", user ID \"Tess <tess@example.org>\", generic certification by " +
                             keys[3] + " of 2015-06-01: weak digest, MD5\n"),
              std::string::npos)
        << brief.out;

    const Result repaired = box.run({"--lint", "--brief", "--strip", "w.gpg", "out.gpg"});
    EXPECT_EQ(repaired.status, 3);
    const Result rechecked = box.run({"--lint", "--json", "out.gpg"});
    EXPECT_EQ(rechecked.status, 1) << "the weak self-signature stays, for Tess to mend";
    EXPECT_EQ(packets_of(read_file(box / "out.gpg")).size(), packets_of(weak).size() - 2);
}

TEST(CliLint, ExpiredAndRevokedKeys) {
    const Bytes keyring = lint_fixture("expired.gpg");
    const std::vector<std::string> keys = primaries(keyring);  // Eve, Rob
    ASSERT_EQ(keys.size(), 2u);
    Sandbox box;
    write_file(box / "e.gpg", keyring);
    // Without --verify the states rest on what the hashed areas claim, and
    // say so; with it, on good signatures alone.
    const std::string unverified = " (unverified: give --verify to judge it by good signatures only)";
    // A line per state with its count; each key named where asked.
    const Result grouped = box.run({"--lint", "--brief", "e.gpg"});
    EXPECT_EQ(grouped.out, "e.gpg: 1 key expired (unverified: give --verify to judge by good signatures only; "
                           "--list-states names each)\n"
                           "e.gpg: 1 key revoked (unverified: give --verify to judge by good signatures only; "
                           "--list-states names each)\n"
                           "e.gpg: 2 keys read, no findings, 1 expired, 1 revoked\n");
    EXPECT_EQ(grouped.status, 0);
    const Result verified_grouped = box.run({"--verify", "--lint", "--brief", "e.gpg"});
    EXPECT_EQ(verified_grouped.out.substr(0, verified_grouped.out.find("e.gpg: 2 keys read")),
              "e.gpg: 1 key expired (--list-states names each)\ne.gpg: 1 key revoked (--list-states names each)\n");
    const Result brief = box.run({"--lint", "--brief", "--list-states", "e.gpg"});
    EXPECT_EQ(brief.out, "e.gpg: key " + keys[0] + ": expired on 2021-01-01" + unverified + "\n" + "e.gpg: key " +
                             keys[1] + ": revoked" + unverified +
                             "\n"
                             "e.gpg: 2 keys read, no findings, 1 expired, 1 revoked\n");
    EXPECT_EQ(brief.status, 0);
    const Result verified = box.run({"--verify", "--lint", "--brief", "--list-states", "e.gpg"});
    EXPECT_EQ(verified.out.substr(0, verified.out.find("e.gpg: 2 keys read")),
              "e.gpg: key " + keys[0] + ": expired on 2021-01-01\n" + "e.gpg: key " + keys[1] + ": revoked\n");
    for (const bool verify : {false, true}) {
        const std::vector<Json> lines =
            json_lines(box.run(verify ? std::vector<std::string>{"--verify", "--lint", "--json", "e.gpg"}
                                      : std::vector<std::string>{"--lint", "--json", "e.gpg"})
                           .out);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0]["type"], "key");
        EXPECT_EQ(lines[0]["state"], "expired");
        EXPECT_EQ(lines[0]["since"], "2021-01-01");
        EXPECT_EQ(lines[0]["verified"], verify);
        EXPECT_EQ(lines[1]["state"], "revoked");
        EXPECT_EQ(lines[2]["expired"], 1);
        EXPECT_EQ(lines[2]["revoked"], 1);
    }
    // A forged revocation (Rob's own, its value changed) makes no key
    // revoked under --verify.
    std::vector<OwnedPacket> forged = packets_of(keyring);
    std::vector<OwnedPacket> eve(forged.begin(), forged.begin() + 3);
    for (const OwnedPacket& packet : forged) {
        if (packet.tag == TAG_SIGNATURE && packet.body.size() > 1 && packet.body[1] == 0x20) {
            OwnedPacket revocation = packet;
            revocation.body.back() ^= 0x01;
            eve.insert(eve.begin() + 1, revocation);
        }
    }
    Bytes forged_keyring;
    for (const OwnedPacket& packet : eve) {
        const Bytes one = make_packet(packet.tag, packet.body);
        forged_keyring.insert(forged_keyring.end(), one.begin(), one.end());
    }
    write_file(box / "forged.gpg", forged_keyring);
    const std::vector<Json> judged = json_lines(box.run({"--verify", "--lint", "--json", "forged.gpg"}).out);
    for (const Json& line : judged) EXPECT_NE(line.value("state", ""), "revoked") << line.dump();
    // The text report has nothing to say of them.
    EXPECT_EQ(box.run({"--lint", "e.gpg"}).out, box.run({"e.gpg"}).out);
}

TEST(CliLint, OptionMisuse) {
    Sandbox box;
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--lint", "--max-certifications", "many", "k.gpg"},
         "keyring-check: --max-certifications takes a number, not 'many'\n"},
        {{"--lint", "--max-certifications", "-1", "k.gpg"},
         "keyring-check: --max-certifications takes a number, not '-1'\n"},
        {{"--lint", "--sha1-cutoff", "2019-02-30", "k.gpg"},
         "keyring-check: --sha1-cutoff takes a date as YYYY-MM-DD, not '2019-02-30'\n"},
        {{"--lint", "--sha1-cutoff", "19.1.2019", "k.gpg"},
         "keyring-check: --sha1-cutoff takes a date as YYYY-MM-DD, not '19.1.2019'\n"},
        {{"k.gpg", "--sha1-cutoff"}, "keyring-check: --sha1-cutoff takes a date as YYYY-MM-DD\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 2]);
        const Result got = box.run(c.args);
        EXPECT_EQ(got.err, c.err + USAGE);
        EXPECT_EQ(got.status, 255);
    }
}

}  // namespace
