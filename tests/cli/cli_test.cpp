// End to end: the built executable on fixtures, comparing standard output,
// standard error, the exit status and every file left behind, exactly.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "builders.hpp"
#include "test_files.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path DATA = fs::path(KEYRING_CHECK_SOURCE_DIR) / "tests" / "data";
const fs::path EXAMPLE = fs::path(KEYRING_CHECK_SOURCE_DIR) / "examples" / "example-keyring.gpg";

std::string read_text(const fs::path& path) {
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

Bytes fixture(const char* name) { return read_file(DATA / name); }

enum class Input { TEXT, WRITE_ONLY };

struct Result {
    std::string out;
    std::string err;
    int status;
};

// A fresh working folder for one run; the tool's streams live beside it.
class Sandbox {
public:
    Sandbox() {
        char pattern[] = "/tmp/keyring-check-cli-XXXXXX";
        if (mkdtemp(pattern) == nullptr) abort();
        root_ = pattern;
        fs::create_directory(work());
    }
    ~Sandbox() { fs::remove_all(root_); }
    fs::path work() const { return root_ / "work"; }
    fs::path root() const { return root_; }
    fs::path operator/(const std::string& name) const { return work() / name; }

    Result run(const std::vector<std::string>& args, const std::string& input = "",
               Input mode = Input::TEXT, rlim_t address_space = 0, rlim_t file_size = 0,
               const char* stdout_path = nullptr) const {
        write_file(root_ / "stdin", from_text(input));
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(work().c_str()) != 0) _exit(127);
            const int in = mode == Input::TEXT ? open((root_ / "stdin").c_str(), O_RDONLY)
                                               : open("/dev/null", O_WRONLY);
            const int out = stdout_path != nullptr
                                ? open(stdout_path, O_WRONLY)
                                : open((root_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open((root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            for (const int fd : closed_) close(fd);
            if (user_ != 0 && (setgid(user_) != 0 || setuid(user_) != 0)) _exit(127);
            for (const auto& [name, value] : environment_) setenv(name.c_str(), value.c_str(), 1);
            if (address_space != 0) {
                const rlimit limit{address_space, address_space};
                setrlimit(RLIMIT_AS, &limit);
            }
            if (file_size != 0) {  // a write past it fails with EFBIG
                signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{file_size, file_size};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            std::vector<char*> argv{const_cast<char*>("keyring-check")};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(getenv("KEYRING_CHECK"), argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "the tool did not exit normally";
        return {read_text(root_ / "stdout"), read_text(root_ / "stderr"), WEXITSTATUS(status)};
    }

    // Later runs: as this user and group (the tests run as root), with these
    // of descriptors 0 to 2 closed, with these variables set.
    void as_user(uid_t user) {
        user_ = user;
        if (chown(root_.c_str(), user, user) != 0 || chown(work().c_str(), user, user) != 0) abort();
    }
    void close_descriptors(std::vector<int> fds) { closed_ = std::move(fds); }
    void set_environment(const std::string& name, const std::string& value) { environment_[name] = value; }

private:
    fs::path root_;
    uid_t user_ = 0;
    std::vector<int> closed_;
    std::map<std::string, std::string> environment_;
};

const std::string CHECKING = "Checking....\n";
const std::string NO_CORRUPTIONS = "\nNo corruptions found.\n";
const std::string ALICE = "Primary UserID : Alice Example <alice@example.org>\n";
const std::string ALICE_WORK = "        UserID : Alice Work <alice@work.example>\n";
const std::string ATTACK = "**** ATTACK: Unhashed ADK key detected! ****\n";
std::string warning(int type) {
    return "**** WARNING: Bad signature packet (" + std::to_string(type) + ") detected! ****\n";
}
std::string totals(int keys, int corruptions) {
    return "Total number of keys scanned : " + std::to_string(keys) +
           "\nTotal number of corruptions  : " + std::to_string(corruptions) + "\n\n";
}
std::string not_corrected(int keys, int corruptions) {
    return "\nCorruptions were found but not corrected!  Re-run the program with an\n"
           "input AND OUTPUT filename to create a repaired version of the input keyring.\n" +
           totals(keys, corruptions);
}
std::string repaired(const std::string& outfile, int keys, int corruptions) {
    return "\nThe input file is corrupt! A repaired version of the input file was written to:\n" +
           outfile + "\n" + totals(keys, corruptions);
}
std::string prompt(const std::string& outfile) {
    return "Output file " + outfile + " already exists.  Overwrite? [y/N] \n";
}

struct FileSpec {
    std::string name;
    Bytes content;
};

struct CliCase {
    const char* name;
    std::vector<FileSpec> before;  // placed in the working folder
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err;
    int status;
    std::vector<FileSpec> after;  // the whole working folder after the run
};

void expect_case(const CliCase& c) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    for (const FileSpec& file : c.before) write_file(box / file.name, file.content);
    const Result got = box.run(c.args, c.input);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(box.work())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, c.after.size()) << "files left in the working folder";
    for (const FileSpec& file : c.after) {
        EXPECT_EQ(read_file(box / file.name), file.content) << file.name;
    }
}

// Keyrings built by hand: flagged subpackets in bulk, and broken framing.
Bytes key_with_flags(int count) {
    Bytes area;
    for (int i = 0; i < count; ++i) area = concat({area, make_subpacket(2)});
    return concat({make_packet(6, Bytes(12, 4)), make_packet(13, from_text("Bulk")),
                   make_signature_packet(area), make_packet(12, from_hex("00 03"))});
}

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


const std::string USAGE = "Usage: keyring-check infile [outfile]\n";
const std::string HELP =
    "Usage: keyring-check [OPTION]... INFILE [OUTFILE]\n"
    "  or:  keyring-check [OPTION]... --check FILE...\n"
    "Find signature subpackets that must not stand in the unhashed area of an\n"
    "OpenPGP keyring's signatures. With OUTFILE, write a repaired copy of INFILE\n"
    "without the flagged signatures.\n"
    "\n"
    "      --check    check each FILE in turn; write nothing\n"
    "      --json     report as JSON Lines instead of text\n"
    "      --strict   flag every unhashed subpacket but 16, 32 and 33, critical bits\n"
    "                 gpg cannot handle, oversized areas and issuer key IDs that\n"
    "                 match no fingerprint; a repair then strips unless --drop\n"
    "      --strip    repair by removing the flagged subpackets from each flagged\n"
    "                 signature's unhashed area, so that every signature stays valid\n"
    "      --drop     repair by leaving out each flagged signature whole (the\n"
    "                 default without --strict)\n"
    "  -y, --yes      replace an existing OUTFILE without asking\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Exit status: the number of flagged subpackets (0 when none, at most 254),\n"
    "or 255 on an error.\n";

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


using Json = nlohmann::json;

// The report as JSON Lines: every line parses, and the count of findings is
// the summary's and the exit status.
std::vector<Json> json_lines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(Json::parse(line));
    }
    return lines;
}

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


TEST(CliStrip, GivesBackTheKeyBeforeTheAttack) {
    const Bytes example = read_file(EXAMPLE);
    const Bytes clean = fixture("alice-public.gpg");
    const Bytes attacked = fixture("alice-certified-attacked.gpg");
    const std::string strip_needs_output =
        "keyring-check: --strip writes a repaired copy: give an OUTFILE\n" + USAGE;
    const CliCase cases[] = {
        {"the example keyring", {{"in.gpg", example}}, {"--strip", "in.gpg", "out.gpg"}, "",
         CHECKING + ".." + repaired("out.gpg", 1, 2), "", 2, {{"in.gpg", example}, {"out.gpg", clean}}},
        {"every signature attacked", {{"in.gpg", attacked}}, {"--strip", "in.gpg", "out.gpg"}, "",
         CHECKING + ".." + repaired("out.gpg", 1, 4), "", 4,
         {{"in.gpg", attacked}, {"out.gpg", fixture("alice-certified.gpg")}}},
        {"a clean keyring is copied", {{"in.gpg", clean}}, {"--strict", "--strip", "in.gpg", "out.gpg"}, "",
         CHECKING + ".." + NO_CORRUPTIONS, "", 0, {{"in.gpg", clean}, {"out.gpg", clean}}},
        {"check mode has nothing to strip", {{"in.gpg", example}}, {"--strip", "in.gpg"}, "", "",
         strip_needs_output, 255, {{"in.gpg", example}}},
        {"nor has --check", {{"in.gpg", example}}, {"--strip", "--check", "in.gpg"}, "", "",
         strip_needs_output, 255, {{"in.gpg", example}}},
        // Under --strict a repair strips unless --drop asks otherwise; without
        // it, a repair drops, and --drop says so.
        {"--strict strips", {{"in.gpg", example}}, {"--strict", "in.gpg", "out.gpg"}, "",
         CHECKING + ".." + repaired("out.gpg", 1, 2), "", 2, {{"in.gpg", example}, {"out.gpg", clean}}},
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

}  // namespace

// What the tool meets as an attacker or an unlucky environment sets it up.
constexpr uid_t NOBODY = 65534;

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
