// End to end: the modes on real keyrings, the options, the prompt and the
// terminal.
#include "sandbox.hpp"

namespace {

// One row per keyring, run in both modes: check mode lists the user IDs and
// the flagged subpackets, repair mode writes the expected copy.
TEST(Cli, ModesOnRealKeyrings) {
    struct Row {
        const char* name;
        Bytes input;
        std::string check_lines;  // after "Checking....", before the summary
        int keys;
        int flagged;
        Bytes repaired;
    };
    const Bytes clean = fixture("alice-public.gpg");
    const Row rows[] = {
        {"clean", clean, ALICE + ALICE_WORK, 1, 0, clean},
        {"ADK and misplaced", read_file(EXAMPLE), ALICE + ATTACK + warning(11) + ALICE_WORK, 1, 2,
         fixture("alice-public-repaired.gpg")},
        {"second user id attacked", fixture("alice-keyexp.gpg"), ALICE + ALICE_WORK + warning(9),
         1, 1, fixture("alice-keyexp-repaired.gpg")},
        {"secret keyring", fixture("alice-secret-keyflags.gpg"), ALICE + ALICE_WORK + warning(27),
         1, 1, fixture("alice-secret-keyflags-repaired.gpg")},
        {"empty keyring", {}, "", 0, 0, {}},
    };
    for (const Row& row : rows) {
        const std::string dots(row.check_lines.empty() ? 0 : 2, '.');
        const std::string check_summary =
            row.flagged == 0 ? NO_CORRUPTIONS : not_corrected(row.keys, row.flagged);
        const std::string repair_summary =
            row.flagged == 0 ? NO_CORRUPTIONS : repaired("out.gpg", row.keys, row.flagged);
        expect_case({row.name, {{"in.gpg", row.input}}, {"in.gpg"}, "",
                     CHECKING + row.check_lines + check_summary, "", row.flagged,
                     {{"in.gpg", row.input}}});
        expect_case({row.name, {{"in.gpg", row.input}}, {"in.gpg", "out.gpg"}, "",
                     CHECKING + dots + repair_summary, "", row.flagged,
                     {{"in.gpg", row.input}, {"out.gpg", row.repaired}}});
    }
}

TEST(Cli, OverwritePrompt) {
    const Bytes example = read_file(EXAMPLE);
    const Bytes old = from_text("old contents");
    const Bytes fixed = fixture("alice-public-repaired.gpg");
    const std::string replaced = CHECKING + ".." + repaired("out.gpg", 1, 2);
    struct Answer {
        const char* input;
        bool replaces;
    };
    const Answer answers[] = {{"y", true},    {"Y", true},   {"yes\n", true}, {"n", false},
                              {"\n", false},  {"", false},   {"N", false},    {" y", false}};
    for (const Answer& a : answers) {
        expect_case({a.input, {{"in.gpg", example}, {"out.gpg", old}}, {"in.gpg", "out.gpg"},
                     a.input, a.replaces ? replaced : "", prompt("out.gpg"),
                     a.replaces ? 2 : 255, {{"in.gpg", example}, {"out.gpg", a.replaces ? fixed : old}}});
    }
}

TEST(Cli, UsageAndOpenFailures) {
    const Bytes clean = fixture("alice-public.gpg");
    const std::string usage = "Usage: keyring-check infile [outfile]\n";
    const CliCase cases[] = {
        {"no file name", {}, {}, "", "", usage, 255, {}},
        {"three file names", {{"in.gpg", clean}}, {"in.gpg", "a", "b"}, "", "", usage, 255,
         {{"in.gpg", clean}}},
        {"missing input", {}, {"missing.gpg"}, "", "", "Unable to open missing.gpg for input\n",
         255, {}},
        {"missing input, repair", {}, {"missing.gpg", "out.gpg"}, "", "",
         "Unable to open missing.gpg for input\n", 255, {}},
        {"output in a missing folder", {{"in.gpg", clean}}, {"in.gpg", "no/out.gpg"}, "", "",
         "Unable to open no/out.gpg for output\n", 255, {{"in.gpg", clean}}},
    };
    for (const CliCase& c : cases) expect_case(c);
}

TEST(Cli, ExitStatusCountsFlaggedSubpackets) {
    for (int count : {3, 254, 255, 256, 300}) {
        SCOPED_TRACE(count);
        const Bytes keyring = key_with_flags(count);
        std::string warnings;
        for (int i = 0; i < count; ++i) warnings += warning(2);
        const int status = count > 254 ? 254 : count;
        expect_case({"check", {{"in.gpg", keyring}}, {"in.gpg"}, "",
                     CHECKING + "Primary UserID : Bulk\n" + warnings + not_corrected(1, count), "",
                     status, {{"in.gpg", keyring}}});
        expect_case({"repair", {{"in.gpg", keyring}}, {"in.gpg", "out.gpg"}, "",
                     CHECKING + "." + repaired("out.gpg", 1, count), "", status,
                     {{"in.gpg", keyring},
                      {"out.gpg", concat({make_packet(6, Bytes(12, 4)),
                                          make_packet(13, from_text("Bulk"))})}}});
    }
}

// A keyring that cannot be read to its end fails: no summary, exit 255, and
// no output file is left behind.
TEST(Cli, ProcessingErrors) {
    const Bytes key = make_packet(6, Bytes(12, 4));
    const std::string error = "Error encountered while processing file in.gpg\n";
    struct Broken {
        const char* name;
        Bytes tail;
    };
    const Broken broken[] = {
        {"bit 7 clear", from_hex("00")},
        {"partial body length", from_hex("cd e1 41")},
        {"indeterminate length", from_hex("8b")},
        {"length above the limit", from_hex("b6 ff ff ff ff 41")},
        {"unhashed area past the body", make_packet(2, from_hex("04 13 01 08 00 00 00 09 03 10"))},
        {"subpacket past the area", make_packet(2, from_hex("04 13 01 08 00 00 00 02 05 10"))},
    };
    for (const Broken& b : broken) {
        const Bytes keyring = concat({key, b.tail});
        expect_case({b.name, {{"in.gpg", keyring}}, {"in.gpg"}, "", CHECKING + "Primary UserID : ",
                     error, 255, {{"in.gpg", keyring}}});
        expect_case({b.name, {{"in.gpg", keyring}}, {"in.gpg", "out.gpg"}, "", CHECKING, error, 255,
                     {{"in.gpg", keyring}}});
    }
    // Classified one by one: the warning before the fault is still printed.
    const Bytes counted = concat({key, make_packet(2, from_hex("04 13 01 08 00 00 00 04 01 02 05 10"))});
    expect_case({"counted before the fault", {{"in.gpg", counted}}, {"in.gpg"}, "",
                 CHECKING + "Primary UserID : " + warning(2), error, 255, {{"in.gpg", counted}}});
}

TEST(Cli, UserIdsCannotDriveTheTerminal) {
    const Bytes keyring = concat({make_packet(6, Bytes(12, 4)),
                                  make_packet(13, from_hex("1b 5d 30 3b 78 07 1b 5b 31 41 0d 41 00 42")),
                                  make_packet(13, Bytes(300, 'x'))});
    expect_case({"escapes", {{"in.gpg", keyring}}, {"in.gpg"}, "",
                 CHECKING + "Primary UserID : \\x1b]0;x\\x07\\x1b[1A\\x0dA\n        UserID : " +
                     std::string(300, 'x') + "\n" + NO_CORRUPTIONS,
                 "", 0, {{"in.gpg", keyring}}});
}

// Reads the terminal until `text` has appeared in all it showed, or 5 s pass.
bool terminal_shows(int master, std::string* shown, const std::string& text) {
    for (int waited = 0; shown->find(text) == std::string::npos; ++waited) {
        pollfd ready{master, POLLIN, 0};
        if (waited == 50 || poll(&ready, 1, 100) < 0) return false;
        char chunk[256];
        const ssize_t n = ready.revents & POLLIN ? read(master, chunk, sizeof chunk) : 0;
        if (n > 0) shown->append(chunk, static_cast<size_t>(n));
    }
    return true;
}

// Starts the tool in repair mode in the sandbox, with a pseudo-terminal as its
// standard streams; `master` is the terminal's other end.
pid_t start_on_terminal(const Sandbox& box, const char* infile, const char* outfile, int* master) {
    const pid_t pid = forkpty(master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (chdir(box.work().c_str()) != 0) _exit(127);
        execl(getenv("KEYRING_CHECK"), "keyring-check", infile, outfile, nullptr);
        _exit(127);
    }
    return pid;
}

// On a terminal the prompt shows before the answer is read, and each dot the
// moment its user ID is read, not when the line ends.
TEST(CliTerminal, PromptAndDotsShowAtOnce) {
    Sandbox box;
    const std::string keyring = (box / "keyring.fifo").string();
    ASSERT_EQ(mkfifo(keyring.c_str(), 0600), 0);
    write_file(box / "out.gpg", from_text("old"));
    // Opened for reading and writing, the FIFO does not wait for the tool.
    const int fifo = open(keyring.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo, 0);

    int master = -1;
    const pid_t pid = start_on_terminal(box, "keyring.fifo", "out.gpg", &master);
    std::string shown;
    EXPECT_TRUE(terminal_shows(master, &shown, "Overwrite? [y/N] ")) << shown;
    ASSERT_EQ(write(master, "y\n", 2), 2);

    // The keyring arrives in two parts; the first user ID's dot must show
    // while the second part has not been written yet.
    const Bytes first = concat({make_packet(6, Bytes(12, 4)), make_packet(13, from_text("A"))});
    ASSERT_EQ(write(fifo, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    EXPECT_TRUE(terminal_shows(master, &shown, "Checking....\r\n.")) << shown;
    const Bytes second = make_packet(13, from_text("B"));
    ASSERT_EQ(write(fifo, second.data(), second.size()), static_cast<ssize_t>(second.size()));
    close(fifo);
    EXPECT_TRUE(terminal_shows(master, &shown, "No corruptions found.\r\n")) << shown;
    EXPECT_NE(shown.find("Checking....\r\n..\r\nNo corruptions found.\r\n"), std::string::npos);

    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The output is swapped for a link to the input while the tool waits at the
// prompt: it is still refused, and the input is not emptied.
TEST(CliTerminal, OutputThatBecomesTheInputAtThePrompt) {
    Sandbox box;
    const Bytes example = read_file(EXAMPLE);
    write_file(box / "in.gpg", example);
    write_file(box / "out.gpg", from_text("old"));

    int master = -1;
    const pid_t pid = start_on_terminal(box, "in.gpg", "out.gpg", &master);
    std::string shown;
    EXPECT_TRUE(terminal_shows(master, &shown, "Overwrite? [y/N] ")) << shown;
    fs::remove(box / "out.gpg");
    fs::create_hard_link(box / "in.gpg", box / "out.gpg");
    ASSERT_EQ(write(master, "y\n", 2), 2);
    EXPECT_TRUE(terminal_shows(master, &shown, "is the same file as the input\r\n")) << shown;

    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255);
    EXPECT_EQ(shown.find("Checking"), std::string::npos);
    EXPECT_EQ(read_file(box / "in.gpg"), example);
}

const std::string HELP =
    "Usage: keyring-check [OPTION]... INFILE [OUTFILE]\n"
    "  or:  keyring-check [OPTION]... --check FILE...\n"
    "  or:  keyring-check [OPTION]... --in-place FILE\n"
    "Find signature subpackets that must not stand in the unhashed area of an\n"
    "OpenPGP keyring's signatures. With OUTFILE, write a repaired copy of INFILE\n"
    "without the flagged signatures.\n"
    "\n"
    "      --check    check each FILE in turn; write nothing\n"
    "      --brief    report for people: one line per finding naming the key, and a\n"
    "                 closing line with the counts and the next step\n"
    "      --json     report as JSON Lines instead of text\n"
    "      --color[=WHEN]\n"
    "                 colour the brief report: auto (on a terminal, unless\n"
    "                 NO_COLOR is set), always or never\n"
    "      --no-progress\n"
    "                 draw no progress on the terminal during long work\n"
    "      --strict   flag every unhashed subpacket but 16, 32 and 33, critical bits\n"
    "                 gpg cannot handle, oversized areas and issuer key IDs that\n"
    "                 match no fingerprint; a repair then strips unless --drop\n"
    "      --strip    repair by removing the flagged subpackets from each flagged\n"
    "                 signature's unhashed area, so that every signature stays valid\n"
    "      --drop     repair by leaving out each flagged signature whole (the\n"
    "                 default without --strict)\n"
    "      --in-place repair FILE where it lies, by stripping, under its owner's\n"
    "                 lock: a keyring, a keybox, keyboxd's database or a GnuPG\n"
    "                 home, whose replaced file is kept as FILE~, or a\n"
    "                 certificate directory\n"
    "      --verify   also verify every signature with the keys the input holds, and\n"
    "                 find bad signatures and the user IDs and subkeys that nothing\n"
    "                 binds to their key; a repair leaves them out\n"
    "      --lint     also find what verifies but should not be trusted: keys\n"
    "                 flooded with third-party certifications and signatures over\n"
    "                 MD5, or SHA-1 after the cut-off; a repair leaves out the\n"
    "                 flood and weak third-party certifications\n"
    "      --max-certifications N\n"
    "                 with --lint, a key with more third-party certifications is\n"
    "                 flooded (default 1000)\n"
    "      --sha1-cutoff DATE\n"
    "                 with --lint, SHA-1 signatures made after DATE (YYYY-MM-DD)\n"
    "                 are weak (default 2019-01-19)\n"
    "      --keyring FILE\n"
    "                 the keys of FILE (a keyring, keybox, database or store, any\n"
    "                 the tool reads) are the certifiers you trust: with --lint a\n"
    "                 flooded key keeps their certifications, and with --verify\n"
    "                 certifications and revocations are verified with them;\n"
    "                 FILE itself is not checked (repeatable)\n"
    "      --list-states\n"
    "                 with --lint and --brief, name each expired and revoked key\n"
    "                 on a line of its own, not only their count\n"
    "      --jobs N   use N threads: verify N keyblocks at once, and read a large\n"
    "                 input ahead (default: one per processor; 1: one thread)\n"
    "  -y, --yes      replace an existing OUTFILE without asking\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Exit status: the number of findings (0 when none, at most 254),\n"
    "or 255 on an error.\n";

const std::string BAD_JOBS = "keyring-check: --jobs takes a number from 1 to 256\n" + USAGE;

TEST(CliOptions, HelpVersionAndMisuse) {
    const Bytes clean = fixture("alice-public.gpg");
    const std::string version = "keyring-check " KEYRING_CHECK_VERSION "\n";
    const auto unknown = [](const std::string& option) {
        return "keyring-check: unknown option '" + option + "'\n" + USAGE;
    };
    const CliCase cases[] = {
        {"--help", {}, {"--help"}, "", HELP, "", 0, {}},
        {"-h", {}, {"-h"}, "", HELP, "", 0, {}},
        {"help wins over the rest", {{"in.gpg", clean}}, {"-y", "--help", "in.gpg", "x"}, "", HELP,
         "", 0, {{"in.gpg", clean}}},
        {"--version", {}, {"--version"}, "", version, "", 0, {}},
        {"-V", {}, {"-V"}, "", version, "", 0, {}},
        {"unknown long option", {{"in.gpg", clean}}, {"--jsn", "in.gpg"}, "", "", unknown("--jsn"),
         255, {{"in.gpg", clean}}},
        {"unknown short option", {}, {"-x"}, "", "", unknown("-x"), 255, {}},
        {"unknown in a cluster", {}, {"-yq"}, "", "", unknown("-q"), 255, {}},
        {"argument to an option that takes none", {}, {"--yes=1", "in.gpg"}, "", "",
         unknown("--yes=1"), 255, {}},
        {"options but no operand", {}, {"--json"}, "", "", USAGE, 255, {}},
        {"--check with no file", {}, {"--check"}, "", "", USAGE, 255, {}},
        {"three operands", {}, {"-y", "a", "b", "c"}, "", "", USAGE, 255, {}},
        {"--jobs without its number", {}, {"--verify", "in.gpg", "--jobs"}, "", "", BAD_JOBS, 255, {}},
        {"--jobs 0", {}, {"--jobs", "0", "in.gpg"}, "", "", BAD_JOBS, 255, {}},
        {"--jobs of a negative number", {}, {"--jobs=-1", "in.gpg"}, "", "", BAD_JOBS, 255, {}},
        {"--jobs past the most", {}, {"--jobs=257", "in.gpg"}, "", "", BAD_JOBS, 255, {}},
        {"--jobs of a word", {}, {"--jobs", "2x", "in.gpg"}, "", "", BAD_JOBS, 255, {}},
    };
    for (const CliCase& c : cases) expect_case(c);
}

// Options may follow the operands, as in GNU tools; "--" ends them, so any
// file name can be given.
TEST(CliOptions, OperandsThatLookLikeOptions) {
    const Bytes clean = fixture("alice-public.gpg");
    const std::string checked = CHECKING + ALICE + ALICE_WORK + NO_CORRUPTIONS;
    const CliCase cases[] = {
        {"after --", {{"--help", clean}}, {"--", "--help"}, "", checked, "", 0, {{"--help", clean}}},
        {"as a path", {{"--help", clean}}, {"./--help"}, "", checked, "", 0, {{"--help", clean}}},
        {"an option after the operands is an option", {{"in.gpg", clean}}, {"in.gpg", "--strict"},
         "", checked, "", 0, {{"in.gpg", clean}}},
        {"an option between the operands", {{"in.gpg", clean}}, {"in.gpg", "-y", "--json", "out.gpg"},
         "",
         R"({"type":"summary","file":"in.gpg","format":"binary","keys":1,"findings":0,)"
         R"("result":"clean","error":null,"output":"out.gpg"})" "\n",
         "", 0, {{"in.gpg", clean}, {"out.gpg", clean}}},
        {"after -- behind an operand", {{"in.gpg", clean}}, {"in.gpg", "--", "--json"}, "",
         CHECKING + ".." + NO_CORRUPTIONS, "", 0, {{"in.gpg", clean}, {"--json", clean}}},
    };
    for (const CliCase& c : cases) expect_case(c);
}

TEST(CliOptions, YesReplacesWithoutAsking) {
    const Bytes example = read_file(EXAMPLE);
    const Bytes fixed = fixture("alice-public-repaired.gpg");
    for (const char* yes : {"-y", "--yes"}) {
        expect_case({yes, {{"in.gpg", example}, {"out.gpg", from_text("old")}}, {yes, "in.gpg", "out.gpg"},
                     "n", CHECKING + ".." + repaired("out.gpg", 1, 2), "", 2,
                     {{"in.gpg", example}, {"out.gpg", fixed}}});
        expect_case({"the same file is still refused", {{"in.gpg", example}}, {yes, "in.gpg", "./in.gpg"},
                     "", "", "Output file ./in.gpg is the same file as the input\n", 255,
                     {{"in.gpg", example}}});
    }
}

TEST(CliOptions, CheckEachFile) {
    const Bytes example = read_file(EXAMPLE);
    const Bytes clean = fixture("alice-public.gpg");
    const Bytes broken = concat({make_packet(6, Bytes(12, 4)), from_hex("00")});
    const std::vector<FileSpec> files = {{"a.gpg", example}, {"bad.gpg", broken}, {"clean.gpg", clean}};
    expect_case({"a missing and a malformed file are reported and skipped", files,
                 {"--check", "a.gpg", "missing.gpg", "bad.gpg", "clean.gpg"}, "",
                 "File: a.gpg\n" + CHECKING + ALICE + ATTACK + warning(11) + ALICE_WORK +
                     not_corrected(1, 2) + "\nFile: missing.gpg\n" + "\nFile: bad.gpg\n" + CHECKING +
                     "Primary UserID : " + "\nFile: clean.gpg\n" + CHECKING + ALICE + ALICE_WORK +
                     NO_CORRUPTIONS,
                 "Unable to open missing.gpg for input\n"
                 "Error encountered while processing file bad.gpg\n",
                 255, files});
    expect_case({"the counts add up", files, {"--check", "a.gpg", "clean.gpg", "a.gpg"}, "",
                 "File: a.gpg\n" + CHECKING + ALICE + ATTACK + warning(11) + ALICE_WORK +
                     not_corrected(1, 2) + "\nFile: clean.gpg\n" + CHECKING + ALICE + ALICE_WORK +
                     NO_CORRUPTIONS + "\nFile: a.gpg\n" + CHECKING + ALICE + ATTACK + warning(11) +
                     ALICE_WORK + not_corrected(1, 2),
                 "", 4, files});
}

// A keyring large enough to be read ahead on a thread of its own after its
// trial (4 MiB in line, then 8 MiB timed in line and 8 from the thread),
// from a file and from a pipe, in check and repair mode: the report, the
// exit status and the copy are those of --jobs 1, which reads it on the
// scan's thread alone.
TEST(CliOptions, ReadingAheadChangesNothing) {
    const Bytes example = read_file(EXAMPLE);
    Bytes large;
    while (large.size() < 24 * 1024 * 1024) large.insert(large.end(), example.begin(), example.end());
    Sandbox box;
    write_file(box / "in.gpg", large);
    const std::string piped(large.begin(), large.end());
    for (const std::vector<std::string>& args : {std::vector<std::string>{"in.gpg"}, {"--json", "in.gpg"},
                                                 {"-y", "in.gpg", "out.gpg"}, {"-"}}) {
        SCOPED_TRACE(args.back());
        std::vector<std::string> one = {"--jobs", "1"};
        one.insert(one.end(), args.begin(), args.end());
        const std::string input = args.back() == "-" ? piped : std::string();
        const Result single = box.run(one, input);
        const Bytes single_copy = args.size() == 3 ? read_file(box / "out.gpg") : Bytes();
        const Result ahead = box.run(args, input);
        EXPECT_EQ(ahead.out, single.out);
        EXPECT_EQ(ahead.err, single.err);
        EXPECT_EQ(ahead.status, single.status);
        EXPECT_EQ(ahead.status, 254);
        if (args.size() == 3) {
            EXPECT_EQ(read_file(box / "out.gpg"), single_copy);
        }
    }
}

}  // namespace
