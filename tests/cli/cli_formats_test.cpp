// End to end: armor, keyboxes, standard streams, JSON Lines, signatures of
// versions 5 and 6, the strict policy and the strip repair.
#include <sqlite3.h>

#include "sandbox.hpp"

namespace {

using Json = nlohmann::json;


const std::string ALICE_FINGERPRINT = "1697596F24AFFE1F7D0658EC05CD9662E2458F28";

TEST(CliJson, ExactRecords) {
    const Bytes example = read_file(EXAMPLE);
    const std::string finding_head =
        R"({"type":"finding","file":"in.gpg","offset":116,"key":")" + ALICE_FINGERPRINT +
        R"(","target":{"kind":"user_id","text":"Alice Example <alice@example.org>","hex":")"
        R"(416C696365204578616D706C65203C616C696365406578616D706C652E6F72673E"},)"
        R"("signature":{"version":4,"type":19,"issuer":")" + ALICE_FINGERPRINT + R"("},)";
    const std::string adk = finding_head + R"("subpacket":{"type":10,"critical":false},"verdict":"attack")";
    const std::string prefs = finding_head + R"("subpacket":{"type":11,"critical":false},"verdict":"misplaced")";
    const CliCase cases[] = {
        {"check", {{"in.gpg", example}}, {"--json", "in.gpg"}, "",
         adk + "}\n" + prefs + "}\n" +
             R"({"type":"summary","file":"in.gpg","format":"binary","keys":1,"findings":2,)"
             R"("result":"corrupt","error":null,"output":null})" "\n",
         "", 2, {{"in.gpg", example}}},
        {"repair", {{"in.gpg", example}}, {"--json", "in.gpg", "out.gpg"}, "",
         adk + R"(,"action":"dropped"})" "\n" + prefs + R"(,"action":"dropped"})" "\n" +
             R"({"type":"summary","file":"in.gpg","format":"binary","keys":1,"findings":2,)"
             R"("result":"corrupt","error":null,"output":"out.gpg"})" "\n",
         "", 2, {{"in.gpg", example}, {"out.gpg", fixture("alice-public-repaired.gpg")}}},
        {"a file that cannot be opened", {}, {"--json", "--check", "missing.gpg"}, "",
         R"({"type":"error","file":"missing.gpg","message":"Unable to open missing.gpg for input"})" "\n"
         R"({"type":"summary","file":"missing.gpg","format":"binary","keys":0,"findings":0,)"
         R"("result":"error","error":"Unable to open missing.gpg for input","output":null})" "\n",
         "Unable to open missing.gpg for input\n", 255, {}},
    };
    for (const CliCase& c : cases) expect_case(c);
}

// Findings made before a fault stay in the report and count in its summary.
TEST(CliJson, FindingsCountAcrossFiles) {
    Sandbox box;
    write_file(box / "a.gpg", read_file(EXAMPLE));
    write_file(box / "b.gpg", fixture("alice-secret-keyflags.gpg"));
    const Bytes broken = concat({make_packet(6, Bytes(12, 4)),
                                 make_packet(2, from_hex("04 13 01 08 00 00 00 04 01 02 05 10"))});
    write_file(box / "c.gpg", broken);
    const Result got = box.run({"--json", "--check", "a.gpg", "b.gpg", "c.gpg"});
    EXPECT_EQ(got.status, 255);
    const std::vector<Json> lines = json_lines(got.out);
    std::map<std::string, int> findings;
    std::map<std::string, Json> summaries;
    for (const Json& line : lines) {
        if (line["type"] == "finding") ++findings[line["file"]];
        if (line["type"] == "summary") summaries[line["file"]] = line;
    }
    ASSERT_EQ(summaries.size(), 3u);
    for (const auto& [file, summary] : summaries) {
        EXPECT_EQ(summary["findings"], findings[file]) << file;
    }
    EXPECT_EQ(summaries["a.gpg"]["findings"], 2);
    EXPECT_EQ(summaries["b.gpg"]["findings"], 1);
    std::vector<std::string> fields;
    for (const auto& field : summaries["b.gpg"].items()) fields.push_back(field.key());
    EXPECT_EQ(fields, (std::vector<std::string>{"error", "file", "findings", "format", "keys",
                                                "output", "result", "type"}));
    EXPECT_EQ(summaries["c.gpg"]["result"], "error");
    EXPECT_EQ(summaries["c.gpg"]["findings"], 1);
    EXPECT_EQ(summaries["c.gpg"]["error"], "Error encountered while processing file c.gpg");

    // The subkey binding of the secret keyring names the subkey.
    for (const Json& line : lines) {
        if (line["type"] != "finding" || line["file"] != "b.gpg") continue;
        EXPECT_EQ(line["key"], ALICE_FINGERPRINT);
        EXPECT_EQ(line["target"]["kind"], "subkey");
        EXPECT_EQ(line["target"]["fingerprint"], "591302FA6B6F177040E7AE42EE2AA1FAD543EFA0");
        EXPECT_EQ(line["subpacket"]["type"], 27);
        EXPECT_EQ(line["subpacket"]["critical"], true);
        EXPECT_EQ(line["signature"]["type"], 0x18);
    }
}

// User IDs are octets: "text" shows them as valid UTF-8 (U+FFFD for each
// octet outside a valid sequence), "hex" gives them back exactly.
TEST(CliJson, UserIdOctetsRoundTrip) {
    const Bytes octets = from_hex("41 1b 5b 32 4a ff c3 28 c3 a9 00 78 ed a0 80 f0 82 82 ac e2 82");
    const Bytes keyring = concat({make_packet(6, Bytes(12, 4)), make_packet(13, octets),
                                  make_signature_packet(make_subpacket(0x89, from_hex("00000001")))});
    Sandbox box;
    write_file(box / "in.gpg", keyring);
    const Result got = box.run({"--json", "in.gpg"});
    EXPECT_EQ(got.status, 1);
    const std::vector<Json> lines = json_lines(got.out);
    ASSERT_EQ(lines.size(), 2u);
    const Json& target = lines[0]["target"];
    EXPECT_EQ(target["kind"], "user_id");
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(target["text"].get<std::string>(),
              std::string("A\x1b[2J") + replacement + replacement + "(\xC3\xA9" + std::string(1, '\0') +
                  "x" + replacement + replacement + replacement + replacement + replacement +
                  replacement + replacement + replacement + replacement);
    EXPECT_EQ(from_hex(target["hex"].get<std::string>()), octets);
    EXPECT_EQ(lines[0]["subpacket"]["critical"], true);
    EXPECT_EQ(lines[0]["signature"]["issuer"], nullptr);
}

Bytes v6_fixture(const std::string& name) { return read_file(DATA / name); }

// A hashed area with a creation time and a version-4 issuer fingerprint whose
// key ID is 44 44 ... 44.
Bytes issuer_fingerprint_v4() {
    return concat({make_subpacket(2, from_hex("5e0be100")),
                   make_subpacket(33, concat({{4}, Bytes(20, 0x44)}))});
}

std::string strict_warning(const char* what, int type = -1) {
    return "**** WARNING: " + std::string(what) + (type >= 0 ? " (" + std::to_string(type) + ")" : "") +
           " detected! ****\n";
}

// Version-6 keys from OpenPGP.js 6 and RFC 9580, attacked: their signatures
// are examined as version 4's, in both modes.
TEST(CliVersions, VersionSixKeys) {
    const Bytes attacked = v6_fixture("openpgpjs/alice-v6-attacked.gpg");
    const std::string lines = "Primary UserID : " + ATTACK + "Alice Six <alice@six.example>\n" + warning(9) +
                              warning(11) + "        UserID : Alice Work <alice@work.example>\n" +
                              warning(27);
    const Bytes rfc = v6_fixture("rfc9580/v6-minimal-cert-attacked.gpg");
    const Bytes bad_length = v6_fixture("rfc9580/v6-minimal-cert-bad-length.gpg");
    const CliCase cases[] = {
        {"check", {{"in.gpg", attacked}}, {"in.gpg"}, "", CHECKING + lines + not_corrected(1, 4), "", 4,
         {{"in.gpg", attacked}}},
        {"strict finds nothing more", {{"in.gpg", attacked}}, {"--strict", "in.gpg"}, "",
         CHECKING + lines + not_corrected(1, 4), "", 4, {{"in.gpg", attacked}}},
        {"repair drops the four signatures", {{"in.gpg", attacked}}, {"in.gpg", "out.gpg"}, "",
         CHECKING + ".." + repaired("out.gpg", 1, 4), "", 4,
         {{"in.gpg", attacked}, {"out.gpg", v6_fixture("openpgpjs/alice-v6-attacked-dropped.gpg")}}},
        {"the RFC's certificate, classic", {{"in.gpg", rfc}}, {"in.gpg"}, "",
         CHECKING + "Primary UserID : " + warning(27) + not_corrected(1, 1), "", 1, {{"in.gpg", rfc}}},
        {"the RFC's certificate, strict", {{"in.gpg", rfc}}, {"--strict", "in.gpg"}, "",
         CHECKING + "Primary UserID : " + warning(27) + strict_warning("Untrusted unhashed subpacket", 20) +
             not_corrected(1, 2),
         "", 2, {{"in.gpg", rfc}}},
        {"an unhashed length that does not fit", {{"in.gpg", bad_length}}, {"in.gpg", "out.gpg"}, "",
         CHECKING, "Error encountered while processing file in.gpg\n", 255, {{"in.gpg", bad_length}}},
    };
    for (const CliCase& c : cases) expect_case(c);
}

// Keyrings that hold nothing but issuer key IDs, issuer fingerprints and
// embedded signatures in their unhashed areas are clean under --strict too.
TEST(CliVersions, StrictOnCleanKeyrings) {
    for (const char* name : {"alice-public.gpg", "alice-secret.gpg", "algorithms-public.gpg",
                             "algorithms-secret.gpg", "openpgpjs/alice-v6-certified.gpg",
                             "openpgpjs/alice-v6-secret.gpg", "rfc9580/v6-minimal-cert.gpg",
                             "rfc9580/v6-minimal-secret.gpg"}) {
        Sandbox box;
        write_file(box / "in.gpg", v6_fixture(name));
        const Result got = box.run({"--strict", "in.gpg"});
        EXPECT_EQ(got.status, 0) << name;
        EXPECT_EQ(got.err, "") << name;
    }
}

// Old GnuPG keys carry a "verify cache" of type 101 in the unhashed area:
// allowed by the classic lists, flagged by --strict. The JSON report names
// each strict rule, and gives no subpacket for a finding on the whole
// signature.
TEST(CliVersions, StrictFindingsInJson) {
    const Bytes keyring = concat(
        {make_packet(6, Bytes(12, 4)), make_packet(13, from_text("Old")),
         make_packet(2, make_signature(issuer_fingerprint_v4(),
                                       concat({make_subpacket(101, from_hex("47504701 0101")),
                                               make_subpacket(16, Bytes(8, 0x99)),
                                               make_subpacket(0xe6, from_hex("04"))})))});
    Sandbox box;
    write_file(box / "in.gpg", keyring);
    EXPECT_EQ(box.run({"in.gpg"}).status, 0);
    const Result got = box.run({"--strict", "--json", "in.gpg"});
    EXPECT_EQ(got.status, 3);
    const std::vector<Json> lines = json_lines(got.out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["verdict"], "untrusted");
    EXPECT_EQ(lines[0]["subpacket"], (Json{{"type", 101}, {"critical", false}}));
    EXPECT_EQ(lines[1]["verdict"], "critical");
    EXPECT_EQ(lines[1]["subpacket"], (Json{{"type", 102}, {"critical", true}}));
    EXPECT_EQ(lines[2]["verdict"], "issuer-mismatch");
    EXPECT_EQ(lines[2]["subpacket"], nullptr);
    EXPECT_EQ(lines[3]["findings"], 3);
}

// Under --strict, a signature whose areas cannot be walked is one finding,
// the walk goes on, and every repair leaves it out with the trust packet
// after it; without --strict it is the processing error, as it always was.
TEST(CliVersions, StrictMalformedSignature) {
    const Bytes key = make_packet(6, Bytes(12, 4));
    const Bytes user_id = make_packet(13, from_text("Alice"));
    const Bytes good = make_packet(2, make_signature(issuer_fingerprint_v4(), make_subpacket(16, Bytes(8, 0x44))));
    const Bytes trust = make_packet(12, from_hex("00 03"));
    // The unhashed subpacket claims 25 octets where its area holds 4.
    const Bytes malformed = make_packet(2, make_signature(issuer_fingerprint_v4(), from_hex("19 10 00 00")));
    const Bytes adk = make_packet(2, make_signature(issuer_fingerprint_v4(), make_subpacket(10, Bytes(22, 1))));
    const Bytes keyring = concat({key, user_id, good, trust, malformed, trust, adk, trust});
    const std::string malformed_line = "**** ATTACK: Malformed signature packet detected! ****\n";
    Sandbox box;
    write_file(box / "in.gpg", keyring);

    const Result classic = box.run({"in.gpg"});
    EXPECT_EQ(classic.err, "Error encountered while processing file in.gpg\n");
    EXPECT_EQ(classic.status, 255);

    const Result strict = box.run({"--strict", "in.gpg"});
    EXPECT_EQ(strict.out, CHECKING + "Primary UserID : Alice\n" + malformed_line + ATTACK + not_corrected(1, 2));
    EXPECT_EQ(strict.err, "");
    EXPECT_EQ(strict.status, 2);

    const std::vector<Json> lines = json_lines(box.run({"--strict", "--json", "in.gpg"}).out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["verdict"], "malformed");
    EXPECT_EQ(lines[0]["subpacket"], nullptr);
    EXPECT_EQ(lines[0]["offset"], key.size() + user_id.size() + good.size() + trust.size());

    // Both repairs leave out the malformed signature and its trust packet;
    // the ADK is stripped (and its trust packet left out), or dropped.
    const Bytes kept = concat({key, user_id, good, trust});
    const Bytes stripped_adk = make_packet(2, make_signature(issuer_fingerprint_v4(), {}));
    const struct {
        std::vector<std::string> args;
        Bytes out;
    } repairs[] = {
        {{"--strict", "in.gpg", "out.gpg"}, concat({kept, stripped_adk})},
        {{"--strict", "--drop", "in.gpg", "out.gpg"}, kept},
    };
    for (const auto& repair : repairs) {
        SCOPED_TRACE(repair.args[1]);
        fs::remove(box / "out.gpg");
        EXPECT_EQ(box.run(repair.args).status, 2);
        EXPECT_EQ(read_file(box / "out.gpg"), repair.out);
    }
    const Result json_repair = box.run({"--strict", "--json", "--yes", "in.gpg", "out.gpg"});
    EXPECT_EQ(json_lines(json_repair.out)[0]["action"], "dropped");
}

TEST(CliStrip, GivesBackTheKeyBeforeTheAttack) {
    const Bytes example = read_file(EXAMPLE);
    const Bytes clean = fixture("alice-public.gpg");
    // The key before the attack, less the trust packets (gpg's cached
    // verdicts) right after the signatures the strip repair changed.
    const Bytes stripped = without_trust_after(clean, {0});
    const Bytes attacked = fixture("alice-certified-attacked.gpg");
    const std::string strip_needs_output =
        "keyring-check: --strip writes a repaired copy: give an OUTFILE\n" + USAGE;
    const CliCase cases[] = {
        {"the example keyring", {{"in.gpg", example}}, {"--strip", "in.gpg", "out.gpg"}, "",
         CHECKING + ".." + repaired("out.gpg", 1, 2), "", 2, {{"in.gpg", example}, {"out.gpg", stripped}}},
        {"every signature attacked", {{"in.gpg", attacked}}, {"--strip", "in.gpg", "out.gpg"}, "",
         CHECKING + ".." + repaired("out.gpg", 1, 4), "", 4,
         {{"in.gpg", attacked}, {"out.gpg", without_trust_after(fixture("alice-certified.gpg"), {0, 1, 2, 3})}}},
        {"a clean keyring is copied", {{"in.gpg", clean}}, {"--strict", "--strip", "in.gpg", "out.gpg"}, "",
         CHECKING + ".." + NO_CORRUPTIONS, "", 0, {{"in.gpg", clean}, {"out.gpg", clean}}},
        {"check mode has nothing to strip", {{"in.gpg", example}}, {"--strip", "in.gpg"}, "", "",
         strip_needs_output, 255, {{"in.gpg", example}}},
        {"nor has --check", {{"in.gpg", example}}, {"--strip", "--check", "in.gpg"}, "", "",
         strip_needs_output, 255, {{"in.gpg", example}}},
        // Under --strict a repair strips unless --drop asks otherwise; without
        // it, a repair drops, and --drop says so.
        {"--strict strips", {{"in.gpg", example}}, {"--strict", "in.gpg", "out.gpg"}, "",
         CHECKING + ".." + repaired("out.gpg", 1, 2), "", 2, {{"in.gpg", example}, {"out.gpg", stripped}}},
        {"--strict --drop drops", {{"in.gpg", example}}, {"--strict", "--drop", "in.gpg", "out.gpg"}, "",
         CHECKING + ".." + repaired("out.gpg", 1, 2), "", 2,
         {{"in.gpg", example}, {"out.gpg", fixture("alice-public-repaired.gpg")}}},
        {"--drop is the default's name", {{"in.gpg", example}}, {"--drop", "in.gpg", "out.gpg"}, "",
         CHECKING + ".." + repaired("out.gpg", 1, 2), "", 2,
         {{"in.gpg", example}, {"out.gpg", fixture("alice-public-repaired.gpg")}}},
        {"--drop needs an OUTFILE", {{"in.gpg", example}}, {"--drop", "in.gpg"}, "", "",
         "keyring-check: --drop writes a repaired copy: give an OUTFILE\n" + USAGE, 255, {{"in.gpg", example}}},
        {"--strip and --drop", {{"in.gpg", example}}, {"--strip", "--drop", "in.gpg", "out.gpg"}, "", "",
         "keyring-check: --strip and --drop are two ways to repair: give one\n" + USAGE, 255,
         {{"in.gpg", example}}},
    };
    for (const CliCase& c : cases) expect_case(c);
}

// Each finding says what the repair did with its signature: stripped, or,
// under --strict, dropped when the area stays too large.
TEST(CliStrip, JsonSaysWhatWasDone) {
    const Bytes fingerprint_hashed = concat({make_subpacket(2, from_hex("5e0be100"))});
    const uint32_t length = 10001 - 5;
    const Bytes oversized = concat({{0xff, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 33},
                                    Bytes(length - 1, 1)});
    const Bytes keyring = concat({make_packet(6, Bytes(12, 4)), make_packet(13, from_text("A")),
                                  make_packet(2, make_signature(fingerprint_hashed, make_subpacket(10))),
                                  make_packet(13, from_text("B")),
                                  make_packet(2, make_signature(fingerprint_hashed,
                                                                concat({oversized, make_subpacket(11)})))});
    Sandbox box;
    write_file(box / "in.gpg", keyring);
    const Result got = box.run({"--json", "--strict", "--strip", "in.gpg", "out.gpg"});
    EXPECT_EQ(got.status, 3);
    const std::vector<Json> lines = json_lines(got.out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["verdict"], "attack");
    EXPECT_EQ(lines[0]["action"], "stripped");
    EXPECT_EQ(lines[1]["verdict"], "oversized-area");
    EXPECT_EQ(lines[1]["action"], "dropped");
    EXPECT_EQ(lines[2]["verdict"], "misplaced");
    EXPECT_EQ(lines[2]["action"], "dropped");
    EXPECT_EQ(lines[3]["output"], "out.gpg");
    EXPECT_EQ(read_file(box / "out.gpg"),
              concat({make_packet(6, Bytes(12, 4)), make_packet(13, from_text("A")),
                      make_packet(2, make_signature(fingerprint_hashed, {})), make_packet(13, from_text("B"))}));
}

Bytes armor_fixture(const std::string& name) { return read_file(DATA / "armor" / name); }

// An armored keyring gets the report its binary form gets, byte for byte.
TEST(CliFormats, ArmorReportsAsBinary) {
    const struct {
        const char* armored;
        const char* binary;
        std::string err;
    } cases[] = {
        {"public.asc", "public.gpg", ""},
        {"secret.asc", "secret.gpg", ""},
        {"two-blocks.asc", "two-blocks.gpg", ""},
        {"crlf.asc", "public.gpg", ""},
        {"no-crc.asc", "public.gpg", ""},
        {"secret-label.asc", "secret.gpg", ""},
        {"wrong-crc.asc", "public.gpg",
         "Note: the armor checksum of block 1 in in.gpg does not match; the block was checked all the same\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.armored);
        Sandbox box;
        write_file(box / "in.gpg", armor_fixture(c.armored));
        write_file(box / "binary.gpg", armor_fixture(c.binary));
        const Result armored = box.run({"in.gpg"});
        const Result binary = box.run({"binary.gpg"});
        EXPECT_EQ(armored.out, binary.out);
        EXPECT_EQ(armored.err, c.err);
        EXPECT_EQ(armored.status, binary.status);
        EXPECT_NE(armored.status, 0);
    }
    // Bad base64 on the first data line; no END line after the whole block,
    // whose user IDs were read.
    for (const auto& [broken, dots] : {std::pair{"bad-base64.asc", ""}, std::pair{"no-end.asc", ".."}}) {
        expect_case({broken, {{"in.asc", armor_fixture(broken)}}, {"in.asc", "out.asc"}, "", CHECKING + dots,
                     "Error encountered while processing file in.asc\n", 255, {{"in.asc", armor_fixture(broken)}}});
    }
    // Text with no key block goes the way of any other file that is no keyring.
    expect_case({"plain text", {{"in.txt", from_text("hello\n")}}, {"in.txt"}, "", CHECKING,
                 "Error encountered while processing file in.txt\n", 255, {{"in.txt", from_text("hello\n")}}});
}

// Repairing armor writes armor: the text around the blocks as it was, the
// labels in order, and blocks that read as the binary repair of each.
TEST(CliFormats, ArmorRepairWritesArmor) {
    for (const bool strip : {false, true}) {
        SCOPED_TRACE(strip ? "--strip" : "drop");
        Sandbox box;
        write_file(box / "in.asc", armor_fixture("two-blocks.asc"));
        write_file(box / "in.gpg", armor_fixture("two-blocks.gpg"));
        std::vector<std::string> args = {"in.asc", "out.asc"};
        if (strip) args.insert(args.begin(), "--strip");
        const Result armored = box.run(args);
        args.back() = "out.gpg";
        args[args.size() - 2] = "in.gpg";
        const Result binary = box.run(args);
        EXPECT_EQ(armored.status, 2);
        EXPECT_EQ(binary.status, 2);
        const std::string out = read_text(box / "out.asc");
        EXPECT_EQ(out.rfind("Here are our keys.\n\n-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n", 0), 0u);
        EXPECT_NE(out.find("-----END PGP PUBLIC KEY BLOCK-----\n\nand Bob's:\n-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"),
                  std::string::npos);
        const std::string tail = "\n-----END PGP PUBLIC KEY BLOCK-----\n-- \nsignature\n";
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
        // Read back, the armored copy is the binary copy, and clean.
        write_file(box / "back.asc", read_file(box / "out.asc"));
        const Result checked = box.run({"back.asc"});
        const Result checked_binary = box.run({"out.gpg"});
        EXPECT_EQ(checked.out, checked_binary.out);
        EXPECT_EQ(checked.status, 0);
        // Repairing the repaired copy changes nothing.
        box.run({"back.asc", "again.asc"});
        EXPECT_EQ(read_file(box / "again.asc"), read_file(box / "out.asc"));
    }
}

// "-" is standard input as INFILE and standard output as OUTFILE; with the
// copy on standard output, the report goes to standard error.
TEST(CliFormats, StandardStreams) {
    const Bytes example = read_file(EXAMPLE);
    const std::string example_text(example.begin(), example.end());
    const Bytes fixed = fixture("alice-public-repaired.gpg");
    const CliCase cases[] = {
        {"check standard input", {}, {"-"}, example_text,
         CHECKING + ALICE + ATTACK + warning(11) + ALICE_WORK + not_corrected(1, 2), "", 2, {}},
        {"repair standard input", {}, {"-", "out.gpg"}, example_text, CHECKING + ".." + repaired("out.gpg", 1, 2),
         "", 2, {{"out.gpg", fixed}}},
        {"repair to standard output", {{"in.gpg", example}}, {"in.gpg", "-"}, "",
         std::string(fixed.begin(), fixed.end()), CHECKING + ".." + repaired("-", 1, 2), 2,
         {{"in.gpg", example}}},
        {"standard input cannot answer the prompt", {{"out.gpg", from_text("old")}}, {"-", "out.gpg"},
         example_text, "",
         "Output file out.gpg already exists, and standard input is the keyring: give --yes to replace it\n",
         255, {{"out.gpg", from_text("old")}}},
        {"unless told to replace it", {{"out.gpg", from_text("old")}}, {"--yes", "-", "out.gpg"},
         example_text, CHECKING + ".." + repaired("out.gpg", 1, 2), "", 2, {{"out.gpg", fixed}}},
        {"a file named - is reached as ./-", {{"-", example}}, {"./-"}, "",
         CHECKING + ALICE + ATTACK + warning(11) + ALICE_WORK + not_corrected(1, 2), "", 2, {{"-", example}}},
    };
    for (const CliCase& c : cases) expect_case(c);

    // Standard input redirected from OUTFILE is the input: refused.
    Sandbox box;
    write_file(box / "out.gpg", example);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(box.work().c_str()) != 0) _exit(127);
        const int in = open("out.gpg", O_RDONLY);
        const int null = open("/dev/null", O_WRONLY);
        dup2(in, 0), dup2(null, 1), dup2(null, 2);
        execl(getenv("KEYRING_CHECK"), "keyring-check", "--yes", "-", "out.gpg", nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255);
    EXPECT_EQ(read_file(box / "out.gpg"), example);
}

Bytes keybox_fixture(const std::string& name) { return read_file(DATA / "keybox" / name); }

// A keybox gets the report its keys get as a binary keyring; its repair is a
// keybox whose other blobs are as they were; the JSON report's offsets are
// the file's.
TEST(CliFormats, Keybox) {
    const struct {
        const char* keybox;
        std::vector<Bytes> keys;
    } cases[] = {
        {"clean.kbx", {fixture("alice-public.gpg")}},
        {"attacked.kbx", {fixture("alice-certified-attacked.gpg"), fixture("bob-public.gpg")}},
        {"several.kbx", {fixture("algorithms-public.gpg"), read_file(EXAMPLE)}},
        {"x509.kbx", {read_file(EXAMPLE), fixture("bob-public.gpg")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keybox);
        Sandbox box;
        write_file(box / "in.kbx", keybox_fixture(c.keybox));
        Bytes binary;
        for (const Bytes& keys : c.keys) binary = concat({binary, keys});
        write_file(box / "in.gpg", binary);
        const Result keybox = box.run({"in.kbx"});
        const Result plain = box.run({"in.gpg"});
        EXPECT_EQ(keybox.out, plain.out);
        EXPECT_EQ(keybox.status, plain.status);

        for (const char* mode : {"--json", "--strip"}) {
            const Result repaired = box.run({"--yes", mode, "in.kbx", "out.kbx"});
            EXPECT_EQ(repaired.status, plain.status);
            write_file(box / "back.kbx", read_file(box / "out.kbx"));
            EXPECT_EQ(box.run({"back.kbx"}).status, 0) << mode;
        }
    }
    // The header and the X.509 blob are copied as they were.
    Sandbox box;
    const Bytes x509 = keybox_fixture("x509.kbx");
    write_file(box / "in.kbx", x509);
    box.run({"in.kbx", "out.kbx"});
    const std::vector<Bytes> before = keybox_blobs(x509);
    const std::vector<Bytes> after = keybox_blobs(read_file(box / "out.kbx"));
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0], before[0]);  // the header
    EXPECT_EQ(after[2][4], 3);       // the X.509 blob
    EXPECT_EQ(after[2], before[2]);
    EXPECT_NE(after[1], before[1]);  // the attacked key's blob, rebuilt
    EXPECT_EQ(after[3], before[3]);  // Bob's, rebuilt as it was

    // Offsets name the signature packet's first octet in the file.
    const Bytes attacked = keybox_fixture("attacked.kbx");
    write_file(box / "attacked.kbx", attacked);
    const Result json = box.run({"--json", "attacked.kbx"});
    const std::vector<Json> lines = json_lines(json.out);
    ASSERT_EQ(lines.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        const uint64_t offset = lines[i]["offset"];
        ASSERT_LT(offset, attacked.size());
        EXPECT_EQ(attacked[offset] & 0xfc, 0x88) << "a signature packet's old-format tag octet";
    }
    EXPECT_EQ(lines[4]["format"], "keybox");
}

// keyboxd's database: the keyblocks of its OpenPGP rows are checked as the
// keybox holding the same keyblocks is; a repair writes a database that
// checks clean; offsets count within the keyblock.
TEST(CliFormats, KeyboxdDatabase) {
    const auto database = [](const char* name) { return read_file(DATA / "keyboxd" / name); };
    for (const auto& [db, kbx] : {std::pair{"attacked.db", "attacked.kbx"}, {"certified.db", "certified.kbx"}}) {
        SCOPED_TRACE(db);
        Sandbox box;
        write_file(box / "in.db", database(db));
        write_file(box / "in.kbx", keybox_fixture(kbx));
        const Result keyboxd = box.run({"in.db"});
        const Result keybox = box.run({"in.kbx"});
        EXPECT_EQ(keyboxd.out, keybox.out);
        EXPECT_EQ(keyboxd.err, "");
        EXPECT_EQ(keyboxd.status, keybox.status);
        for (const char* mode : {"--drop", "--strip"}) {
            const Result repaired = box.run({"--yes", mode, "in.db", "out.db"});
            EXPECT_EQ(repaired.status, keybox.status) << mode;
            EXPECT_EQ(box.run({"out.db"}).status, 0) << mode;
        }
    }
    Sandbox box;
    write_file(box / "attacked.db", database("attacked.db"));
    const Result json = box.run({"--json", "attacked.db"});
    const std::vector<Json> lines = json_lines(json.out);
    ASSERT_EQ(lines.size(), 5u);
    const std::vector<Bytes> blobs = keybox_blobs(keybox_fixture("attacked.kbx"));
    const Bytes& blob = blobs[1];  // Alice's, on whose keyblock every finding is
    const Bytes keyblock(blob.begin() + (blob[8] << 24 | blob[9] << 16 | blob[10] << 8 | blob[11]), blob.end());
    // Each finding names its row by the row's fingerprint, its ubid.
    std::vector<std::string> ubids;
    sqlite3* rows = nullptr;
    ASSERT_EQ(sqlite3_open_v2((box / "attacked.db").c_str(), &rows, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* select = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(rows, "SELECT hex(ubid) FROM pubkey WHERE type = 1 AND keyblob = ?1", -1, &select,
                                 nullptr),
              SQLITE_OK);
    const size_t keyblock_size = static_cast<size_t>(blob[12] << 24 | blob[13] << 16 | blob[14] << 8 | blob[15]);
    ASSERT_LE(keyblock_size, keyblock.size());
    sqlite3_bind_blob(select, 1, keyblock.data(), static_cast<int>(keyblock_size), SQLITE_STATIC);
    while (sqlite3_step(select) == SQLITE_ROW) ubids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
    sqlite3_finalize(select);
    sqlite3_close(rows);
    ASSERT_EQ(ubids.size(), 1u) << "Alice's row";
    for (size_t i = 0; i < 4; ++i) {
        const uint64_t offset = lines[i]["offset"];
        ASSERT_LT(offset, keyblock.size());
        EXPECT_EQ(keyblock[offset] & 0xfc, 0x88) << "a signature packet's old-format tag octet";
        EXPECT_EQ(lines[i]["key"], ubids[0]);
    }
    EXPECT_EQ(lines[4]["format"], "keyboxd");

    // Another SQLite database, and a database on standard input, are
    // processing errors, with a note that says why.
    const std::string error = "Error encountered while processing file ";
    write_file(box / "other.db", database("not-keyboxd.db"));
    const Result other = box.run({"other.db", "out.db"});
    EXPECT_EQ(other.out, CHECKING);
    EXPECT_EQ(other.err, "Note: other.db is an SQLite database, but not keyboxd's: it has no pubkey table with "
                         "type and keyblob columns\n" + error + "other.db\n");
    EXPECT_EQ(other.status, 255);
    EXPECT_FALSE(fs::exists(box / "out.db"));
    // A database cut short is told as SQLite finds it.
    const Bytes whole = database("attacked.db");
    write_file(box / "cut.db", Bytes(whole.begin(), whole.begin() + 3000));
    const Result cut = box.run({"cut.db"});
    EXPECT_EQ(cut.err, "Note: cut.db could not be read by SQLite: database disk image is malformed\n" + error +
                           "cut.db\n");
    EXPECT_EQ(cut.status, 255);
    const Bytes piped = database("attacked.db");
    const Result standard_input = box.run({"-"}, std::string(piped.begin(), piped.end()));
    EXPECT_EQ(standard_input.err,
              "Note: - is a database, which is read from its file, not from standard input\n" + error + "-\n");
    EXPECT_EQ(standard_input.status, 255);

    // A keyblock over gpg's limit is not read into memory.
    write_file(box / "big.db", database("attacked.db"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((box / "big.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO pubkey (ubid, type, keyblob) VALUES (zeroblob(20), 1, zeroblob(5242881))",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const Result big = box.run({"big.db"});
    EXPECT_EQ(big.err,
              "Note: the row of ubid 0000000000000000000000000000000000000000 in big.db is not read: its keyblock is "
              "over 5 MiB, more than gpg writes\n" + error + "big.db\n");
    EXPECT_EQ(big.status, 255);
}

// A GnuPG home is checked in the store GnuPG itself uses, in GnuPG's order,
// and the report names that file first.
TEST(CliFormats, GnupgHome) {
    const Bytes keybox = keybox_fixture("attacked.kbx");
    const Bytes keyring = fixture("alice-certified-attacked.gpg");
    const Bytes database = read_file(DATA / "keyboxd" / "attacked.db");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Bytes>> files;
        std::string store;  // empty: no GnuPG home
        std::vector<std::string> unused;  // the home's other stores, each named in a note
    };
    const Case cases[] = {
        {"a keybox", {{"pubring.kbx", keybox}}, "pubring.kbx", {}},
        {"a keybox before a legacy keyring",
         {{"pubring.gpg", keyring}, {"pubring.kbx", keybox}},
         "pubring.kbx",
         {"pubring.gpg"}},
        {"a legacy keyring", {{"pubring.gpg", keyring}}, "pubring.gpg", {}},
        {"keyboxd's database where common.conf turns it on",
         {{"common.conf", from_text("use-keyboxd\n")}, {"pubring.kbx", keybox}, {"public-keys.d/pubring.db", database}},
         "public-keys.d/pubring.db",
         {"pubring.kbx"}},
        {"a byte order mark and a form feed, as GnuPG reads them",
         {{"common.conf", from_text("\xEF\xBB\xBF# keys\n" + std::string(70000, '#') + "\nuse-keyboxd\f\n")},
          {"pubring.kbx", keybox},
          {"public-keys.d/pubring.db", database}},
         "public-keys.d/pubring.db",
         {"pubring.kbx"}},
        {"else the keybox",
         {{"pubring.kbx", keybox}, {"public-keys.d/pubring.db", database}},
         "pubring.kbx",
         {"public-keys.d/pubring.db"}},
        {"the database alone", {{"public-keys.d/pubring.db", database}}, "public-keys.d/pubring.db", {}},
        {"no store", {{"gpg.conf", from_text("\n")}}, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        fs::create_directories(box / "home" / "public-keys.d");
        for (const auto& [name, content] : c.files) write_file(box / "home" / name, content);
        const Result home = box.run({"home"});
        if (c.store.empty()) {
            EXPECT_EQ(home.out, "");
            EXPECT_EQ(home.err, "Unable to open home for input\n");
            EXPECT_EQ(home.status, 255);
            continue;
        }
        const std::string store = "home/" + c.store;
        const Result direct = box.run({store});
        std::string notes;
        for (const std::string& unused : c.unused) {
            notes += "Note: home/" + unused + " is not the store GnuPG uses in home: check it on its own with "
                     "keyring-check -- 'home/" + unused + "'\n";
        }
        EXPECT_EQ(home.out, "File: " + store + "\n" + in_store(direct.out, "home"));
        EXPECT_EQ(home.err, direct.err + notes);
        EXPECT_EQ(home.status, direct.status) << "a store GnuPG does not use is not counted";
        EXPECT_EQ(box.run({"--check", "home"}).out, "File: " + store + "\n" + in_store(direct.out, "home"));
        const std::vector<Json> lines = json_lines(box.run({"--json", "home"}).out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()["file"], store);
        // A repair writes the store's repaired copy.
        EXPECT_EQ(box.run({"--strip", "home", "out"}).status, direct.status);
        EXPECT_EQ(box.run({"out"}).status, 0);
    }

    // A common.conf GnuPG refuses: GnuPG uses no store of the home. The
    // store its other lines name is checked, and the run fails; nothing is
    // repaired in place.
    Sandbox box;
    fs::create_directories(box / "home" / "public-keys.d");
    write_file(box / "home" / "common.conf", from_text("use-keyboxd\nuse-keyboxd yes\n"));
    write_file(box / "home" / "public-keys.d" / "pubring.db", database);
    const std::string refused = "Note: home/common.conf:2: GnuPG refuses this line (argument not expected), and "
                                "uses no store of home until it is mended\n";
    const Result direct = box.run({"home/public-keys.d/pubring.db"});
    const Result checked = box.run({"home"});
    EXPECT_EQ(checked.out, "File: home/public-keys.d/pubring.db\n" + direct.out.substr(0, direct.out.find("\n\n") + 1));
    EXPECT_EQ(checked.err, refused + "Error encountered while processing file home/public-keys.d/pubring.db\n");
    EXPECT_EQ(checked.status, 255);
    const Result in_place = box.run({"--in-place", "home"});
    EXPECT_EQ(in_place.err, refused + "Error encountered while processing file home/public-keys.d/pubring.db\n");
    EXPECT_EQ(in_place.status, 255);
    EXPECT_EQ(read_file(box / "home" / "public-keys.d" / "pubring.db"), database);
    EXPECT_FALSE(fs::exists(box / "home" / "public-keys.d" / "pubring.db~"));
}

// A certificate directory: each certificate file, binary or armored, is
// checked under a heading that names it; the count is over them all; files
// of other tools are passed over; a file not named after its primary key's
// fingerprint gets a note.
TEST(CliFormats, CertificateDirectory) {
    const std::string alice = "1697596f24affe1f7d0658ec05cd9662e2458f28";
    const std::string bob = "6d2e1734727041c6fd59382be2016c391f3f7464";
    const std::string misnamed = "ab" + std::string(38, '0');
    Sandbox box;
    const auto put = [&](const std::string& name, const Bytes& content) {
        fs::create_directories((box / ("certd/" + name)).parent_path());
        write_file(box / ("certd/" + name), content);
    };
    put("writelock", {});
    put(alice.substr(0, 2) + "/" + alice.substr(2), fixture("alice-certified-attacked.gpg"));
    put(bob.substr(0, 2) + "/" + bob.substr(2), read_file(DATA / "armor" / "bob.asc"));
    put(misnamed.substr(0, 2) + "/" + misnamed.substr(2), fixture("bob-public.gpg"));
    put("_sequoia_cert_store_index_v1_on_host.sqlite", from_text("not a certificate"));
    put("16/short", from_text("not a certificate"));
    put("trust-root", fixture("alice-secret.gpg"));
    // Links named as certificates that lead nowhere, or to themselves, are
    // named and not read.
    fs::create_symlink("missing", box / ("certd/ab/" + std::string(38, 'c')));
    fs::create_symlink(std::string(38, 'd'), box / ("certd/ab/" + std::string(38, 'd')));

    const auto certificate = [](const std::string& fingerprint) {
        return "certd/" + fingerprint.substr(0, 2) + "/" + fingerprint.substr(2);
    };
    std::string expected;
    int status = 0;
    for (const std::string& file : {certificate(alice), certificate(bob), certificate(misnamed), std::string("certd/trust-root")}) {
        write_file(box / "one", read_file(box / file));
        const Result one = box.run({"one"});
        expected += (expected.empty() ? "File: " : "\nFile: ") + file + "\n" + in_store(one.out, "certd");
        status += one.status;
    }
    const Result got = box.run({"certd"});
    EXPECT_EQ(got.out, expected);
    EXPECT_EQ(got.err, "Note: " + certificate(misnamed) + " is not named after its primary key's fingerprint, " +
                           bob + "\nNote: certd/ab/" + std::string(38, 'c') +
                           " is a link that leads nowhere, in certd: it is not read\nNote: certd/ab/" +
                           std::string(38, 'd') + " is a link that loops, in certd: it is not read\n");
    EXPECT_EQ(got.status, status);
    EXPECT_EQ(status, 4);
    EXPECT_EQ(box.run({"--check", "certd"}).out, expected);

    // JSON: each finding's file is its certificate.
    const std::vector<Json> lines = json_lines(box.run({"--json", "certd"}).out);
    size_t findings = 0;
    for (const Json& line : lines) {
        if (line["type"] != "finding") continue;
        ++findings;
        EXPECT_EQ(line["file"], certificate(alice));
    }
    EXPECT_EQ(findings, 4u);

    // A copy of a store is not what its owner reads: it is repaired where it
    // lies.
    const Result repair = box.run({"certd", "out"});
    EXPECT_EQ(repair.err, "keyring-check: certd is a certificate directory, which is repaired where it lies: give "
                          "--in-place\n");
    EXPECT_EQ(repair.status, 255);
    EXPECT_FALSE(fs::exists(box / "out"));
}

// An END line ends its block whatever follows its closing dashes, as gpg and
// sq read it; the repaired block gets a plain END line.
TEST(CliFormats, EndLineWithTextAfterItsDashes) {
    const Bytes armor = read_file(DATA / "armor" / "public.asc");
    std::string text(armor.begin(), armor.end());
    const std::string end_line = "-----END PGP PUBLIC KEY BLOCK-----";
    const size_t at = text.find(end_line);
    ASSERT_NE(at, std::string::npos);
    Sandbox box;
    write_file(box / "plain.asc", armor);
    const Result plain = box.run({"plain.asc"});
    ASSERT_EQ(box.run({"plain.asc", "plain-out.asc"}).status, plain.status);
    for (const std::string& tail : {std::string("  \t"), std::string(" Comment: made by hand"),
                                    std::string("-----"), " " + std::string(1000, 'z')}) {
        SCOPED_TRACE(tail.substr(0, 30));
        std::string varied = text;
        varied.insert(at + end_line.size(), tail);
        write_file(box / "in.asc", from_text(varied));
        const Result got = box.run({"in.asc"});
        EXPECT_EQ(got.out, plain.out);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, plain.status);
        ASSERT_EQ(box.run({"-y", "in.asc", "out.asc"}).status, plain.status);
        EXPECT_EQ(read_file(box / "out.asc"), read_file(box / "plain-out.asc"));
    }
    // A line that only starts like an END line does not end the block.
    std::string wrong = text;
    wrong.replace(at, end_line.size(), "-----END PGP PUBLIC KEY BLOCK----");
    write_file(box / "wrong.asc", from_text(wrong));
    EXPECT_EQ(box.run({"wrong.asc"}).status, 255);
}

}  // namespace
