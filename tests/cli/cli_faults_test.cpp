// End to end: faults of the input, the output and the environment, and what
// an attacker or an unlucky set-up does; no file may be lost or half written.
#include <sqlite3.h>
#include <sys/file.h>

#include <fstream>
#include <map>

#include "owned_packets.hpp"
#include "sandbox.hpp"

namespace {

// Faults that need more than files: devices, links, modes, limits.

TEST(CliFaults, DirectoryAsInput) {
    Sandbox box;
    fs::create_directory(box / "dir");
    const Result got = box.run({"dir"});
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Unable to open dir for input\n");
    EXPECT_EQ(got.status, 255);
}

TEST(CliFaults, ReadErrorIsAProcessingError) {
    Sandbox box;
    // Reading this process's own memory at offset 0 fails with EIO.
    const Result got = box.run({"/proc/self/mem"});
    EXPECT_EQ(got.out, CHECKING);
    EXPECT_EQ(got.err, "Error encountered while processing file /proc/self/mem\n");
    EXPECT_EQ(got.status, 255);
}

TEST(CliFaults, WriteFailureIsReported) {
    Sandbox box;
    // Small enough to fail at the final flush, and larger than the output
    // buffer so that a packet write fails inside the scan.
    for (const Bytes& keyring : {read_file(EXAMPLE), concat({read_file(EXAMPLE),
                                                              make_packet(11, Bytes(300000, 1)),
                                                              make_packet(13, from_text("late"))})}) {
        write_file(box / "in.gpg", keyring);
        const Result got = box.run({"in.gpg", "/dev/full"}, "y");
        EXPECT_EQ(got.out, CHECKING + "..");
        EXPECT_EQ(got.err, prompt("/dev/full") + "Error encountered while writing file /dev/full\n");
        EXPECT_EQ(got.status, 255);
    }
}

TEST(CliFaults, OutputThatIsTheInputIsRefused) {
    const Bytes example = read_file(EXAMPLE);
    for (const char* spelling : {"in.gpg", "./in.gpg", "hard.gpg", "soft.gpg", "../work/in.gpg"}) {
        Sandbox box;
        write_file(box / "in.gpg", example);
        fs::create_hard_link(box / "in.gpg", box / "hard.gpg");
        fs::create_symlink("in.gpg", box / "soft.gpg");
        const Result got = box.run({"in.gpg", spelling}, "y");
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, std::string("Output file ") + spelling + " is the same file as the input\n");
        EXPECT_EQ(got.status, 255);
        EXPECT_EQ(read_file(box / "in.gpg"), example) << spelling;
    }
}

TEST(CliFaults, AnyExistingNameBringsThePrompt) {
    Sandbox box;
    const Bytes example = read_file(EXAMPLE);
    write_file(box / "in.gpg", example);
    fs::create_symlink("nowhere.gpg", box / "dangling.gpg");
    write_file(box / "unreadable.gpg", from_text("keep"));
    fs::permissions(box / "unreadable.gpg", fs::perms::owner_write);

    Result got = box.run({"in.gpg", "dangling.gpg"}, "n");
    EXPECT_EQ(got.err, prompt("dangling.gpg"));
    EXPECT_EQ(got.status, 255);
    EXPECT_TRUE(fs::is_symlink(box / "dangling.gpg"));
    EXPECT_FALSE(fs::exists(box / "nowhere.gpg"));

    got = box.run({"in.gpg", "unreadable.gpg"}, "");
    EXPECT_EQ(got.err, prompt("unreadable.gpg"));
    EXPECT_EQ(got.status, 255);

    // Standard input that cannot be read answers no.
    got = box.run({"in.gpg", "unreadable.gpg"}, "", Input::WRITE_ONLY);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, prompt("unreadable.gpg"));
    EXPECT_EQ(got.status, 255);
    fs::permissions(box / "unreadable.gpg", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(box / "unreadable.gpg"), from_text("keep"));
}

TEST(CliFaults, NewOutputTakesTheInputsPermissions) {
    struct Case {
        mode_t input;
        mode_t output;
    };
    const Case cases[] = {{0600, 0600}, {0644, 0644}, {0755, 0644}, {0666, 0644}};
    for (const Case& c : cases) {
        Sandbox box;
        write_file(box / "in.gpg", read_file(EXAMPLE));
        chmod((box / "in.gpg").c_str(), c.input);
        const mode_t old_umask = umask(022);
        box.run({"in.gpg", "out.gpg"});
        umask(old_umask);
        struct stat info {};
        ASSERT_EQ(stat((box / "out.gpg").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.output) << std::oct << c.input;
    }
    // A replaced file keeps its own permissions.
    Sandbox box;
    write_file(box / "in.gpg", read_file(EXAMPLE));
    write_file(box / "out.gpg", from_text("old"));
    chmod((box / "out.gpg").c_str(), 0640);
    EXPECT_EQ(box.run({"in.gpg", "out.gpg"}, "y").status, 2);
    struct stat info {};
    ASSERT_EQ(stat((box / "out.gpg").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A declared body of 0xFFFFFFE0 octets costs only what the file holds.
TEST(CliFaults, HugeDeclaredLengthIsReadShort) {
#ifdef KEYRING_CHECK_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory needs more address space";
#endif
    Sandbox box;
    write_file(box / "in.gpg", from_hex("b6 ff ff ff e0 41 6c 69 63 65"));
    const Result got = box.run({"in.gpg", "out.gpg"}, "", Input::TEXT, 256u << 20);
    EXPECT_EQ(got.out, CHECKING + "." + NO_CORRUPTIONS);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(read_file(box / "out.gpg"), from_hex("b6 00 00 00 05 41 6c 69 63 65"));
}

// The names in the working folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

bool is_temporary_name(const std::string& name) {
    const std::string prefix = ".out.gpg.keyring-check-";
    return name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 6;
}

// A keyring of many packets, large enough that its copy is written out
// several times before the scan ends.
Bytes large_keyring(size_t keys) {
    Bytes keyring;
    const Bytes key = make_packet(6, Bytes(400, 4));
    const Bytes uid = make_packet(13, from_text("Large <large@example.org>"));
    const Bytes sig = make_signature_packet(make_subpacket(16, from_hex("1122334455667788")));
    const Bytes one = concat({key, uid, sig});
    keyring.reserve(one.size() * keys);
    for (size_t i = 0; i < keys; ++i) keyring.insert(keyring.end(), one.begin(), one.end());
    return keyring;
}

// A failure leaves OUTFILE exactly as it was, absent if it was absent, and no
// temporary file beside it.
TEST(CliAtomicOutput, FailuresLeaveTheOutputAsItWas) {
    const Bytes broken = concat({read_file(EXAMPLE), from_hex("00")});
    const Bytes old = from_text("old contents");
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "OUTFILE existed" : "no OUTFILE");
        std::vector<FileSpec> before = {{"in.gpg", broken}};
        if (existed) before.push_back({"out.gpg", old});
        expect_case({"processing error", before, {"in.gpg", "out.gpg"}, "y", CHECKING + "..",
                     (existed ? prompt("out.gpg") : "") + "Error encountered while processing file in.gpg\n",
                     255, before});

        // Writes past 64 KiB fail, as on a full disk, whatever the disk.
        Sandbox box;
        const Bytes keyring = large_keyring(400);
        write_file(box / "in.gpg", keyring);
        if (existed) write_file(box / "out.gpg", old);
        const Result got = box.run({"in.gpg", "out.gpg"}, "y", Input::TEXT, 0, 64 * 1024);
        EXPECT_EQ(got.err, (existed ? prompt("out.gpg") : "") +
                               "Error encountered while writing file out.gpg\n");
        EXPECT_EQ(got.status, 255);
        EXPECT_EQ(names_in(box.work()), existed ? (std::vector<std::string>{"in.gpg", "out.gpg"})
                                                : std::vector<std::string>{"in.gpg"});
        if (existed) {
            EXPECT_EQ(read_file(box / "out.gpg"), old);
        }
    }
}

// Starts `keyring-check -y in.fifo out.gpg` in the box, reading a FIFO that
// `*writer` feeds (held open for reading too, so the tool waits for more),
// with no core dumps, and SIGHUP ignored if asked.
pid_t start_fifo_repair(const Sandbox& box, int* writer, bool ignore_hangup) {
    const std::string fifo = (box / "in.fifo").string();
    if (mkfifo(fifo.c_str(), 0600) != 0) return -1;
    *writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(box.work().c_str()) != 0) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (ignore_hangup) signal(SIGHUP, SIG_IGN);
        execl(getenv("KEYRING_CHECK"), "keyring-check", "-y", "in.fifo", "out.gpg", nullptr);
        _exit(127);
    }
    return pid;
}

// A repair stopped by a signal halfway: SIGTERM, SIGINT and SIGHUP remove the
// temporary file; SIGKILL cannot, and leaves one, recognisably the tool's.
// Either way OUTFILE keeps its old bytes.
TEST(CliAtomicOutput, InterruptedRepair) {
    const Bytes keyring = large_keyring(4000);  // about 2 MB
    // Every signal whose default action ends the process removes the
    // temporary file, but SIGKILL, which cannot be caught.
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGABRT, SIGUSR1,
                                    SIGALRM, SIGRTMIN, SIGKILL}) {
        for (const bool existed : {true, false}) {
            SCOPED_TRACE(std::string(strsignal(signal_number)) + (existed ? ", OUTFILE existed" : ""));
            Sandbox box;
            if (existed) write_file(box / "out.gpg", from_text("old"));
            int writer = -1;
            const pid_t pid = start_fifo_repair(box, &writer, false);
            // Feed the keyring a piece at a time until part of the copy is on
            // disk; the writer keeps the FIFO open, so the tool waits for more.
            const auto copying = [&box] {
                for (const std::string& name : names_in(box.work())) {
                    if (is_temporary_name(name) && fs::file_size(box / name) > 0) return true;
                }
                return false;
            };
            constexpr size_t PIECE = 16 * 1024;
            size_t fed = 0;
            while (!copying() && fed < keyring.size()) {
                ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "keyring-check ended early";
                const size_t n = std::min(PIECE, keyring.size() - fed);
                ASSERT_EQ(write(writer, keyring.data() + fed, n), static_cast<ssize_t>(n));
                fed += n;
            }
            for (int waited = 0; waited < 500 && !copying(); ++waited) usleep(10000);
            ASSERT_LT(fed, keyring.size()) << "the whole input was needed before any output";
            EXPECT_TRUE(copying()) << "no temporary file is being written";
            kill(pid, signal_number);
            int status = 0;
            waitpid(pid, &status, 0);
            close(writer);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number);

            std::vector<std::string> expected = {"in.fifo"};
            if (existed) expected.push_back("out.gpg");
            std::vector<std::string> left;
            int temporaries = 0;
            for (const std::string& name : names_in(box.work())) {
                if (is_temporary_name(name)) {
                    ++temporaries;
                } else {
                    left.push_back(name);
                }
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(left, expected);
            EXPECT_EQ(temporaries, signal_number == SIGKILL ? 1 : 0);
            if (existed) {
                EXPECT_EQ(read_file(box / "out.gpg"), from_text("old"));
            }
        }
    }
}

// A signal ignored at start (as under nohup) stays ignored during a repair.
TEST(CliAtomicOutput, IgnoredSignalStaysIgnored) {
    const Bytes keyring = large_keyring(4000);
    Sandbox box;
    int writer = -1;
    const pid_t pid = start_fifo_repair(box, &writer, true);
    const std::string fifo = (box / "in.fifo").string();
    const size_t half = keyring.size() / 2;
    ASSERT_EQ(write(writer, keyring.data(), half), static_cast<ssize_t>(half));
    bool temporary = false;
    for (int waited = 0; waited < 500 && !temporary; ++waited) {
        for (const std::string& name : names_in(box.work())) temporary |= is_temporary_name(name);
        if (!temporary) usleep(10000);
    }
    ASSERT_TRUE(temporary);
    kill(pid, SIGHUP);
    // The repair goes on to the end of its input.
    const int finisher = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    close(writer);
    size_t fed = half;
    while (fed < keyring.size()) {
        const ssize_t put = write(finisher, keyring.data() + fed, keyring.size() - fed);
        ASSERT_GT(put, 0);
        fed += static_cast<size_t>(put);
    }
    close(finisher);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(box / "out.gpg"), keyring);
}

TEST(CliAtomicOutput, LinksModesAndDevices) {
    const Bytes example = read_file(EXAMPLE);
    const Bytes fixed = fixture("alice-public-repaired.gpg");
    {
        SCOPED_TRACE("a symbolic link stays a link, and its target is replaced");
        Sandbox box;
        write_file(box / "in.gpg", example);
        fs::create_directory(box / "keys");
        write_file(box / "keys/target.gpg", from_text("old"));
        chmod((box / "keys/target.gpg").c_str(), 0604);
        fs::create_symlink("keys/target.gpg", box / "link.gpg");
        const Result got = box.run({"in.gpg", "link.gpg"}, "y");
        EXPECT_EQ(got.status, 2);
        EXPECT_TRUE(fs::is_symlink(box / "link.gpg"));
        EXPECT_EQ(fs::read_symlink(box / "link.gpg"), "keys/target.gpg");
        EXPECT_EQ(read_file(box / "keys/target.gpg"), fixed);
        EXPECT_EQ(names_in(box / "keys"), std::vector<std::string>{"target.gpg"});
        struct stat info{};
        ASSERT_EQ(stat((box / "keys/target.gpg").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0604u) << "the replaced file keeps its mode";
    }
    {
        SCOPED_TRACE("a link that points nowhere gets its target made");
        Sandbox box;
        write_file(box / "in.gpg", example);
        fs::create_symlink("made.gpg", box / "dangling.gpg");
        EXPECT_EQ(box.run({"-y", "in.gpg", "dangling.gpg"}).status, 2);
        EXPECT_TRUE(fs::is_symlink(box / "dangling.gpg"));
        EXPECT_EQ(read_file(box / "made.gpg"), fixed);
    }
    expect_case({"/dev/null is written directly", {{"in.gpg", example}}, {"-y", "in.gpg", "/dev/null"},
                 "", CHECKING + ".." + repaired("/dev/null", 1, 2), "", 2, {{"in.gpg", example}}});
}

// A report that cannot be written is no success, in any mode.
TEST(CliAtomicOutput, ReportToAFullDisk) {
    const Bytes example = read_file(EXAMPLE);
    const Bytes clean = fixture("alice-public.gpg");
    const std::string error = "Error encountered while writing standard output\n";
    struct Case {
        const char* name;
        Bytes input;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"check, clean", clean, {"in.gpg"}},
        {"check, corrupt", example, {"in.gpg"}},
        {"repair", example, {"in.gpg", "out.gpg"}},
        {"json", example, {"--json", "in.gpg"}},
        {"help", clean, {"--help"}},
        {"version", clean, {"--version"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        write_file(box / "in.gpg", c.input);
        const Result got = box.run(c.args, "", Input::TEXT, 0, 0, "/dev/full");
        EXPECT_EQ(got.err, error);
        EXPECT_EQ(got.status, 255);
        if (c.args.size() == 2 && c.args[1] == "out.gpg") {
            EXPECT_EQ(read_file(box / "out.gpg"), fixture("alice-public-repaired.gpg"));
        }
    }
}

// What the tool meets as an attacker or an unlucky environment sets it up.

// Descriptors 0 to 2 closed at start: the temporary file must not take one of
// their numbers, or the report would land in the repaired copy.
TEST(CliHostile, ClosedStandardDescriptors) {
    const Bytes example = read_file(EXAMPLE);
    const Bytes fixed = fixture("alice-public-repaired.gpg");
    for (const std::vector<int>& closed : {std::vector<int>{0}, {1}, {2}, {0, 1, 2}}) {
        SCOPED_TRACE("closed: " + std::to_string(closed.size()) + " from " + std::to_string(closed[0]));
        Sandbox box;
        write_file(box / "in.gpg", example);
        box.close_descriptors(closed);
        const Result got = box.run({"--json", "in.gpg", "out.gpg"});
        EXPECT_EQ(got.status, 2);
        EXPECT_EQ(read_file(box / "out.gpg"), fixed);
        EXPECT_EQ(names_in(box.work()), (std::vector<std::string>{"in.gpg", "out.gpg"}));
    }
}

// The prompt's answer must never come from the keyring, whatever name
// standard input has; an answer is a whole line.
TEST(CliHostile, PromptNeverReadsTheKeyring) {
    const Bytes example = read_file(EXAMPLE);
    const Bytes old = from_text("old");
    const std::string refused =
        "Output file out.gpg already exists, and standard input is the keyring: give --yes to replace it\n";
    // The keyring starts "y": read as an answer it would say yes.
    const Bytes keyring_saying_yes = concat({from_text("Your new key:\n"), read_file(DATA / "armor" / "public.asc")});
    const std::string text(keyring_saying_yes.begin(), keyring_saying_yes.end());
    for (const char* name : {"/dev/stdin", "/proc/self/fd/0"}) {
        expect_case({name, {{"out.gpg", old}}, {name, "out.gpg"}, text, "", refused, 255, {{"out.gpg", old}}});
    }
    {
        SCOPED_TRACE("standard input closed, INFILE opened on descriptor 0");
        Sandbox box;
        write_file(box / "in.asc", keyring_saying_yes);
        write_file(box / "out.gpg", old);
        box.close_descriptors({0});
        const Result got = box.run({"in.asc", "out.gpg"});
        EXPECT_EQ(got.err, prompt("out.gpg"));
        EXPECT_EQ(got.status, 255);
        EXPECT_EQ(read_file(box / "out.gpg"), old);
    }
    {
        SCOPED_TRACE("a whole answer line is read, and nothing after it");
        Sandbox box;
        write_file(box / "in.gpg", example);
        write_file(box / "out.gpg", old);
        write_file(box / "answer", from_text("yes\nls\n"));
        const int answer = open((box / "answer").c_str(), O_RDONLY);
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(box.work().c_str()) != 0) _exit(127);
            const int null = open("/dev/null", O_WRONLY);
            dup2(answer, 0), dup2(null, 1), dup2(null, 2);
            execl(getenv("KEYRING_CHECK"), "keyring-check", "in.gpg", "out.gpg", nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
        EXPECT_EQ(lseek(answer, 0, SEEK_CUR), 4) << "the shell gets the next line whole";
        close(answer);
        EXPECT_EQ(read_file(box / "out.gpg"), fixture("alice-public-repaired.gpg"));
    }
}

// OUTFILE that is standard output under another name: the report goes to
// standard error, as with "-", and no prompt is shown.
TEST(CliHostile, OutputThatIsStandardOutput) {
    const Bytes example = read_file(EXAMPLE);
    Sandbox box;
    write_file(box / "in.gpg", example);
    write_file(box / "out.gpg", from_text("old"));
    const Result got = box.run({"in.gpg", "/dev/stdout"}, "", Input::TEXT, 0, 0, (box / "out.gpg").c_str());
    EXPECT_EQ(got.err, CHECKING + ".." + repaired("/dev/stdout", 1, 2));
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(read_file(box / "out.gpg"), fixture("alice-public-repaired.gpg"));
}

// Names of any length get a temporary file that fits beside them; a link
// loop, or a link the kernel would not follow in a shared sticky directory,
// is no place to write.
TEST(CliHostile, OutputNamesAndLinks) {
    const Bytes example = read_file(EXAMPLE);
    const Bytes fixed = fixture("alice-public-repaired.gpg");
    {
        SCOPED_TRACE("a name of 255 octets");
        const std::string name(255, 'k');
        expect_case({"long new name", {{"in.gpg", example}}, {"in.gpg", name}, "",
                     CHECKING + ".." + repaired(name, 1, 2), "", 2, {{"in.gpg", example}, {name, fixed}}});
        expect_case({"long existing name", {{"in.gpg", example}, {name, from_text("old")}}, {"-y", "in.gpg", name},
                     "", CHECKING + ".." + repaired(name, 1, 2), "", 2, {{"in.gpg", example}, {name, fixed}}});
    }
    {
        SCOPED_TRACE("a link loop");
        Sandbox box;
        write_file(box / "in.gpg", example);
        fs::create_symlink("b.gpg", box / "a.gpg");
        fs::create_symlink("a.gpg", box / "b.gpg");
        const Result got = box.run({"-y", "in.gpg", "a.gpg"});
        EXPECT_EQ(got.err, "Unable to open a.gpg for output\n");
        EXPECT_EQ(got.status, 255);
        EXPECT_TRUE(fs::is_symlink(box / "a.gpg") && fs::is_symlink(box / "b.gpg"));
        EXPECT_EQ(names_in(box.work()), (std::vector<std::string>{"a.gpg", "b.gpg", "in.gpg"}));
    }
    for (const bool own_link : {false, true}) {
        SCOPED_TRACE(own_link ? "the caller's link in a sticky shared directory"
                              : "another user's link in a sticky shared directory");
        Sandbox box;
        write_file(box / "in.gpg", example);
        fs::create_directory(box / "shared");
        chmod((box / "shared").c_str(), 01777);
        write_file(box / "victim.gpg", from_text("precious"));
        fs::create_symlink("../victim.gpg", box / "shared/out.gpg");
        if (!own_link) {
            ASSERT_EQ(lchown((box / "shared/out.gpg").c_str(), NOBODY, NOBODY), 0);
        }
        const Result got = box.run({"-y", "in.gpg", "shared/out.gpg"});
        EXPECT_EQ(got.status, own_link ? 2 : 255);
        EXPECT_EQ(got.err, own_link ? "" : "Unable to open shared/out.gpg for output\n");
        EXPECT_EQ(read_file(box / "victim.gpg"), own_link ? fixed : from_text("precious"));
    }
}

// A keyblock past what memory holds is kept in an unnamed file in TMPDIR
// while it is judged (verified, and linted as flooded and repaired), and
// none is left behind; where none can be made, the run is an error, never a
// keyblock passed unjudged.
TEST(CliFaults, KeyblockPastMemoryNeedsATemporaryFile) {
    // Alice's key with Bob's certification copied 50,000 times.
    const std::vector<OwnedPacket> alice = packets_of(fixture("alice-certified.gpg"), false);
    ASSERT_EQ(alice[3].tag, TAG_SIGNATURE);
    std::vector<OwnedPacket> flooded(alice.begin(), alice.begin() + 3);
    flooded.insert(flooded.end(), 50000, alice[3]);
    flooded.insert(flooded.end(), alice.begin() + 4, alice.end());
    Bytes keyring;
    for (const OwnedPacket& packet : flooded) {
        const Bytes one = make_packet(packet.tag, packet.body);
        keyring.insert(keyring.end(), one.begin(), one.end());
    }
    ASSERT_GT(keyring.size(), 5u << 20);
    Sandbox box;
    write_file(box / "big.gpg", keyring);
    fs::create_directory(box / "tmp");
    box.set_environment("TMPDIR", (box / "tmp").string());
    const Result held = box.run({"--verify", "big.gpg"});
    EXPECT_EQ(held.out, CHECKING + ALICE + ALICE_WORK + NO_CORRUPTIONS +
                            "Signatures verified : 3 good, 0 bad, 50000 without their key, 0 unsupported\n");
    EXPECT_EQ(held.err, "");
    EXPECT_EQ(held.status, 0);
    EXPECT_TRUE(names_in(box / "tmp").empty());
    // Flooded: lint's repair, read back from the file, keeps the key's own.
    const Result linted = box.run({"--lint", "--strip", "-y", "big.gpg", "out.gpg"});
    EXPECT_EQ(linted.status, 1) << linted.out;
    Bytes own;
    for (size_t i = 0; i < alice.size(); ++i) {
        if (i == 3) continue;
        const Bytes one = make_packet(alice[i].tag, alice[i].body);
        own.insert(own.end(), one.begin(), one.end());
    }
    EXPECT_EQ(read_file(box / "out.gpg"), own);
    EXPECT_TRUE(names_in(box / "tmp").empty());
    box.set_environment("TMPDIR", (box / "missing").string());
    for (const char* mode : {"--verify", "--lint"}) {
        const Result none = box.run({mode, "big.gpg"});
        EXPECT_EQ(none.out, CHECKING) << mode;
        EXPECT_EQ(none.err, "Error encountered while processing file big.gpg\n");
        EXPECT_EQ(none.status, 255);
    }
}

// Without a temporary file beside OUTFILE (a folder the user may not write),
// the copy is made whole in TMPDIR and only then written over OUTFILE; a
// failure before that leaves OUTFILE as it was, never truncated.
TEST(CliHostile, NoTemporaryFileBesideTheOutput) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    const Bytes example = read_file(EXAMPLE);
    const Bytes old = from_text("old contents");
    const Bytes broken = concat({example, from_hex("00")});
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "a processing error" : "a repair");
        Sandbox box;
        box.as_user(NOBODY);
        write_file(box / "in.gpg", fails ? broken : example);
        fs::create_directory(box / "locked");
        write_file(box / "locked/out.gpg", old);
        ASSERT_EQ(chown((box / "locked/out.gpg").c_str(), NOBODY, NOBODY), 0);
        chmod((box / "locked").c_str(), 0555);
        fs::create_directory(box / "tmp");
        ASSERT_EQ(chown((box / "tmp").c_str(), NOBODY, NOBODY), 0);
        box.set_environment("TMPDIR", (box / "tmp").string());
        const Result got = box.run({"-y", "in.gpg", "locked/out.gpg"});
        EXPECT_EQ(got.status, fails ? 255 : 2);
        EXPECT_EQ(got.err, fails ? "Error encountered while processing file in.gpg\n" : "");
        EXPECT_EQ(read_file(box / "locked/out.gpg"), fails ? old : fixture("alice-public-repaired.gpg"));
        EXPECT_TRUE(names_in(box / "tmp").empty()) << "the copy in TMPDIR is removed";
    }
}

// A non-root user who replaces another user's file cannot give the copy its
// owner: a note says so.
TEST(CliHostile, OwnerThatCannotBeKept) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    const Bytes example = read_file(EXAMPLE);
    Sandbox box;
    box.as_user(NOBODY);
    write_file(box / "in.gpg", example);
    write_file(box / "out.gpg", from_text("old"));
    chmod((box / "out.gpg").c_str(), 0666);
    const Result got = box.run({"-y", "in.gpg", "out.gpg"});
    EXPECT_EQ(got.err, "Note: the owner and group of out.gpg could not be kept\n");
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(read_file(box / "out.gpg"), fixture("alice-public-repaired.gpg"));
}

// --json with the copy on standard output: standard error carries JSON
// Lines only, notes and errors among them.
TEST(CliHostile, JsonOnStandardErrorIsJsonLines) {
    Sandbox box;
    write_file(box / "in.asc", read_file(DATA / "armor" / "wrong-crc.asc"));
    const Result got = box.run({"--json", "in.asc", "-"});
    EXPECT_EQ(got.status, 2);
    std::istringstream lines(got.err);
    std::vector<std::string> types;
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << line;
        types.push_back(record["type"]);
        if (record["type"] == "note") {
            EXPECT_EQ(record["message"],
                      "Note: the armor checksum of block 1 in in.asc does not match; the block was checked all the same");
        }
    }
    EXPECT_EQ(types, (std::vector<std::string>{"finding", "finding", "note", "summary"}));
    const Result failed = box.run({"--json", "missing.gpg", "-"});
    EXPECT_EQ(failed.status, 255);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err,
              R"({"type":"error","file":"missing.gpg","message":"Unable to open missing.gpg for input"})" "\n"
              R"({"type":"summary","file":"missing.gpg","format":"binary","keys":0,"findings":0,)"
              R"("result":"error","error":"Unable to open missing.gpg for input","output":"-"})" "\n");
}

// File names are shown as user IDs are: a name cannot forge a report line or
// drive the terminal; JSON gives a name that is not UTF-8 exactly, in hex.
TEST(CliHostile, FileNamesInTheReport) {
    const Bytes clean = fixture("alice-public.gpg");
    const std::string forged = "a.gpg\nFile: b.gpg\xc2\x9b";
    expect_case({"a newline and a C1 control", {{forged, clean}}, {"--check", forged}, "",
                 "File: a.gpg\\x0aFile: b.gpg\\xc2\\x9b\n" + CHECKING + ALICE + ALICE_WORK + NO_CORRUPTIONS, "",
                 0, {{forged, clean}}});
    expect_case({"in an error", {}, {"missing\x1b[2J.gpg"}, "", "",
                 "Unable to open missing\\x1b[2J.gpg for input\n", 255, {}});
    Sandbox box;
    write_file(box / "\xff.gpg", clean);
    const Result got = box.run({"--json", "\xff.gpg"});
    const nlohmann::json summary = nlohmann::json::parse(got.out);
    EXPECT_EQ(summary["file"], "\xef\xbf\xbd.gpg");
    EXPECT_EQ(summary["file_hex"], "FF2E677067");
    const Result plain = box.run({"--json", "in.gpg"});
    EXPECT_FALSE(nlohmann::json::parse(plain.out.substr(0, plain.out.find('\n'))).contains("file_hex"));
}

// gpg reads as text whatever does not start like binary OpenPGP data; so does
// the tool, so an armored attack behind a few binary-looking octets is found.
TEST(CliHostile, TextBehindBinaryLookingOctets) {
    const Bytes armor = read_file(DATA / "armor" / "public.asc");
    Sandbox box;
    write_file(box / "plain.asc", armor);
    // An octet that names packet type 60, then the armored attacked key.
    write_file(box / "hidden.asc", concat({from_hex("fc ff ff ff ff 00 0a"), armor}));
    const Result plain = box.run({"plain.asc"});
    const Result hidden = box.run({"hidden.asc"});
    EXPECT_NE(plain.status, 0);
    EXPECT_EQ(hidden.out, plain.out);
    EXPECT_EQ(hidden.status, plain.status);
}

// A regular file that ends before the size it had when opened was cut while
// being read: a processing error, not a clean partial copy.
TEST(CliHostile, FileThatShrinksWhileRead) {
    Sandbox box;
    write_file(box / "in.gpg", large_keyring(4000));
    write_file(box / "out.gpg", from_text("old"));
    // The file is cut while the tool, which has opened it, waits at the prompt.
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const fs::path err = box.root() / "stderr";
    write_file(err, {});
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(box.work().c_str()) != 0) _exit(127);
        const int null = open("/dev/null", O_WRONLY);
        const int to_err = open(err.c_str(), O_WRONLY);
        dup2(answer[0], 0), dup2(null, 1), dup2(to_err, 2);
        close(answer[1]);
        execl(getenv("KEYRING_CHECK"), "keyring-check", "in.gpg", "out.gpg", nullptr);
        _exit(127);
    }
    close(answer[0]);
    for (int waited = 0; waited < 1000 && read_text(err).empty(); ++waited) usleep(10000);
    EXPECT_EQ(read_text(err), "Output file out.gpg already exists.  Overwrite? [y/N] ");
    ASSERT_EQ(truncate((box / "in.gpg").c_str(), 1000), 0);
    ASSERT_EQ(write(answer[1], "y\n", 2), 2);
    close(answer[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    EXPECT_EQ(read_text(err), prompt("out.gpg") + "Error encountered while processing file in.gpg\n");
    EXPECT_EQ(read_file(box / "out.gpg"), from_text("old"));
}

// A key inside a compressed packet is checked as the plain keyring is, and
// repaired into the plain keyring's repair.
TEST(CliHostile, CompressedKeyring) {
    const Bytes example = read_file(EXAMPLE);
    for (const char* name : {"example-zip.gpg", "example-zlib.gpg", "example-bzip2.gpg"}) {
        SCOPED_TRACE(name);
        const Bytes compressed = read_file(DATA / "compressed" / name);
        expect_case({"check", {{"in.gpg", compressed}}, {"in.gpg"}, "",
                     CHECKING + ALICE + ATTACK + warning(11) + ALICE_WORK + not_corrected(1, 2), "", 2,
                     {{"in.gpg", compressed}}});
        expect_case({"repair", {{"in.gpg", compressed}}, {"in.gpg", "out.gpg"}, "",
                     CHECKING + ".." + repaired("out.gpg", 1, 2), "", 2,
                     {{"in.gpg", compressed}, {"out.gpg", fixture("alice-public-repaired.gpg")}}});
    }
    const Bytes nested = concat({from_hex("c8 ff 00 00 00 03 00 a3 00")});
    expect_case({"nested", {{"in.gpg", nested}}, {"in.gpg"}, "", CHECKING,
                 "Error encountered while processing file in.gpg\n", 255, {{"in.gpg", nested}}});
}

// Armor memory stays bounded under a 128 MiB address-space limit. A check
// keeps no text outside the blocks and reads long lines in bounded pieces:
// 300 MB of text in one line is read to its key block. A repair keeps the
// text around the blocks in a spool: 150 MB of it is copied around the
// repaired block.
TEST(CliHostile, ArmorMemoryIsBounded) {
#ifdef KEYRING_CHECK_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory needs more address space";
#endif
    Sandbox box;
    const Bytes armor = read_file(DATA / "armor" / "public.asc");
    write_file(box / "plain.asc", armor);
    const Result plain = box.run({"plain.asc"});
    ASSERT_EQ(box.run({"plain.asc", "plain-repaired.asc"}).status, plain.status);
    {
        SCOPED_TRACE("check");
        {
            std::ofstream file(box / "big.asc", std::ios::binary);
            const std::string piece(1 << 20, 'x');
            for (int i = 0; i < 300; ++i) file << piece;
            file << "\n-----BEGIN PGP PUBLIC KEY BLOCK-----" << std::string(1000, ' ') << "\n";
            const std::string text(armor.begin(), armor.end());
            file << text.substr(text.find('\n') + 1);
            for (int i = 0; i < 10; ++i) file << piece << "\n";
        }
        const Result big = box.run({"big.asc"}, "", Input::TEXT, 128u << 20);
        EXPECT_EQ(big.out, plain.out);
        EXPECT_EQ(big.err, "");
        EXPECT_EQ(big.status, plain.status);
        fs::remove(box / "big.asc");
    }
    SCOPED_TRACE("repair");
    const Bytes repaired_block = read_file(box / "plain-repaired.asc");
    std::string before(100 << 20, 'b');
    before.back() = '\n';
    const std::string after(50 << 20, 'a');
    {
        std::ofstream file(box / "big.asc", std::ios::binary);
        file << before << std::string(armor.begin(), armor.end()) << after;
    }
    box.set_environment("TMPDIR", box.root().string());
    const Result big = box.run({"big.asc", "big-repaired.asc"}, "", Input::TEXT, 128u << 20);
    EXPECT_EQ(big.err, "");
    EXPECT_EQ(big.status, plain.status);
    const Bytes got = read_file(box / "big-repaired.asc");
    ASSERT_EQ(got.size(), before.size() + repaired_block.size() + after.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), got.begin()));
    EXPECT_TRUE(std::equal(repaired_block.begin(), repaired_block.end(), got.begin() + static_cast<long>(before.size())));
    EXPECT_TRUE(std::equal(after.begin(), after.end(), got.end() - static_cast<long>(after.size())));
    EXPECT_EQ(names_in(box.root()).size(), 4u) << "no spool left in TMPDIR";
}

}  // namespace

namespace {

// A store repaired where it lies: stripped, the replaced file kept as
// FILE~, no lock left behind, the file's mode kept.
TEST(CliInPlace, RepairsStoresWhereTheyLie) {
    const Bytes attacked = fixture("alice-certified-attacked.gpg");
    const Bytes stripped = without_trust_after(fixture("alice-certified.gpg"), {0, 1, 2, 3});
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Bytes>> files;
        std::string operand;
        std::string store;  // the file repaired
        std::string heading;
    };
    const Case cases[] = {
        {"a keyring", {{"k.gpg", attacked}}, "k.gpg", "k.gpg", ""},
        {"a GnuPG home's keybox", {{"home/pubring.kbx", read_file(DATA / "keybox" / "attacked.kbx")}}, "home",
         "home/pubring.kbx", "File: home/pubring.kbx\n"},
        {"keyboxd's database", {{"pubring.db", read_file(DATA / "keyboxd" / "attacked.db")}}, "pubring.db",
         "pubring.db", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        fs::create_directories(box / "home");
        for (const auto& [name, content] : c.files) write_file(box / name, content);
        fs::permissions(box / c.store, fs::perms::owner_read | fs::perms::owner_write);
        const Bytes before = read_file(box / c.store);
        const Result got = box.run({"--in-place", c.operand});
        EXPECT_EQ(got.out, c.heading + CHECKING + (c.store == "home/pubring.kbx" || c.store == "pubring.db" ? "..." : "..") +
                               repaired_in_place(c.store, c.store + "~", c.store == "k.gpg" ? 1 : 2, 4));
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, 4);
        EXPECT_EQ(read_file(box / (c.store + "~")), before);
        EXPECT_EQ(box.run({c.store}).status, 0) << "the store checks clean";
        if (c.store == "k.gpg") {
            EXPECT_EQ(read_file(box / c.store), stripped);
        }
        EXPECT_EQ(fs::status(box / c.store).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(fs::exists(box / (c.store + ".lock")));
        // A second run finds nothing, and leaves the file and its backup.
        const Result again = box.run({"--in-place", c.operand});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(read_file(box / (c.store + "~")), before);
        size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(box / ".")) files += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, c.files.size() + 1) << "the store and its backup, nothing else";
    }
}

// GnuPG's lock: a live holder is named and refused, a dead one's lock on
// this host is taken over, another host's is refused; a refusal leaves the
// file and the lock as they were.
TEST(CliInPlace, TakesGnupgsLock) {
    const Bytes attacked = fixture("alice-certified-attacked.gpg");
    Sandbox box;
    write_file(box / "k.gpg", attacked);
    const pid_t holder = fork();
    if (holder == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(holder, 0);
    usleep(100000);  // the child is sleep by now
    write_lock(box / "k.gpg.lock", holder, this_host());
    const Result held = box.run({"--in-place", "k.gpg"});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(held.out, "");
    EXPECT_EQ(held.err, "k.gpg is locked by process " + std::to_string(holder) +
                            " (sleep): let it finish, or stop it (gpgconf --kill all stops GnuPG's)\n");
    EXPECT_EQ(held.status, 255);
    EXPECT_EQ(read_file(box / "k.gpg"), attacked);
    EXPECT_TRUE(fs::exists(box / "k.gpg.lock"));

    write_lock(box / "k.gpg.lock", 12, "another-host");
    const Result elsewhere = box.run({"--in-place", "k.gpg"});
    EXPECT_EQ(elsewhere.err, "k.gpg is locked by process 12 on host another-host: a lock of another host is not "
                             "taken over\n");
    EXPECT_EQ(elsewhere.status, 255);
    EXPECT_EQ(read_file(box / "k.gpg"), attacked);

    // The holder is gone now: its lock is stale.
    write_lock(box / "k.gpg.lock", holder, this_host());
    const Result stale = box.run({"--in-place", "k.gpg"});
    EXPECT_EQ(stale.status, 4);
    EXPECT_EQ(read_file(box / "k.gpg~"), attacked);
    EXPECT_FALSE(fs::exists(box / "k.gpg.lock"));
}

// The whole packets of one type, header and body, in order.
Bytes packets_of_type(const Bytes& keyring, uint8_t tag) {
    MemorySource source(keyring.data(), keyring.size());
    PacketReader reader(source);
    Bytes found;
    Packet packet{};
    while (reader.next(&packet) == ReadResult::PACKET) {
        if (packet.header.tag != tag) continue;
        found.insert(found.end(), packet.body.data - packet.header_size, packet.body.data + packet.body.size);
    }
    return found;
}

// Every file under `folder`, by its name there, with its content.
std::map<std::string, Bytes> files_under(const fs::path& folder) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
    }
    return files;
}

// A certificate directory is repaired certificate by certificate under its
// flock: each flagged certificate is stripped where it lies, with no backup
// beside it (the store holds certificates only); trust-root's secret key is
// copied through; a certificate under another key's name is left as it was,
// and the run fails after repairing the rest.
TEST(CliInPlace, CertificateDirectory) {
    const std::string alice = "1697596f24affe1f7d0658ec05cd9662e2458f28";
    const std::string bob = "6d2e1734727041c6fd59382be2016c391f3f7464";
    const std::string misnamed = "ab" + std::string(38, '0');
    const auto certificate = [](const std::string& fingerprint) {
        return "certd/" + fingerprint.substr(0, 2) + "/" + fingerprint.substr(2);
    };
    const Bytes attacked = fixture("alice-certified-attacked.gpg");
    const Bytes secret = fixture("alice-secret-keyflags.gpg");
    Sandbox box;
    const auto put = [&](const std::string& name, const Bytes& content) {
        fs::create_directories((box / name).parent_path());
        write_file(box / name, content);
    };
    put("certd/writelock", {});
    put(certificate(alice), attacked);
    put(certificate(bob), read_file(DATA / "armor" / "bob.asc"));
    put(certificate(misnamed), attacked);
    put("certd/_sequoia_cert_store_index_v1_on_host.sqlite", from_text("not a certificate"));
    put("certd/trust-root", secret);
    fs::permissions(box / certificate(alice), fs::perms::owner_read | fs::perms::owner_write);
    const std::map<std::string, Bytes> before = files_under(box / "certd");

    // What the strip repair makes of each file alone.
    const auto stripped = [&](const Bytes& content) {
        write_file(box / "one", content);
        (void)box.run({"--strict", "--strip", "--yes", "one", "two"});
        return read_file(box / "two");
    };
    const Bytes alice_stripped = stripped(attacked);
    const Bytes secret_stripped = stripped(secret);
    ASSERT_NE(secret_stripped, secret);

    // A writer that holds the flock keeps the tool out.
    {
        const int lock = open((box / "certd/writelock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        std::ifstream comm("/proc/self/comm");
        std::string name;
        std::getline(comm, name);
        const Result held = box.run({"--in-place", "certd"});
        close(lock);
        EXPECT_EQ(held.out, "");
        EXPECT_EQ(held.err, "certd is locked by process " + std::to_string(getpid()) + " (" + name +
                                "), which holds its writelock: let it finish\n");
        EXPECT_EQ(held.status, 255);
        EXPECT_EQ(files_under(box / "certd"), before);
    }

    const Result got = box.run({"--in-place", "--strict", "certd"});
    EXPECT_EQ(got.status, 255);
    EXPECT_EQ(got.err, "Note: " + certificate(misnamed) + " is not named after its primary key's fingerprint, " + alice +
                           "\n" + certificate(misnamed) +
                           " is not named after its primary key's fingerprint: it is left as it was\n");
    EXPECT_NE(got.out.find("File: " + certificate(alice) + "\n" + CHECKING + ".." + repaired(certificate(alice), 1, 5)),
              std::string::npos)
        << got.out;
    std::map<std::string, Bytes> expected = before;
    expected[certificate(alice).substr(6)] = alice_stripped;
    expected["trust-root"] = secret_stripped;
    EXPECT_EQ(files_under(box / "certd"), expected) << "no backup, no temporary file, nothing else touched";
    EXPECT_EQ(packets_of_type(read_file(box / "certd/trust-root"), TAG_SECRET_KEY), packets_of_type(secret, TAG_SECRET_KEY));
    EXPECT_EQ(fs::status(box / certificate(alice)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    {
        // The flock is let go.
        const int lock = open((box / "certd/writelock").c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
        close(lock);
    }

    // Without the misnamed certificate the store is clean, and a second
    // run writes nothing.
    fs::remove(box / certificate(misnamed));
    const std::map<std::string, Bytes> clean = files_under(box / "certd");
    const auto modified = fs::last_write_time(box / certificate(alice));
    const Result again = box.run({"--in-place", "--strict", "certd"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(files_under(box / "certd"), clean);
    EXPECT_EQ(fs::last_write_time(box / certificate(alice)), modified);
}

// A repair in place that cannot write (here a file-size limit, as a full
// disk) leaves every store as it was, octet for octet, with no file of the
// tool's left in it and its lock let go.
TEST(CliInPlace, FailedWriteLeavesTheStoreAsItWas) {
    const std::string alice = "certd/16/97596f24affe1f7d0658ec05cd9662e2458f28";
    const struct {
        const char* name;
        std::vector<std::pair<std::string, Bytes>> files;
        std::string operand;
        std::string out;
        std::string err;
    } cases[] = {
        {"a keyring", {{"store/k.gpg", fixture("alice-certified-attacked.gpg")}}, "store/k.gpg", CHECKING + "..",
         "Error encountered while writing file store/k.gpg\n"},
        {"keyboxd's database",
         {{"store/common.conf", from_text("use-keyboxd\n")},
          {"store/public-keys.d/pubring.db", read_file(DATA / "keyboxd" / "attacked.db")}},
         "store", "File: store/public-keys.d/pubring.db\n",
         "Note: store/public-keys.d/pubring.db could not be copied: File too large\n"
         "Error encountered while writing file store/public-keys.d/pubring.db\n"},
        {"a certificate directory",
         {{"store/writelock", {}}, {"store/" + alice.substr(6), fixture("alice-certified-attacked.gpg")}}, "store",
         "File: store/" + alice.substr(6) + "\n" + CHECKING + "..",
         "Error encountered while writing file store/" + alice.substr(6) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        for (const auto& [name, content] : c.files) {
            fs::create_directories((box / name).parent_path());
            write_file(box / name, content);
        }
        const std::map<std::string, Bytes> before = files_under(box / "store");
        const Result got = box.run({"--in-place", c.operand}, "", Input::TEXT, 0, 512);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.status, 255);
        EXPECT_EQ(files_under(box / "store"), before);
    }
}

// A signal that ends a repair of keyboxd's database in place leaves the
// database as it was, and takes every file of the tool's with it: its
// snapshot, its copies (one in $TMPDIR) and GnuPG's lock. The JSON report,
// which nobody reads, holds the tool in the middle of its scan.
TEST(CliInPlace, SignalLeavesTheDatabaseAsItWas) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        Sandbox box;
        const fs::path keys = box / "store/public-keys.d";
        fs::create_directories(keys);
        fs::create_directories(box / "tmp");
        write_file(box / "store/common.conf", from_text("use-keyboxd\n"));
        write_file(keys / "pubring.db", read_file(DATA / "keyboxd" / "attacked.db"));
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((keys / "pubring.db").c_str(), &db), SQLITE_OK);
        // A thousand more rows of the attacked key, four findings each.
        ASSERT_EQ(sqlite3_exec(db,
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                               "INSERT INTO pubkey (ubid, type, keyblob) SELECT CAST(printf('%020d', i) AS BLOB), 1, "
                               "(SELECT keyblob FROM pubkey WHERE hex(ubid) = "
                               "'1697596F24AFFE1F7D0658EC05CD9662E2458F28') FROM n",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        const std::map<std::string, Bytes> before = files_under(box / "store");

        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(box.work().c_str()) != 0) _exit(127);
            dup2(report[1], STDOUT_FILENO);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO), dup2(null, STDERR_FILENO);
            close(report[0]);
            setenv("TMPDIR", (box / "tmp").c_str(), 1);
            execl(getenv("KEYRING_CHECK"), "keyring-check", "--json", "--in-place", "store",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(report[1]);
        // The scan has begun once the snapshot and the copies are there.
        const auto scanning = [&] {
            size_t tools = 0;
            for (const std::string& name : names_in(keys)) tools += name.find(".keyring-check-") != std::string::npos;
            return tools >= 2 && !names_in(box / "tmp").empty();
        };
        for (int waited = 0; waited < 500 && !scanning(); ++waited) usleep(10000);
        EXPECT_TRUE(scanning());
        usleep(100000);
        kill(pid, signal_number);
        int status = 0;
        waitpid(pid, &status, 0);
        close(report[0]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number);
        EXPECT_EQ(files_under(box / "store"), before);
        EXPECT_EQ(names_in(box / "tmp"), std::vector<std::string>{});
    }
}

TEST(CliInPlace, Misuse) {
    Sandbox box;
    write_file(box / "k.gpg", read_file(EXAMPLE));
    const std::string one_file = "keyring-check: --in-place repairs one FILE where it lies: give its name alone\n" + USAGE;
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--in-place", "k.gpg", "out.gpg"}, one_file},
        {{"--in-place"}, one_file},
        {{"--in-place", "-"}, one_file},
        {{"--in-place", "--check", "k.gpg"}, one_file},
        {{"--in-place", "--drop", "k.gpg"},
         "keyring-check: --in-place strips, so that a store never loses a key: --drop is not for it\n" + USAGE},
    };
    for (const auto& c : cases) {
        const Result got = box.run(c.args);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.status, 255);
    }
    EXPECT_EQ(read_file(box / "k.gpg"), read_file(EXAMPLE));
    EXPECT_FALSE(fs::exists(box / "out.gpg"));
    // A name that is no file is not locked.
    const Result missing = box.run({"--in-place", "missing.gpg"});
    EXPECT_EQ(missing.err, "Unable to open missing.gpg for input\n");
    EXPECT_EQ(missing.status, 255);
    EXPECT_FALSE(fs::exists(box / "missing.gpg.lock"));
}

}  // namespace
