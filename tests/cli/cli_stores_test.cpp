// Stores read as their owners read them: each keybox blob and keyboxd row a
// keyring of its own, no SQL a database holds ever run, a certificate
// directory written only inside itself, common.conf read as GnuPG reads it.
#include <sqlite3.h>

#include "format/keybox.hpp"
#include <sys/file.h>

#include "sandbox.hpp"

namespace {

const std::string ERROR = "Error encountered while processing file ";

uint32_t be32_at(const Bytes& blob, size_t at) {
    return uint32_t{blob[at]} << 24 | uint32_t{blob[at + 1]} << 16 | uint32_t{blob[at + 2]} << 8 | blob[at + 3];
}

Bytes keyblock_of(const Bytes& blob) {
    const uint32_t offset = be32_at(blob, 8);
    return Bytes(blob.begin() + offset, blob.begin() + offset + be32_at(blob, 12));
}

size_t count_of(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
}

// The tool run in the sandbox with its standard output a pipe, which the
// test reads when it will; standard error goes to the file "err".
struct PipedRun {
    pid_t pid;
    int out;  // the pipe's end to read
    int status = -1;  // the exit status, once finished
};

PipedRun start_piped(const Sandbox& box, const std::vector<std::string>& args) {
    int ends[2];
    if (pipe(ends) != 0) abort();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(box.work().c_str()) != 0) _exit(127);
        const int err = open("err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(ends[1], STDOUT_FILENO), dup2(err, STDERR_FILENO);
        close(ends[0]), close(ends[1]);
        std::vector<char*> argv{const_cast<char*>("keyring-check")};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(getenv("KEYRING_CHECK"), argv.data());
        _exit(127);
    }
    close(ends[1]);
    return {pid, ends[0]};
}

// Reads the pipe to its end and waits for the tool: what it wrote there.
std::string finish_piped(PipedRun* run) {
    std::string out;
    char chunk[65536];
    for (ssize_t got; (got = read(run->out, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(got));
    close(run->out);
    int status = 0;
    waitpid(run->pid, &status, 0);
    run->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Every OpenPGP keyblock of a database, in row order.
std::vector<Bytes> keyblobs(const fs::path& path) {
    std::vector<Bytes> blobs;
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT keyblob FROM pubkey WHERE type = 1 ORDER BY rowid", -1, &select, nullptr) ==
            SQLITE_OK) {
        while (sqlite3_step(select) == SQLITE_ROW) {
            const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(select, 0));
            blobs.emplace_back(data, data + sqlite3_column_bytes(select, 0));
        }
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return blobs;
}

// A keybox whose first key's keyblock ends in a signature header whose
// length reaches over the whole next blob, which holds an attacked key: read
// as one stream, the header would hide that key.
struct SpanningKeybox {
    Bytes file;
    Bytes spanning;  // the first key's blob
    Bytes attacked;  // the next one
};

SpanningKeybox spanning_keybox() {
    const std::vector<Bytes> blobs = keybox_blobs(read_file(DATA / "keybox" / "attacked.kbx"));
    const Bytes& alice = blobs[1];  // certified, and attacked: four findings
    const Bytes& bob = blobs[2];    // clean
    SpanningKeybox keybox;
    const Bytes header = make_header(TAG_SIGNATURE, static_cast<uint32_t>(alice.size()));
    EXPECT_TRUE(rebuild_blob(bob, concat({keyblock_of(bob), header}), &keybox.spanning));
    keybox.attacked = alice;
    keybox.file = concat({blobs[0], keybox.spanning, alice});
    return keybox;
}

TEST(CliStores, KeyboxBlobsAreKeyringsOfTheirOwn) {
    const SpanningKeybox keybox = spanning_keybox();
    const std::string note = "Note: blob 1 (offset 32) in in.kbx does not read as a keyring of its own: a packet "
                             "runs past its end";
    Sandbox box;
    write_file(box / "in.kbx", keybox.file);
    write_file(box / "alice.gpg", keyblock_of(keybox.attacked));
    const Result alone = box.run({"alice.gpg"});
    ASSERT_EQ(alone.status, 4);

    // The check finds the attacked key the header would hide, and fails.
    const Result checked = box.run({"in.kbx"});
    EXPECT_EQ(count_of(checked.out, "\n**** "), 4u) << checked.out;
    EXPECT_EQ(checked.err, note + "\n" + ERROR + "in.kbx\n");
    EXPECT_EQ(checked.status, 255);

    // A repair copies the first blob as it was and repairs the next; so does
    // a repair in place. Nothing moves from one blob to another.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--strip", "in.kbx", "out.kbx"}, {"in.kbx", "out.kbx"}, {"--in-place", "in.kbx"}}) {
        SCOPED_TRACE(args[0]);
        write_file(box / "in.kbx", keybox.file);
        fs::remove(box / "out.kbx");
        const Result repaired = box.run(args);
        EXPECT_EQ(repaired.err, note + "; it is copied as it is\n" + ERROR + "in.kbx\n");
        EXPECT_EQ(repaired.status, 255);
        const bool in_place = args[0] == "--in-place";
        const Bytes out = read_file(box / (in_place ? "in.kbx" : "out.kbx"));
        const std::vector<Bytes> blobs = keybox_blobs(out);
        ASSERT_EQ(blobs.size(), 3u);
        EXPECT_EQ(blobs[1], keybox.spanning);
        EXPECT_NE(blobs[2], keybox.attacked);
        write_file(box / "alice.gpg", keyblock_of(blobs[2]));
        EXPECT_EQ(box.run({"alice.gpg"}).status, 0);
        if (in_place) {
            EXPECT_EQ(read_file(box / "in.kbx~"), keybox.file);
        }
    }
}

TEST(CliStores, KeyboxdRowsAreKeyringsOfTheirOwn) {
    // Bob's row first, its keyblock ending in a header that reaches over
    // Alice's attacked keyblock in the next row.
    Sandbox box;
    fs::copy_file(DATA / "keyboxd" / "attacked.db", box / "in.db");
    const std::vector<Bytes> rows = keyblobs(box / "in.db");
    ASSERT_EQ(rows.size(), 2u);  // Alice's and Bob's; an X.509 row is the third
    const Bytes spanning = concat({rows[1], make_header(TAG_SIGNATURE, static_cast<uint32_t>(rows[0].size()))});
    ASSERT_TRUE(execute(box / "in.db",
                        "UPDATE pubkey SET rowid = rowid + 10; UPDATE pubkey SET rowid = 1 WHERE rowid = 12;"
                        "UPDATE pubkey SET keyblob = x'" +
                            [&] {
                                std::string hex;
                                char two[3];
                                for (const uint8_t octet : spanning) {
                                    snprintf(two, sizeof two, "%02x", octet);
                                    hex += two;
                                }
                                return hex;
                            }() +
                            "' WHERE rowid = 1"));
    const Bytes database = read_file(box / "in.db");
    const std::string note = "Note: the row of ubid 6D2E1734727041C6FD59382BE2016C391F3F7464 in in.db does not "
                             "read as a keyring of its own: a packet runs past its end";

    const Result checked = box.run({"in.db"});
    EXPECT_EQ(count_of(checked.out, "\n**** "), 4u) << checked.out;
    EXPECT_EQ(checked.err, note + "\n" + ERROR + "in.db\n");
    EXPECT_EQ(checked.status, 255);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--strip", "in.db", "out.db"}, {"--in-place", "in.db"}}) {
        SCOPED_TRACE(args[0]);
        write_file(box / "in.db", database);
        const Result repaired = box.run(args);
        EXPECT_EQ(repaired.err, note + "; it is copied as it is\n" + ERROR + "in.db\n");
        EXPECT_EQ(repaired.status, 255);
        const std::vector<Bytes> after = keyblobs(box / (args[0] == "--in-place" ? "in.db" : "out.db"));
        ASSERT_EQ(after.size(), 2u);
        EXPECT_EQ(after[0], spanning);
        EXPECT_NE(after[1], rows[0]);
        write_file(box / "alice.gpg", after[1]);
        EXPECT_EQ(box.run({"alice.gpg"}).status, 0);
    }
}

}  // namespace

namespace {

// A database that holds what keyboxd does not make: check mode names each
// object and its kind, checks the rows and fails; a repair and a repair in
// place refuse it and write nothing.
TEST(CliStores, DatabaseWithForeignSchemaObjects) {
    const struct {
        const char* sql;
        const char* object;
    } cases[] = {
        {"CREATE TRIGGER undo AFTER UPDATE ON pubkey BEGIN UPDATE pubkey SET keyblob = OLD.keyblob "
         "WHERE rowid = NEW.rowid; END",
         "trigger undo"},
        {"CREATE TRIGGER wipe BEFORE UPDATE ON pubkey BEGIN DELETE FROM pubkey WHERE rowid != NEW.rowid; END",
         "trigger wipe"},
        {"CREATE VIEW keys AS SELECT keyblob FROM pubkey", "view keys"},
        {"CREATE TABLE extra (x)", "table extra"},
        {"CREATE INDEX pubkeyidx on pubkey (type)", "index pubkeyidx"},
        {"CREATE TABLE \"\x1b[2Jx\" (x)", "table \\x1b[2Jx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object);
        Sandbox box;
        fs::copy_file(DATA / "keyboxd" / "attacked.db", box / "in.db");
        ASSERT_TRUE(execute(box / "in.db", c.sql));
        const Bytes database = read_file(box / "in.db");
        const std::string note = std::string("Note: in.db holds the ") + c.object +
                                 ", which keyboxd does not make: the database was tampered with, and nothing it "
                                 "holds is run\n";
        fs::copy_file(DATA / "keyboxd" / "attacked.db", box / "plain.db");
        const Result plain = box.run({"plain.db"});
        ASSERT_EQ(plain.status, 4);

        const Result checked = box.run({"in.db"});
        EXPECT_EQ(checked.out, plain.out.substr(0, plain.out.find("\n\n") + 1)) << "every row is checked";
        EXPECT_EQ(checked.err, note + ERROR + "in.db\n");
        EXPECT_EQ(checked.status, 255);

        const Result copied = box.run({"--strip", "in.db", "out.db"});
        EXPECT_EQ(copied.err, note + "Note: in.db holds what keyboxd does not make, and is not repaired\n" + ERROR +
                                  "in.db\n");
        EXPECT_EQ(copied.status, 255);
        EXPECT_FALSE(fs::exists(box / "out.db"));

        const Result in_place = box.run({"--in-place", "in.db"});
        EXPECT_EQ(in_place.status, 255);
        EXPECT_EQ(read_file(box / "in.db"), database);
        EXPECT_FALSE(fs::exists(box / "in.db~"));
        EXPECT_EQ(std::distance(fs::directory_iterator(box.work()), fs::directory_iterator()), 2)
            << "in.db, plain.db and nothing of the tool's";
    }
}

}  // namespace

namespace {

// A certificate directory is written only inside itself: a link out of it,
// to nowhere or looping is named and not read; a link inside it is checked
// and never written through; trust-root as a link out is not written; a
// folder that links out is not read. Nothing outside changes.
TEST(CliStores, CertificateDirectoryLinks) {
    const std::string alice = "1697596f24affe1f7d0658ec05cd9662e2458f28";
    const std::string bob = "6d2e1734727041c6fd59382be2016c391f3f7464";
    const auto name = [](const std::string& fingerprint) {
        return fingerprint.substr(0, 2) + "/" + fingerprint.substr(2);
    };
    Sandbox box;
    fs::create_directories(box / "certd/16");
    fs::create_directories(box / "certd/6d");
    fs::create_directories(box / "outside/ab");
    write_file(box / "certd/writelock", {});
    const Bytes attacked = fixture("alice-certified-attacked.gpg");
    write_file(box / "outside/alice.gpg", attacked);
    write_file(box / "outside/trust-root", attacked);
    write_file(box / ("outside/ab/" + std::string(38, 'e')), attacked);
    write_file(box / "certd/inside.gpg", attacked);
    fs::create_symlink("../inside.gpg", box / ("certd/" + name(alice)));
    fs::create_symlink(box / "outside/alice.gpg", box / ("certd/" + name(bob)));
    fs::create_symlink(box / "outside/trust-root", box / "certd/trust-root");
    fs::create_symlink(box / "outside/ab", box / "certd/ab");
    fs::create_symlink("missing", box / ("certd/16/" + std::string(38, 'c')));
    fs::create_symlink(std::string(38, 'd'), box / ("certd/16/" + std::string(38, 'd')));
    const auto before = tree(box.work());

    const std::string notes =
        "Note: certd/16/" + std::string(38, 'c') + " is a link that leads nowhere, in certd: it is not read\n"
        "Note: certd/16/" + std::string(38, 'd') + " is a link that loops, in certd: it is not read\n"
        "Note: certd/" + name(bob) + " is a link out of certd: it is not read\n"
        "Note: certd/ab is a link out of certd: it is not read\n"
        "Note: certd/trust-root is a link out of certd: it is not read\n";
    const Result checked = box.run({"certd"});
    write_file(box / "one.gpg", attacked);
    const Result one = box.run({"one.gpg"});
    fs::remove(box / "one.gpg");
    EXPECT_EQ(checked.out, "File: certd/" + name(alice) + "\n" + in_store(one.out, "certd"));
    EXPECT_EQ(checked.err, notes);
    EXPECT_EQ(checked.status, 4);

    const Result repaired = box.run({"--in-place", "certd"});
    EXPECT_EQ(repaired.err,
              "Note: certd/" + name(alice) + " is a link inside certd: it is checked, and not written through\n" + notes);
    EXPECT_EQ(repaired.status, 4);
    EXPECT_EQ(tree(box.work()), before) << "nothing is written through a link";
}

}  // namespace

namespace {

// Standard output by any name is written as "-" is, on a pipe and on a file.
TEST(CliStores, StandardOutputUnderAnyName) {
    const Bytes example = read_file(EXAMPLE);
    const Bytes fixed = fixture("alice-public-repaired.gpg");
    for (const char* name : {"/dev/stdout", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        Sandbox box;
        write_file(box / "in.gpg", example);
        const Result to_file = box.run({"in.gpg", name});
        EXPECT_EQ(to_file.out, std::string(fixed.begin(), fixed.end()));
        EXPECT_EQ(to_file.err, CHECKING + ".." + repaired(name, 1, 2));
        EXPECT_EQ(to_file.status, 2);

        PipedRun run = start_piped(box, {"in.gpg", name});
        const std::string piped = finish_piped(&run);
        EXPECT_EQ(piped, std::string(fixed.begin(), fixed.end()));
        EXPECT_EQ(read_text(box / "err"), CHECKING + ".." + repaired(name, 1, 2));
        EXPECT_EQ(run.status, 2);
    }
}

}  // namespace

namespace {

using Json = nlohmann::json;


// A failure before the scan names the store's format.
TEST(CliStores, FailureRecordsNameTheFormat) {
    Sandbox box;
    write_file(box / "k.kbx", read_file(DATA / "keybox" / "attacked.kbx"));
    write_lock(box / "k.kbx.lock", 12, "another-host");
    const std::vector<Json> keybox = json_lines(box.run({"--json", "--in-place", "k.kbx"}).out);
    ASSERT_FALSE(keybox.empty());
    EXPECT_EQ(keybox.back()["type"], "summary");
    EXPECT_EQ(keybox.back()["format"], "keybox");
    EXPECT_EQ(keybox.back()["result"], "error");

    fs::create_directories(box / "certd");
    write_file(box / "certd/writelock", {});
    const int lock = open((box / "certd/writelock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const std::vector<Json> certd = json_lines(box.run({"--json", "--in-place", "certd"}).out);
    close(lock);
    ASSERT_FALSE(certd.empty());
    EXPECT_EQ(certd.back()["format"], "certificate-directory");
    EXPECT_EQ(certd.back()["result"], "error");
}

// GnuPG's lock, removed or replaced by another process while the tool
// works: nothing is replaced, the other's lock stays, and the run says so.
TEST(CliStores, LostLockReplacesNothing) {
    Bytes keyring;
    for (int i = 0; i < 1000; ++i) keyring = concat({keyring, fixture("alice-certified-attacked.gpg")});
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "removed");
        Sandbox box;
        write_file(box / "k.gpg", keyring);
        PipedRun run = start_piped(box, {"--json", "--in-place", "k.gpg"});
        // The findings fill the unread pipe: the tool waits inside its scan,
        // with its lock taken, and cannot commit before the pipe is read.
        // Its lock is waited for however long a busy machine takes, unless
        // it ended for another reason.
        bool ended = false;
        while (!fs::exists(box / "k.gpg.lock") && !ended) {
            int status = 0;
            ended = waitpid(run.pid, &status, WNOHANG) == run.pid;
            if (!ended) usleep(10000);
        }
        ASSERT_FALSE(ended) << "the tool ended before it took its lock";
        fs::remove(box / "k.gpg.lock");
        if (replaced) write_lock(box / "k.gpg.lock", 12, "another-host");
        (void)finish_piped(&run);
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(read_text(box / "err"),
                  "k.gpg lost its lock to another process while it was repaired: it is left as it was\n");
        EXPECT_EQ(read_file(box / "k.gpg"), keyring);
        EXPECT_FALSE(fs::exists(box / "k.gpg~"));
        EXPECT_EQ(fs::exists(box / "k.gpg.lock"), replaced) << "another's lock stays";
        fs::remove(box / "err");
        fs::remove(box / "k.gpg");
        fs::remove(box / "k.gpg.lock");
        EXPECT_TRUE(fs::is_empty(box.work())) << "nothing of the tool's is left";
    }
}

}  // namespace

namespace {

// A certificate that cannot be read is that file's processing error: the
// others are checked, and repaired in place, and the run ends with 255.
TEST(CliStores, UnreadableCertificate) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    const std::string alice = "16/97596f24affe1f7d0658ec05cd9662e2458f28";
    const std::string bob = "6d/2e1734727041c6fd59382be2016c391f3f7464";
    Sandbox box;
    box.as_user(NOBODY);
    for (const char* folder : {"certd", "certd/16", "certd/6d"}) {
        fs::create_directory(box / folder);
        ASSERT_EQ(chown((box / folder).c_str(), NOBODY, NOBODY), 0);
    }
    const Bytes attacked = fixture("alice-certified-attacked.gpg");
    write_file(box / ("certd/" + alice), attacked);
    ASSERT_EQ(chown((box / ("certd/" + alice)).c_str(), NOBODY, NOBODY), 0);
    write_file(box / ("certd/" + bob), fixture("bob-public.gpg"));
    chmod((box / ("certd/" + bob)).c_str(), 0);
    const std::string unreadable = "Unable to open certd/" + bob + " for input\n";

    const Result checked = box.run({"certd"});
    EXPECT_EQ(checked.err, unreadable);
    EXPECT_EQ(checked.status, 255);
    EXPECT_NE(checked.out.find("**** ATTACK: Unhashed ADK key detected! ****"), std::string::npos) << checked.out;

    const Result repaired = box.run({"--in-place", "certd"});
    EXPECT_EQ(repaired.err, unreadable);
    EXPECT_EQ(repaired.status, 255);
    EXPECT_NE(read_file(box / ("certd/" + alice)), attacked) << "the readable certificate is repaired";
    EXPECT_EQ(box.run({"certd/" + alice}).status, 0);
}

}  // namespace
