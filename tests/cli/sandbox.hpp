// What the end-to-end tests share: a sandbox folder to run the built
// executable in, the report lines it prints, and a table runner that compares
// standard output, standard error, the exit status and every file left
// behind, exactly.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "builders.hpp"
#include "packet/packet_writer.hpp"
#include "test_files.hpp"

namespace fs = std::filesystem;

inline const fs::path DATA = fs::path(KEYRING_CHECK_SOURCE_DIR) / "tests" / "data";
inline const fs::path EXAMPLE = fs::path(KEYRING_CHECK_SOURCE_DIR) / "examples" / "example-keyring.gpg";

inline std::string read_text(const fs::path& path) {
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

inline Bytes fixture(const char* name) { return read_file(DATA / name); }

// A JSON Lines report, each line parsed.
inline std::vector<nlohmann::json> json_lines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// A keyring without the trust packet right after each of the signatures
// numbered (from 0) in `signatures`.
inline Bytes without_trust_after(const Bytes& keyring, std::initializer_list<int> signatures) {
    MemorySource source(keyring.data(), keyring.size());
    PacketReader reader(source);
    MemorySink out;
    Packet packet{};
    int signature = -1;
    bool after_listed = false;
    while (reader.next(&packet) == ReadResult::PACKET) {
        const bool left_out = after_listed && packet.header.tag == TAG_TRUST;
        if (packet.header.tag == TAG_SIGNATURE) ++signature;
        after_listed = packet.header.tag == TAG_SIGNATURE &&
                       std::find(signatures.begin(), signatures.end(), signature) != signatures.end();
        if (!left_out) (void)write_packet(packet, out);
    }
    return out.bytes();
}

enum class Input { TEXT, WRITE_ONLY };

struct Result {
    std::string out;
    std::string err;
    int status;
};

// The user the tests run the tool as where it must not be root.
constexpr uid_t NOBODY = 65534;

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
            execv(user_ != 0 ? (root_ / "keyring-check").c_str() : getenv("KEYRING_CHECK"), argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "the tool did not exit normally";
        return {read_text(root_ / "stdout"), read_text(root_ / "stderr"), WEXITSTATUS(status)};
    }

    // Later runs: as this user and group (the tests run as root), with these
    // of descriptors 0 to 2 closed, with these variables set.
    // The tool runs from a copy in the sandbox, which that user may enter
    // wherever the build lies (a clone in a private folder, say).
    void as_user(uid_t user) {
        user_ = user;
        fs::copy_file(getenv("KEYRING_CHECK"), root_ / "keyring-check", fs::copy_options::overwrite_existing);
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

inline const std::string USAGE = "Usage: keyring-check infile [outfile]\n";
inline const std::string CHECKING = "Checking....\n";
inline const std::string NO_CORRUPTIONS = "\nNo corruptions found.\n";
inline const std::string ALICE = "Primary UserID : Alice Example <alice@example.org>\n";
inline const std::string ALICE_WORK = "        UserID : Alice Work <alice@work.example>\n";
inline const std::string ATTACK = "**** ATTACK: Unhashed ADK key detected! ****\n";
inline std::string warning(int type) {
    return "**** WARNING: Bad signature packet (" + std::to_string(type) + ") detected! ****\n";
}
inline std::string totals(int keys, int corruptions) {
    return "Total number of keys scanned : " + std::to_string(keys) +
           "\nTotal number of corruptions  : " + std::to_string(corruptions) + "\n\n";
}
inline std::string not_corrected(int keys, int corruptions) {
    return "\nCorruptions were found but not corrected!  Re-run the program with an\n"
           "input AND OUTPUT filename to create a repaired version of the input keyring.\n" +
           totals(keys, corruptions);
}
// A dotlock as GnuPG writes one: the holder's process ID in ten columns and
// its host name, a line each.
inline void write_lock(const fs::path& lock, long pid, const std::string& host) {
    char content[128];
    snprintf(content, sizeof content, "%10ld\n%s\n", pid, host.c_str());
    write_file(lock, from_text(content));
}

inline std::string this_host() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// A check's report as it reads for a file of a store that --in-place
// repairs: the closing hint names the store.
inline std::string in_store(std::string report, const std::string& store) {
    const std::string classic = "Re-run the program with an\ninput AND OUTPUT filename to create a repaired "
                                "version of the input keyring.\n";
    const size_t at = report.find(classic);
    if (at != std::string::npos) {
        report.replace(at, classic.size(), "Re-run the program with\n--in-place " + store +
                                               " to repair the store where it lies.\n");
    }
    return report;
}

inline std::string repaired(const std::string& outfile, int keys, int corruptions) {
    return "\nThe input file is corrupt! A repaired version of the input file was written to:\n" +
           outfile + "\n" + totals(keys, corruptions);
}
// A repair in place that wrote the file, whose content as it was stays as
// `backup`.
inline std::string repaired_in_place(const std::string& file, const std::string& backup, int keys, int corruptions) {
    return "\nThe input file is corrupt! A repaired version of the input file was written to:\n" + file +
           "\nThe input file as it was is kept as:\n" + backup + "\n" + totals(keys, corruptions);
}
inline std::string prompt(const std::string& outfile) {
    return "Output file " + outfile + " already exists.  Overwrite? [y/N] \n";
}

// Every file below `root`, links as links (never followed), with its
// content.
inline void add_tree(const fs::path& root, const fs::path& folder, std::map<std::string, std::string>* files) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().string().substr(root.string().size());
        const fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status)) {
            (*files)[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (fs::is_directory(status)) {
            add_tree(root, entry.path(), files);
        } else if (fs::is_regular_file(status)) {
            (*files)[name] = read_text(entry.path());
        }
    }
}

inline std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    add_tree(root, root, &files);
    return files;
}

// Runs one statement on the database at `path`; true when it went through.
inline bool execute(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    const bool done = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return done;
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

inline void expect_case(const CliCase& c) {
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
inline Bytes key_with_flags(int count) {
    Bytes area;
    for (int i = 0; i < count; ++i) area = concat({area, make_subpacket(2)});
    return concat({make_packet(6, Bytes(12, 4)), make_packet(13, from_text("Bulk")),
                   make_signature_packet(area), make_packet(12, from_hex("00 03"))});
}
