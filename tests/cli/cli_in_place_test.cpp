// End to end: a repair in place never loses a backup. On each kind of store
// (a keyring, a keybox, a GnuPG home, keyboxd's database, a certificate
// directory) a second run whose repair changes nothing writes nothing, in
// every report, though findings remain; a run after a new attack keeps the
// first backup and writes the next beside it, numbered.
#include "packet/key_fingerprint.hpp"
#include "format/keybox.hpp"
#include "owned_packets.hpp"
#include "sandbox.hpp"
#include "signature_edit.hpp"

namespace {

using Json = nlohmann::json;

// The first keyblock of a keyring: its packets up to the next primary key.
Bytes first_keyblock(const Bytes& keyring) {
    std::vector<OwnedPacket> packets = packets_of(keyring);
    for (size_t i = 1; i < packets.size(); ++i) {
        if (packets[i].tag == TAG_PUBLIC_KEY) {
            packets.resize(i);
            break;
        }
    }
    return keyring_of(packets);
}

std::string lowercase_fingerprint(const Bytes& keyblock) {
    const std::vector<OwnedPacket> packets = packets_of(keyblock);
    const Fingerprint fingerprint = key_fingerprint({packets[0].body.data(), packets[0].body.size()}, false);
    std::string text = to_hex(fingerprint.octets, fingerprint.size);
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// One kind of store: the files that make it, attacked, with a key whose
// weak self-signature --lint reports and every repair keeps (only its owner
// can make it anew); the operand; the file of it that is written with a
// backup beside it, if any.
struct StoreCase {
    const char* name;
    std::vector<FileSpec> files;
    std::string operand;
    std::string backed_up;  // empty: no backup is kept (a certificate directory)
};

std::vector<StoreCase> store_cases() {
    // Tess: a SHA-1 self-signature made after the cut-off, kept.
    const Bytes tess = first_keyblock(read_file(DATA / "lint" / "weak.gpg"));
    const Bytes alice = fixture("alice-certified-attacked.gpg");
    const std::vector<Bytes> blobs = keybox_blobs(read_file(DATA / "keybox" / "attacked.kbx"));
    Bytes tess_blob;
    EXPECT_TRUE(rebuild_blob(blobs[2], tess, &tess_blob));
    const Bytes keybox = concat({blobs[0], blobs[1], tess_blob});
    // keyboxd's database: Bob's row holds Tess's keyblock instead.
    Sandbox scratch;
    write_file(scratch / "p.db", read_file(DATA / "keyboxd" / "attacked.db"));
    EXPECT_TRUE(execute(scratch / "p.db", "UPDATE pubkey SET keyblob = X'" + to_hex(tess.data(), tess.size()) +
                                              "' WHERE rowid = (SELECT rowid FROM pubkey WHERE type = 1 "
                                              "ORDER BY rowid LIMIT 1 OFFSET 1)"));
    const Bytes database = read_file(scratch / "p.db");
    const std::string tess_name = lowercase_fingerprint(tess);
    return {
        {"a keyring", {{"k.gpg", concat({alice, tess})}}, "k.gpg", "k.gpg"},
        {"a keybox", {{"k.kbx", keybox}}, "k.kbx", "k.kbx"},
        {"a GnuPG home", {{"home/pubring.kbx", keybox}}, "home", "home/pubring.kbx"},
        {"keyboxd's database", {{"pubring.db", database}}, "pubring.db", "pubring.db"},
        {"a certificate directory",
         {{"certd/writelock", {}},
          {"certd/16/97596f24affe1f7d0658ec05cd9662e2458f28", alice},
          {"certd/" + tess_name.substr(0, 2) + "/" + tess_name.substr(2), tess}},
         "certd",
         ""},
    };
}

void place(const Sandbox& box, const std::vector<FileSpec>& files) {
    for (const FileSpec& file : files) {
        fs::create_directories((box / file.name).parent_path());
        write_file(box / file.name, file.content);
    }
}

Json summary_of(const std::string& out) {
    const std::vector<Json> lines = json_lines(out);
    return lines.empty() ? Json() : lines.back();
}

TEST(CliInPlace, NothingToRepairWritesNothing) {
    for (const StoreCase& c : store_cases()) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        place(box, c.files);
        const std::vector<std::string> brief = {"--lint", "--brief", "--in-place", c.operand};
        const Result first = box.run(brief);
        ASSERT_GT(first.status, 0) << first.out << first.err;
        if (!c.backed_up.empty()) {
            EXPECT_NE(first.out.find("; repaired in place, the file as it was kept as " + c.backed_up + "~\n"),
                      std::string::npos)
                << first.out;
            EXPECT_EQ(read_file(box / (c.backed_up + "~")), c.files.back().content);
        }
        const std::map<std::string, std::string> repaired = tree(box.work());

        // What remains is Tess's, which only she can mend: found again, and
        // nothing written, in every report.
        const Result second = box.run(brief);
        EXPECT_GT(second.status, 0);
        const std::string closing = second.out.substr(second.out.rfind('\n', second.out.size() - 2) + 1);
        EXPECT_TRUE(closing.ends_with("; nothing to repair\n")) << second.out;
        EXPECT_EQ(tree(box.work()), repaired);
        const Result text = box.run({"--lint", "--in-place", c.operand});
        EXPECT_EQ(text.status, second.status);
        EXPECT_NE(text.out.find("Corruptions were found, but there is nothing to repair: the repair changes\n"
                                "nothing in the input file, which is left as it was.\n"),
                  std::string::npos)
            << text.out;
        EXPECT_EQ(tree(box.work()), repaired);
        const Result json = box.run({"--lint", "--json", "--in-place", c.operand});
        const Json last = summary_of(json.out);
        EXPECT_EQ(last["in_place"], "nothing to repair") << json.out;
        EXPECT_EQ(last["backup"], nullptr);
        EXPECT_EQ(last["output"], nullptr);
        EXPECT_EQ(tree(box.work()), repaired);

        // A new attack: the next backup stands beside the first, which stays.
        place(box, c.files);
        const Result third = box.run(brief);
        EXPECT_GT(third.status, 0);
        std::map<std::string, std::string> expected = repaired;
        if (!c.backed_up.empty()) {
            EXPECT_NE(third.out.find("kept as " + c.backed_up + ".~1~\n"), std::string::npos) << third.out;
            const Bytes attacked = c.files.back().content;
            expected["/" + c.backed_up + ".~1~"] = std::string(attacked.begin(), attacked.end());
        }
        EXPECT_EQ(tree(box.work()), expected);
        const Result fourth = box.run({"--lint", "--json", "--in-place", c.operand});
        EXPECT_EQ(summary_of(fourth.out)["in_place"], "nothing to repair");
        EXPECT_EQ(tree(box.work()), expected);
    }
}

// The next backup's number follows the highest there, as cp numbers them:
// a gap is not filled, and a backup is never written over.
TEST(CliInPlace, NumberedBackups) {
    const Bytes attacked = fixture("alice-certified-attacked.gpg");
    Sandbox box;
    write_file(box / "k.gpg", attacked);
    write_file(box / "k.gpg~", from_text("first"));
    write_file(box / "k.gpg.~2~", from_text("second"));
    write_file(box / "k.gpg.~x~", from_text("not a number"));
    const Result run = box.run({"--json", "--in-place", "k.gpg"});
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(summary_of(run.out)["backup"], "k.gpg.~3~");
    EXPECT_EQ(read_file(box / "k.gpg.~3~"), attacked);
    EXPECT_EQ(read_text(box / "k.gpg~"), "first");
    EXPECT_EQ(read_text(box / "k.gpg.~2~"), "second");
    EXPECT_EQ(read_text(box / "k.gpg.~x~"), "not a number");
}

// A copy asked for is written, whatever the repair changes.
TEST(CliInPlace, CopyToOutfileIsWrittenAsAsked) {
    Sandbox box;
    write_file(box / "c.gpg", fixture("alice-public.gpg"));
    const Result run = box.run({"--brief", "--strip", "c.gpg", "out.gpg"});
    EXPECT_EQ(run.out, "c.gpg: 1 key read, no findings\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(box / "out.gpg"), fixture("alice-public.gpg"));
}

}  // namespace
