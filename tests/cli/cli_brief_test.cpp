// End to end: the brief report, a line per finding and a closing line per
// file or store, as exact text with and without colour; every error as one
// line with its reason; and the progress, drawn on a terminal and nowhere
// else.
#include <pty.h>
#include <sys/wait.h>

#include <regex>

#include "report/progress.hpp"
#include "sandbox.hpp"

namespace {

const std::string ALICE_KEY = "key 1697596F24AFFE1F7D0658EC05CD9662E2458F28";
const std::string ALICE_SELF = "positive certification by 1697596F24AFFE1F7D0658EC05CD9662E2458F28 of 2024-01-01";
const std::string ALICE_UID = "user ID \"Alice Example <alice@example.org>\"";
const std::string ALICE_WORK_UID = "user ID \"Alice Work <alice@work.example>\"";
const std::string ALICE_SUBKEY = "subkey 591302FA6B6F177040E7AE42EE2AA1FAD543EFA0";
const std::string ALICE_BINDING = "subkey binding by 1697596F24AFFE1F7D0658EC05CD9662E2458F28 of 2024-01-01";
const std::string BOB_CERTIFICATION = "generic certification by 6D2E1734727041C6FD59382BE2016C391F3F7464 of 2024-02-01";
const std::string V_KEY = "key 55F2224BA0A343EB50EDE7045D264E0CA4E7C931";

std::string red(const std::string& line) { return "\033[31m" + line + "\033[0m\n"; }
std::string green(const std::string& line) { return "\033[32m" + line + "\033[0m\n"; }

// The attacked Alice of the certified fixtures: four findings, one of them
// on her subkey's binding.
std::vector<std::string> attacked_alice(const std::string& file) {
    return {file + ": " + ALICE_KEY + ", " + ALICE_UID + ", " + ALICE_SELF +
                ": additional decryption key (type 10) in the unhashed area",
            file + ": " + ALICE_KEY + ", " + ALICE_UID + ", " + BOB_CERTIFICATION +
                ": key expiration time (type 9) in the unhashed area",
            file + ": " + ALICE_KEY + ", " + ALICE_WORK_UID + ", " + ALICE_SELF +
                ": preferred symmetric algorithms (type 11) in the unhashed area",
            file + ": " + ALICE_KEY + ", " + ALICE_SUBKEY + ", " + ALICE_BINDING +
                ": key flags (type 27) in the unhashed area"};
}

std::string lines(const std::vector<std::string>& each, bool colour = false) {
    std::string text;
    for (const std::string& line : each) text += colour ? red(line) : line + "\n";
    return text;
}

struct BriefCase {
    const char* name;
    std::vector<FileSpec> files;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// A key whose direct-key signature, before any user ID, carries a key
// expiration time unhashed; and one whose signature areas cannot be walked.
Bytes direct_key_attacked() {
    const Bytes key = make_packet(6, Bytes(12, 4));
    const Bytes direct = make_signature_packet(make_subpacket(9, Bytes(4, 1)));
    return concat({key, direct, make_packet(13, from_text("Dana"))});
}

Bytes malformed_signature() {
    const Bytes key = make_packet(6, Bytes(12, 4));
    return concat({key, make_packet(13, from_text("Erin")),
                   make_packet(2, make_signature(make_subpacket(2, from_hex("5e0be100")), from_hex("19 10 00 00")))});
}

TEST(CliBrief, FindingsAndClosingLines) {
    const Bytes example = read_file(EXAMPLE);
    const Bytes attacked = fixture("alice-certified-attacked.gpg");
    const std::string example_findings =
        lines({"k.gpg: " + ALICE_KEY + ", " + ALICE_UID + ", " + ALICE_SELF +
                   ": additional decryption key (type 10) in the unhashed area",
               "k.gpg: " + ALICE_KEY + ", " + ALICE_UID + ", " + ALICE_SELF +
                   ": preferred symmetric algorithms (type 11) in the unhashed area"});
    const std::string synthetic_key = "key B21D1A50FD79EC1F7EC24028791D2C9D26C75D85";
    const BriefCase cases[] = {
        {"an ADK and a misplaced type on a user ID",
         {{"k.gpg", example}},
         {"--brief", "k.gpg"},
         example_findings + "k.gpg: 1 key read, 2 findings in 1 key; to repair: keyring-check --strip -- 'k.gpg' OUTFILE\n",
         "",
         2},
        {"a misplaced type on a subkey binding, and a third party's certification",
         {{"a.gpg", attacked}},
         {"--brief", "a.gpg"},
         lines(attacked_alice("a.gpg")) +
             "a.gpg: 1 key read, 4 findings in 1 key; to repair: keyring-check --strip -- 'a.gpg' OUTFILE\n",
         "",
         4},
        {"a clean key",
         {{"c.gpg", fixture("alice-public.gpg")}},
         {"--brief", "c.gpg"},
         "c.gpg: 1 key read, no findings\n",
         "",
         0},
        {"a bad signature and an unbound subkey, verified",
         {{"v.gpg", read_file(DATA / "verify" / "foreign-subkey.gpg")}},
         {"--brief", "--verify", "v.gpg"},
         "v.gpg: " + V_KEY +
             ", subkey 2CA52DD5DAD702EE9643BFE0B7700F44F6BCEADC: subkey bound by no good binding signature\n"
             "v.gpg: " + V_KEY +
             ", subkey 2CA52DD5DAD702EE9643BFE0B7700F44F6BCEADC, subkey binding by "
             "E2287403DA01C9FD29B12CDD65681720D969760B of 2025-01-01: bad signature\n"
             "v.gpg: 2 keys read, 2 findings in 1 key, 11 signatures verified (10 good, 1 bad, 0 without their key, "
             "0 unsupported); to repair: keyring-check --verify --strip -- 'v.gpg' OUTFILE\n",
         "",
         2},
        {"a user ID bound by nothing, verified",
         {{"u.gpg", read_file(DATA / "verify" / "foreign-user-id.gpg")}},
         {"--brief", "--verify", "u.gpg"},
         "u.gpg: " + V_KEY + ", user ID \"Bob <bob@example.org>\": user ID bound by no good self-signature\n"
             "u.gpg: " + V_KEY + ", user ID \"Bob <bob@example.org>\", positive certification by "
             "E2287403DA01C9FD29B12CDD65681720D969760B of 2025-01-01: bad signature\n"
             "u.gpg: 2 keys read, 2 findings in 1 key, 11 signatures verified (10 good, 1 bad, 0 without their key, "
             "0 unsupported); to repair: keyring-check --verify --strip -- 'u.gpg' OUTFILE\n",
         "",
         2},
        {"a finding before the first user ID",
         {{"d.gpg", direct_key_attacked()}},
         {"--brief", "d.gpg"},
         "d.gpg: " + synthetic_key +
             ", the key itself, positive certification naming no issuer of 2020-01-01: key expiration time (type 9) "
             "in the unhashed area\n"
             "d.gpg: 1 key read, 1 finding in 1 key; to repair: keyring-check --strip -- 'd.gpg' OUTFILE\n",
         "",
         1},
        {"a malformed signature, strict",
         {{"m.gpg", malformed_signature()}},
         {"--brief", "--strict", "m.gpg"},
         "m.gpg: " + synthetic_key +
             ", user ID \"Erin\", positive certification naming no issuer of 2020-01-01: subpacket areas that cannot "
             "be walked\n"
             "m.gpg: 1 key read, 1 finding in 1 key; to repair: keyring-check --strict --strip -- 'm.gpg' OUTFILE\n",
         "",
         1},
        {"a GnuPG home",
         {{"home/pubring.kbx", read_file(DATA / "keybox" / "attacked.kbx")}},
         {"--brief", "home"},
         lines(attacked_alice("home/pubring.kbx")) +
             "home/pubring.kbx: 2 keys read, 4 findings in 1 key; to repair: keyring-check --in-place -- 'home'\n",
         "",
         4},
        {"a certificate directory",
         {{"certd/writelock", {}},
          {"certd/16/97596f24affe1f7d0658ec05cd9662e2458f28", attacked},
          {"certd/6d/2e1734727041c6fd59382be2016c391f3f7464", fixture("bob-public.gpg")}},
         {"--brief", "certd"},
         lines(attacked_alice("certd/16/97596f24affe1f7d0658ec05cd9662e2458f28")) +
             "certd: 2 files, 2 keys read, 4 findings in 1 key; to repair: keyring-check --in-place -- 'certd'\n",
         "",
         4},
        {"an empty file", {{"e.gpg", {}}}, {"--brief", "e.gpg"}, "e.gpg: no OpenPGP data found\n", "", 0},
        {"a file that is no key",
         {{"t.txt", from_text("hello, world\n")}},
         {"--brief", "t.txt"},
         "",
         "keyring-check: t.txt: cannot be read as a keyring: no OpenPGP data found\n",
         255},
        {"colour: findings red",
         {{"k.gpg", example}},
         {"--brief", "--color=always", "k.gpg"},
         lines({"k.gpg: " + ALICE_KEY + ", " + ALICE_UID + ", " + ALICE_SELF +
                    ": additional decryption key (type 10) in the unhashed area",
                "k.gpg: " + ALICE_KEY + ", " + ALICE_UID + ", " + ALICE_SELF +
                    ": preferred symmetric algorithms (type 11) in the unhashed area",
                "k.gpg: 1 key read, 2 findings in 1 key; to repair: keyring-check --strip -- 'k.gpg' OUTFILE"},
               true),
         "",
         2},
        {"colour: a clean closing line green",
         {{"c.gpg", fixture("alice-public.gpg")}},
         {"--brief", "--color", "c.gpg"},
         green("c.gpg: 1 key read, no findings"),
         "",
         0},
        {"colour never, and auto off a terminal",
         {{"c.gpg", fixture("alice-public.gpg")}},
         {"--brief", "--color=auto", "--color=never", "c.gpg"},
         "c.gpg: 1 key read, no findings\n",
         "",
         0},
    };
    for (const BriefCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        for (const FileSpec& file : c.files) {
            fs::create_directories((box / file.name).parent_path());
            write_file(box / file.name, file.content);
        }
        const Result got = box.run(c.args);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.status, c.status);
    }
}

// NO_COLOR turns automatic colour off, and --color=always on again; the
// report's text is the same either way.
TEST(CliBrief, NoColorAndAlways) {
    Sandbox box;
    write_file(box / "c.gpg", fixture("alice-public.gpg"));
    box.set_environment("NO_COLOR", "1");
    EXPECT_EQ(box.run({"--brief", "c.gpg"}).out, "c.gpg: 1 key read, no findings\n");
    EXPECT_EQ(box.run({"--brief", "--color=always", "c.gpg"}).out, green("c.gpg: 1 key read, no findings"));
}

// Repair mode: no dots; each finding says what the copy did, and the
// closing line names the copy, or the file kept as FILE~.
TEST(CliBrief, RepairsNameTheCopy) {
    Sandbox box;
    write_file(box / "a.gpg", fixture("alice-certified-attacked.gpg"));
    const std::vector<std::string> found = attacked_alice("a.gpg");
    std::string stripped;
    std::string dropped;
    for (const std::string& line : found) {
        stripped += line + "; stripped in the copy\n";
        dropped += line + "; the signature is left out of the copy\n";
    }
    const Result strip = box.run({"--brief", "--strip", "a.gpg", "out.gpg"});
    EXPECT_EQ(strip.out, stripped + "a.gpg: 1 key read, 4 findings in 1 key; repaired copy written to out.gpg\n");
    EXPECT_EQ(strip.err, "");
    EXPECT_EQ(strip.status, 4);
    const Result drop = box.run({"--brief", "a.gpg", "dropped.gpg"});
    EXPECT_EQ(drop.out, dropped + "a.gpg: 1 key read, 4 findings in 1 key; repaired copy written to dropped.gpg\n");

    const Result in_place = box.run({"--brief", "--in-place", "a.gpg"});
    EXPECT_EQ(in_place.out,
              stripped + "a.gpg: 1 key read, 4 findings in 1 key; repaired in place, the file as it was kept as a.gpg~\n");
    EXPECT_EQ(in_place.status, 4);
    EXPECT_EQ(read_file(box / "a.gpg~"), fixture("alice-certified-attacked.gpg"));
    EXPECT_EQ(read_file(box / "a.gpg"), read_file(box / "out.gpg")) << "in place, the copy the strip repair writes";
    EXPECT_EQ(box.run({"--brief", "--in-place", "a.gpg"}).out, "a.gpg: 1 key read, no findings\n");
}

// Every error is one line on standard error: the operand, what failed and
// the system's reason; the exit status is as without --brief.
TEST(CliBrief, ErrorsGiveTheirReason) {
    Sandbox box;
    write_file(box / "k.gpg", read_file(EXAMPLE));
    write_file(box / "t.txt", from_text("no key here\n"));
    fs::create_directory(box / "folder");
    write_file(box / "secret.gpg", read_file(EXAMPLE));
    fs::permissions(box / "secret.gpg", fs::perms::owner_read | fs::perms::owner_write);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--brief", "missing.gpg"}, "keyring-check: missing.gpg: cannot open for input: No such file or directory\n"},
        {{"--brief", "folder"},
         "keyring-check: folder: cannot open for input: a directory that is neither a GnuPG home nor a certificate "
         "directory\n"},
        {{"--brief", "--in-place", "folder"},
         "keyring-check: folder: cannot open for input: a directory that is neither a GnuPG home nor a certificate "
         "directory\n"},
        {{"--brief", "t.txt"}, "keyring-check: t.txt: cannot be read as a keyring: no OpenPGP data found\n"},
        // A first pass over the input leaves no reason of its own behind.
        {{"--brief", "--verify", "t.txt"}, "keyring-check: t.txt: cannot be read as a keyring: no OpenPGP data found\n"},
        {{"--brief", "--lint", "t.txt"}, "keyring-check: t.txt: cannot be read as a keyring: no OpenPGP data found\n"},
        {{"--brief", "k.gpg", "missing/out.gpg"},
         "keyring-check: missing/out.gpg: cannot open for output: No such file or directory\n"},
        {{"--brief", "-y", "k.gpg", "/dev/full"}, "keyring-check: /dev/full: cannot be written: No space left on device\n"},
        {{"--brief", "k.gpg", "k.gpg"}, "keyring-check: k.gpg: is the same file as the input\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Result got = box.run(c.args);
        // A copy that cannot be written fails after the findings are told.
        if (c.args.back() != "/dev/full") {
            EXPECT_EQ(got.out, "");
        }
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.status, 255);
    }
    box.as_user(NOBODY);
    const Result unreadable = box.run({"--brief", "secret.gpg"});
    EXPECT_EQ(unreadable.err, "keyring-check: secret.gpg: cannot open for input: Permission denied\n");
    EXPECT_EQ(unreadable.status, 255);
}

TEST(CliBrief, OptionMisuse) {
    Sandbox box;
    const Result both = box.run({"--brief", "--json", "k.gpg"});
    EXPECT_EQ(both.err, "keyring-check: --brief and --json are two reports: give one\n" + USAGE);
    EXPECT_EQ(both.status, 255);
    const Result colour = box.run({"--color=purple", "k.gpg"});
    EXPECT_EQ(colour.err, "keyring-check: --color takes auto, always or never, not 'purple'\n" + USAGE);
    EXPECT_EQ(colour.status, 255);
}

// Runs the tool with standard error on a pseudo-terminal (`columns` wide,
// where given) and standard output into a file; returns what the terminal
// showed.
Result run_on_terminal(const Sandbox& box, const std::vector<std::string>& args, unsigned short columns = 0) {
    int master = -1;
    winsize size{24, columns, 0, 0};
    const pid_t pid = forkpty(&master, nullptr, nullptr, columns != 0 ? &size : nullptr);
    if (pid == 0) {
        if (chdir(box.work().c_str()) != 0) _exit(127);
        const int out = open((box.root() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        dup2(out, 1);
        dup2(in, 0);
        std::vector<char*> argv{const_cast<char*>("keyring-check")};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(getenv("KEYRING_CHECK"), argv.data());
        _exit(127);
    }
    std::string shown;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) break;  // EIO once the child has gone
        shown.append(buffer, static_cast<size_t>(got));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return {read_text(box.root() / "stdout"), shown, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The progress is drawn on a terminal during a verifying run and erased at
// the end; the report is the same byte for byte; on a pipe or a file, and
// with --no-progress, nothing is drawn.
TEST(CliBrief, ProgressOnATerminalOnly) {
    Sandbox box;
    write_file(box / "a.gpg", fixture("alice-certified-attacked.gpg"));
    for (const char* report : {"--brief", "--json"}) {
        SCOPED_TRACE(report);
        const Result plain = box.run({report, "--verify", "a.gpg"});
        EXPECT_EQ(plain.err, "") << "no progress into a file";
        const Result drawn = run_on_terminal(box, {report, "--verify", "a.gpg"});
        EXPECT_EQ(drawn.out, plain.out);
        EXPECT_EQ(drawn.status, plain.status);
        EXPECT_EQ(drawn.err.rfind("\rkeyring-check: ", 0), 0u) << drawn.err;
        EXPECT_NE(drawn.err.find(" 1 key"), std::string::npos) << drawn.err;
        ASSERT_GE(drawn.err.size(), 4u);
        EXPECT_EQ(drawn.err.substr(drawn.err.size() - 4), "\r\033[K") << "erased at the end";
        const Result quiet = run_on_terminal(box, {report, "--verify", "--no-progress", "a.gpg"});
        EXPECT_EQ(quiet.err, "");
        EXPECT_EQ(quiet.out, plain.out);
    }
    // A small file is no long work.
    EXPECT_EQ(run_on_terminal(box, {"--brief", "a.gpg"}).err, "");
}

// The lines the progress drew, each without its control sequences; false
// where anything else stands on the terminal, or a line is not erased at
// the end.
bool drawn_lines(const std::string& shown, std::vector<std::string>* lines) {
    const std::string erase = "\033[K";
    if (shown.size() < 4 || shown.substr(shown.size() - 4) != "\r" + erase) return false;
    for (size_t at = 0; at < shown.size();) {
        if (shown[at] != '\r') return false;
        const size_t end = shown.find(erase, at);
        if (end == std::string::npos) return false;
        if (end > at + 1) lines->push_back(shown.substr(at + 1, end - at - 1));
        at = end + erase.size();
    }
    return !lines->empty();
}

// On a terminal narrower than the line, the line is cut short of its last
// column, so that no redrawing leaves a row behind; on a wide one it is
// whole; either way it is erased at the end and nothing else is left.
TEST(CliBrief, ProgressFitsTheTerminal) {
    Sandbox box;
    write_file(box / "a.gpg", fixture("alice-certified-attacked.gpg"));
    for (const unsigned short columns : {static_cast<unsigned short>(40), static_cast<unsigned short>(150)}) {
        SCOPED_TRACE(columns);
        const Result drawn = run_on_terminal(box, {"--brief", "--verify", "a.gpg"}, columns);
        std::vector<std::string> lines;
        ASSERT_TRUE(drawn_lines(drawn.err, &lines)) << drawn.err;
        for (const std::string& line : lines) {
            EXPECT_LT(line.size(), columns) << line;
            EXPECT_EQ(line.rfind("keyring-check: ", 0), 0u) << line;
            if (columns == 40) {
                EXPECT_EQ(line.size(), 39u) << "cut: " << line;
            } else {
                EXPECT_TRUE(line.ends_with(" key") || line.ends_with(" keys")) << "whole: " << line;
            }
        }
    }
}

// keyboxd's database, whose rows SQLite reads: keys of the keys it holds,
// their rate and the time left, and no octets.
TEST(CliBrief, ProgressOnKeyboxdsDatabase) {
    Sandbox box;
    write_file(box / "pubring.db", read_file(DATA / "keyboxd" / "attacked.db"));
    const Result drawn = run_on_terminal(box, {"--brief", "--verify", "pubring.db"}, 150);
    std::vector<std::string> lines;
    ASSERT_TRUE(drawn_lines(drawn.err, &lines)) << drawn.err;
    const std::regex keys(R"(keyring-check: [0-9]+ of 2 keys \([0-9]+%\), [0-9]+ keys/s, [0-9]+:[0-9]{2} left)");
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, keys)) << line;
}

// Ctrl-C in the middle of the work: the signal ends the run, and the line
// goes with it. The report fills a pipe nobody reads, so that the run is
// still at work, its line drawn, when the signal comes.
TEST(CliBrief, ProgressErasedByASignal) {
    Bytes keyring;
    for (int i = 0; i < 1000; ++i) keyring = concat({keyring, fixture("alice-certified-attacked.gpg")});
    Sandbox box;
    write_file(box / "a.gpg", keyring);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (chdir(box.work().c_str()) != 0) _exit(127);
        dup2(report[1], 1);
        close(report[0]);
        execl(getenv("KEYRING_CHECK"), "keyring-check", "--brief", "--verify", "a.gpg", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(report[1]);
    std::string shown;
    char buffer[4096];
    bool interrupted = false;
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) break;  // EIO once the tool has gone
        shown.append(buffer, static_cast<size_t>(got));
        if (!interrupted && shown.find("\rkeyring-check: ") != std::string::npos) {
            kill(pid, SIGINT);
            interrupted = true;
        }
    }
    close(master);
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(interrupted) << shown;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    std::vector<std::string> lines;
    EXPECT_TRUE(drawn_lines(shown, &lines)) << "erased: " << shown;
}

TEST(CliBrief, ProgressLine) {
    EXPECT_EQ(Progress::line(32ull << 20, 128ull << 20, 2.0, 12),
              "keyring-check: 32.0 of 128.0 MiB (25%), 16.0 MiB/s, 0:06 left, 12 keys");
    EXPECT_EQ(Progress::line(3ull << 20, 0, 1.0, 1), "keyring-check: 3.0 MiB read, 3.0 MiB/s, 1 key");
    EXPECT_EQ(Progress::line(0, 0, 65.0, 907), "keyring-check: 907 keys read, 1:05");
    EXPECT_EQ(Progress::line(1ull << 20, 7200ull << 20, 1.0, 0),
              "keyring-check: 1.0 of 7200.0 MiB (0%), 1.0 MiB/s, 1:59:59 left, 0 keys");
    // Keys of the keys a store holds; without a total, no time left.
    EXPECT_EQ(Progress::line(0, 1000, 2.0, 250, Progress::Unit::KEYS),
              "keyring-check: 250 of 1000 keys (25%), 125 keys/s, 0:06 left");
    EXPECT_EQ(Progress::line(0, 0, 2.0, 900, Progress::Unit::KEYS), "keyring-check: 900 keys read, 450 keys/s");
    EXPECT_EQ(Progress::clipped("keyring-check", 6), "keyri");
    EXPECT_EQ(Progress::clipped("keyri", 6), "keyri");
    EXPECT_EQ(Progress::clipped("keyrin", 6), "keyri");
    EXPECT_EQ(Progress::clipped("keyring-check", 0), "keyring-check");
}

}  // namespace
