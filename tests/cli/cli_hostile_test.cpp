// End to end: what a hostile file name or store can put before the user.
// The command the brief report suggests, pasted into bash, repairs what was
// found and runs nothing else, whatever the name; every text that reaches
// the terminal, from every channel, is escaped; an input cut inside a
// packet or holding no packet is told so by the reports that can; and the
// bash completion gives every name as one word, quoted.
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>

#include "owned_packets.hpp"
#include "sandbox.hpp"
#include "signature_edit.hpp"

namespace {

using Json = nlohmann::json;

// Runs `command` with bash in `folder`, where `keyring-check` is the tool.
int run_with_bash(const fs::path& folder, const std::string& command) {
    const fs::path bin = folder.parent_path() / "bin";
    fs::create_directories(bin);
    if (!fs::exists(bin / "keyring-check")) fs::create_symlink(getenv("KEYRING_CHECK"), bin / "keyring-check");
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command after the closing line's "to repair: ".
std::string suggested(const std::string& out) {
    const std::string mark = "; to repair: ";
    const size_t at = out.rfind(mark);
    if (at == std::string::npos) return {};
    const size_t end = out.find('\n', at);
    return out.substr(at + mark.size(), end - at - mark.size());
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every option that changes the findings, as the suggested command must
// repeat it.
const std::string TRUSTED = "-k'$(touch X).gpg";
const std::vector<std::string> FINDING_OPTIONS = {"--strict",   "--verify",      "--lint",     "--max-certifications",
                                                  "5",          "--sha1-cutoff", "2020-01-01", "--keyring",
                                                  TRUSTED};
const std::string FINDING_WORDS =
    "--strict --verify --lint --max-certifications 5 --sha1-cutoff 2020-01-01 --keyring '-k'\\''$(touch X).gpg'";

// A name that is shell syntax is one word of the suggested command: pasted
// into bash, the command repairs the file (the copy then checks clean with
// the same options) and runs nothing the name holds.
TEST(CliHostile, SuggestedCommandsAreSafeToPaste) {
    const Bytes attacked = fixture("alice-certified-attacked.gpg");
    const struct {
        std::string name;
        std::string quoted;  // as the command gives it
    } cases[] = {
        {"$(touch X).gpg", "'$(touch X).gpg'"}, {"`touch X`.gpg", "'`touch X`.gpg'"},
        {"a;touch X;.gpg", "'a;touch X;.gpg'"}, {"x.gpg|touch X", "'x.gpg|touch X'"},
        {"my keys.gpg", "'my keys.gpg'"},       {"it's.gpg", "'it'\\''s.gpg'"},
        {"-y", "'-y'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        write_file(box / c.name, attacked);
        write_file(box / TRUSTED, fixture("bob-public.gpg"));
        std::vector<std::string> args = FINDING_OPTIONS;
        args.insert(args.end(), {"--brief", "--", c.name});
        const Result checked = box.run(args);
        ASSERT_GT(checked.status, 0) << checked.out << checked.err;
        const std::string command = suggested(checked.out);
        EXPECT_EQ(command, "keyring-check " + FINDING_WORDS + " --strip -- " + c.quoted + " OUTFILE");
        EXPECT_EQ(run_with_bash(box.work(), command), checked.status);
        std::vector<std::string> expected = {"OUTFILE", TRUSTED, c.name};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(box.work()), expected) << "the repaired copy, and nothing else";
        std::vector<std::string> again = FINDING_OPTIONS;
        again.push_back("OUTFILE");
        EXPECT_EQ(box.run(again).status, 0) << "the copy holds nothing the run found";
    }
    // The stores repaired where they lie: a GnuPG home, a certificate
    // directory.
    const struct {
        const char* name;
        std::string store;
        std::vector<FileSpec> files;
        std::string written;
    } stores[] = {
        {"a GnuPG home", "$(touch X) home", {{"pubring.kbx", read_file(DATA / "keybox" / "attacked.kbx")}},
         "pubring.kbx"},
        {"a certificate directory", "it's; touch X",
         {{"writelock", {}}, {"16/97596f24affe1f7d0658ec05cd9662e2458f28", attacked}},
         "16/97596f24affe1f7d0658ec05cd9662e2458f28"},
    };
    for (const auto& c : stores) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        for (const FileSpec& file : c.files) {
            fs::create_directories((box / c.store / file.name).parent_path());
            write_file(box / c.store / file.name, file.content);
        }
        const Result checked = box.run({"--brief", c.store});
        ASSERT_EQ(checked.status, 4) << checked.out << checked.err;
        const std::string command = suggested(checked.out);
        std::string quoted = c.store;
        for (size_t at = quoted.find('\''); at != std::string::npos; at = quoted.find('\'', at + 4)) {
            quoted.replace(at, 1, "'\\''");
        }
        EXPECT_EQ(command, "keyring-check --in-place -- '" + quoted + "'");
        EXPECT_EQ(run_with_bash(box.work(), command), 4);
        EXPECT_EQ(names_in(box.work()), std::vector<std::string>{c.store}) << "nothing else is made";
        EXPECT_NE(read_file(box / c.store / c.written), c.files.back().content) << "repaired";
        EXPECT_EQ(box.run({c.store}).status, 0);
    }
}

// An SQLite file whose schema names an object with `name`, and which SQLite
// cannot read: its words then carry the name.
void write_malformed_schema(const fs::path& path, const std::string& name) {
    EXPECT_TRUE(execute(path, "CREATE TABLE pubkey (ubid BLOB PRIMARY KEY, type INTEGER, keyblob BLOB);"
                              "PRAGMA writable_schema = ON;"
                              "INSERT INTO sqlite_master VALUES ('table', '" + name + "', '" + name +
                                  "', 0, 'CREATE TABLE broken(');"));
}

// A process whose name holds `name` (as the kernel keeps it, 15 octets),
// asleep until killed.
pid_t named_process(const std::string& name) {
    int ready[2];
    if (pipe(ready) != 0) abort();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name.c_str());
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c = 0;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    close(ready[1]);
    return pid;
}

// The review's escape sequences: clearing the screen, and colour that
// forges a clean line.
const std::string CLEAR = "\033[2J\033[32m";
const std::string SHOWN = "\\x1b[2J\\x1b[32m";

// Whatever a text's source (an operand, an option, SQLite's words, a
// process's name, a home's store), it reaches the terminal escaped, in
// every report; a JSON message carries the same escaped words.
TEST(CliHostile, EveryChannelIsEscaped) {
    const Bytes attacked = fixture("alice-certified-attacked.gpg");
    const std::string file = "a" + CLEAR + ".gpg";
    const std::string file_shown = "a" + SHOWN + ".gpg";
    const std::string missing = "m" + CLEAR + ".gpg";
    const std::string missing_shown = "m" + SHOWN + ".gpg";
    const std::string schema = "Note: s.db could not be read by SQLite: malformed database schema (" + SHOWN + ")";
    Sandbox box;
    const pid_t holder = named_process(CLEAR + "x");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string shown;  // a line of standard output or error, whole
    };
    const Case cases[] = {
        {"an operand's heading", {"--check", file}, "File: " + file_shown},
        {"an operand in the brief report", {"--brief", file},
         file_shown + ": 1 key read, 4 findings in 1 key; to repair: keyring-check --strip -- 'a" + SHOWN +
             ".gpg' OUTFILE"},
        {"an operand that cannot be opened", {missing}, "Unable to open " + missing_shown + " for input"},
        {"the same, brief", {"--brief", missing},
         "keyring-check: " + missing_shown + ": cannot open for input: No such file or directory"},
        {"the same, as a repair's output", {"--yes", file, "missing/" + missing},
         "Unable to open missing/" + missing_shown + " for output"},
        {"an unknown option", {"--" + CLEAR}, "keyring-check: unknown option '--" + SHOWN + "'"},
        {"a colour", {"--color=" + CLEAR, file}, "keyring-check: --color takes auto, always or never, not '" + SHOWN + "'"},
        {"a date", {"--sha1-cutoff", CLEAR, file},
         "keyring-check: --sha1-cutoff takes a date as YYYY-MM-DD, not '" + SHOWN + "'"},
        {"SQLite's words in a note", {"s.db"}, schema},
        {"SQLite's words as the brief report's reason", {"--brief", "--check", file, "s.db"},
         "keyring-check: s.db: cannot be read as a keyring: could not be read by SQLite: malformed database schema (" +
             SHOWN + ")"},
        {"a finding beside them is kept", {"--brief", "--check", file, "s.db"},
         file_shown + ": 1 key read, 4 findings in 1 key; to repair: keyring-check --strip -- 'a" + SHOWN +
             ".gpg' OUTFILE"},
        {"a home's store GnuPG does not use", {"h" + CLEAR},
         "Note: h" + SHOWN + "/pubring.gpg is not the store GnuPG uses in h" + SHOWN +
             ": check it on its own with keyring-check -- 'h" + SHOWN + "/pubring.gpg'"},
        {"a lock holder's name", {"--in-place", "l.gpg"},
         "l.gpg is locked by process " + std::to_string(holder) + " (" + SHOWN +
             "x): let it finish, or stop it (gpgconf --kill all stops GnuPG's)"},
    };
    write_file(box / file, attacked);
    write_malformed_schema(box / "s.db", CLEAR);
    fs::create_directories(box / ("h" + CLEAR));
    write_file(box / ("h" + CLEAR) / "pubring.kbx", read_file(DATA / "keybox" / "clean.kbx"));
    write_file(box / ("h" + CLEAR) / "pubring.gpg", fixture("alice-public.gpg"));
    write_file(box / "l.gpg", attacked);
    write_lock(box / "l.gpg.lock", holder, this_host());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool json : {false, true}) {
            if (json && c.args[0] == "--brief") continue;
            std::vector<std::string> args = c.args;
            if (json) args.insert(args.begin(), "--json");
            const Result got = box.run(args);
            const std::string all = got.out + got.err;
            EXPECT_EQ(all.find('\033'), std::string::npos) << all;
            if (json) {
                // The words of every message record are those shown.
                for (const Json& line : json_lines(got.out)) {
                    if (line.contains("message")) {
                        EXPECT_EQ(line["message"].get<std::string>().find('\033'), std::string::npos);
                    }
                }
                continue;
            }
            EXPECT_NE(("\n" + all).find("\n" + c.shown), std::string::npos) << all;
        }
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

// Where the last packet of a keyring starts.
uint64_t last_packet_offset(const Bytes& keyring) {
    MemorySource source(keyring.data(), keyring.size());
    PacketReader reader(source);
    Packet packet{};
    uint64_t last = 0;
    while (reader.next(&packet) == ReadResult::PACKET) last = packet.offset;
    return last;
}

Bytes cut(const Bytes& keyring, size_t octets_short) { return Bytes(keyring.begin(), keyring.end() - static_cast<long>(octets_short)); }

// An input cut inside a packet is no error, and the classic report and the
// exit status are those of the packets read; the brief and JSON reports say
// where it is cut, and JSON tells a file with no data from a clean one. A
// repair in place says so too.
TEST(CliHostile, CutAndEmptyInputs) {
    const Bytes clean = fixture("alice-public.gpg");
    const Bytes attacked = fixture("alice-certified-attacked.gpg");
    const struct {
        const char* name;
        Bytes input;
        Bytes whole;          // the classic report is this one's
        std::string closing;  // "@" for where the input is cut
        const char* result;
        bool cut;
    } cases[] = {
        {"an empty file", {}, {}, "f.gpg: no OpenPGP data found", "no-data", false},
        {"cut inside a clean keyring's last packet", cut(clean, 10), clean,
         "f.gpg: 1 key read, no findings, cut inside a packet at offset @", "cut", true},
        {"cut inside an attacked keyring's last packet", cut(attacked, 10), attacked,
         "f.gpg: 1 key read, 4 findings in 1 key, cut inside a packet at offset @; to repair: keyring-check --strip "
         "-- 'f.gpg' OUTFILE",
         "corrupt", true},
        {"cut inside the first header", Bytes(clean.begin(), clean.begin() + 1), {},
         "f.gpg: 0 keys read, no findings, cut inside a packet at offset @", "cut", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The packet cut short is the last one the input holds, or none.
        const std::string at = std::to_string(last_packet_offset(c.input));
        std::string closing = c.closing;
        if (closing.find('@') != std::string::npos) closing.replace(closing.find('@'), 1, at);
        Sandbox box;
        write_file(box / "f.gpg", c.input);
        write_file(box / "whole.gpg", c.whole);
        const Result text = box.run({"f.gpg"});
        const Result whole = box.run({"whole.gpg"});
        EXPECT_EQ(text.out, whole.out) << "the classic report is that of the packets read";
        EXPECT_EQ(text.err, "");
        EXPECT_EQ(text.status, whole.status);
        const Result brief = box.run({"--brief", "f.gpg"});
        EXPECT_EQ(brief.out.substr(brief.out.rfind('\n', brief.out.size() - 2) + 1), closing + "\n") << brief.out;
        EXPECT_EQ(brief.status, whole.status);
        const std::vector<Json> lines = json_lines(box.run({"--json", "f.gpg"}).out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()["result"], c.result);
        EXPECT_EQ(lines.back().contains("cut_at") ? std::to_string(lines.back()["cut_at"].get<uint64_t>()) : "none",
                  c.cut ? at : "none");
        if (!c.whole.empty()) {
            const Result in_place = box.run({"--in-place", "f.gpg"});
            EXPECT_EQ(in_place.err, "Note: f.gpg is cut inside a packet at offset " + at +
                                        ": the repair keeps what is left of it\n");
        }
    }
}

// A version-3 key is a key: the brief report names it by its fingerprint
// (MD5, RFC 4880's for version 3) and counts it among the keys with
// findings; so does the JSON report.
TEST(CliHostile, VersionThreeKeyIsAKey) {
    const std::vector<OwnedPacket> v3 = packets_of(read_file(DATA / "verify" / "v3.gpg"));
    ASSERT_GE(v3.size(), 2u);
    const Bytes keyring = concat({keyring_of({v3[0], v3[1]}), make_signature_packet(make_subpacket(9, Bytes(4, 1)))});
    const std::string fingerprint = "4825E0205B3AFED8C021035D3BB63D74";  // MD5 over n and e, as Python's hashlib gives it
    Sandbox box;
    write_file(box / "v3.gpg", keyring);
    const Result brief = box.run({"--brief", "v3.gpg"});
    EXPECT_EQ(brief.out, "v3.gpg: key " + fingerprint +
                             ", user ID \"Version Three <v3@example.org>\", positive certification naming no issuer "
                             "of 2020-01-01: key expiration time (type 9) in the unhashed area\n"
                             "v3.gpg: 1 key read, 1 finding in 1 key; to repair: keyring-check --strip -- 'v3.gpg' "
                             "OUTFILE\n");
    EXPECT_EQ(brief.status, 1);
    const std::vector<Json> lines = json_lines(box.run({"--json", "v3.gpg"}).out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["key"], fingerprint);
    EXPECT_EQ(lines[0]["target"]["kind"], "user_id");
}

// An interactive bash on a pseudo-terminal, with the completion loaded and
// `keyring-check` a function that prints each argument it is given as
// "<ARG>": what TAB puts on the line is what the tool would be given.
class CompletingShell {
public:
    CompletingShell(const fs::path& folder, const fs::path& script) {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            if (chdir(folder.c_str()) != 0) _exit(127);
            setenv("TERM", "dumb", 1);
            setenv("HOME", folder.c_str(), 1);
            execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
            _exit(127);
        }
        run("PS1='$ '; bind 'set bell-style none'; source '" + script.string() +
            "'; keyring-check() { printf '<%s>\\n' \"$@\"; }");
    }
    ~CompletingShell() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(master_);
    }

    // Types `line`, completes it with TAB and runs it: the arguments given.
    std::vector<std::string> complete(const std::string& line) {
        const std::string shown = run(line + "\t");
        std::vector<std::string> arguments;
        for (size_t at = shown.find("\n<"); at != std::string::npos; at = shown.find("\n<", at + 1)) {
            const size_t end = shown.find(">\r\n", at);
            if (end != std::string::npos) arguments.push_back(shown.substr(at + 2, end - at - 2));
        }
        return arguments;
    }

private:
    // Sends a line and reads what the terminal shows until bash has run it
    // (a mark printed after it, which the typed line does not hold).
    std::string run(const std::string& line) {
        const std::string typed = line + "\nprintf '%s%s\\n' __DO NE__\n";
        if (write(master_, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) return {};
        std::string shown;
        char buffer[4096];
        while (shown.find("\n__DONE__") == std::string::npos) {
            pollfd ready{master_, POLLIN, 0};
            if (poll(&ready, 1, 10000) != 1) break;  // bash gone, or waiting for more: the case fails on what it has
            const ssize_t got = read(master_, buffer, sizeof buffer);
            if (got <= 0) break;
            shown.append(buffer, static_cast<size_t>(got));
        }
        return shown;
    }

    pid_t pid_ = -1;
    int master_ = -1;
};

// The completion gives a file's name as one word, quoted as bash quotes
// it, whatever it holds (blanks, quotes, "$(...)", a pattern); and no file
// name where an option takes a value that is none.
TEST(CliHostile, CompletionQuotesNames) {
    const fs::path script = fs::path(getenv("KEYRING_CHECK")).parent_path() / "keyring-check.bash";
    ASSERT_TRUE(fs::exists(script)) << script;
    Sandbox box;
    for (const char* name : {"my keys.gpg", "my other.gpg", "it's.gpg", "$(touch X).gpg", "a b*c.gpg", "solo.gpg"}) {
        write_file(box / name, {});
    }
    const struct {
        std::string typed;
        std::vector<std::string> given;
    } cases[] = {
        {"keyring-check my\\ k", {"my keys.gpg"}},
        {"keyring-check \"my o", {"my other.gpg"}},
        {"keyring-check --check it", {"--check", "it's.gpg"}},
        {"keyring-check '$(t", {"$(touch X).gpg"}},
        {"keyring-check a", {"a b*c.gpg"}},
        {"keyring-check so", {"solo.gpg"}},
        {"keyring-check --max-certifications so", {"--max-certifications", "so"}},
        {"keyring-check --sha1-cutoff so", {"--sha1-cutoff", "so"}},
        {"keyring-check --sha1-cutoff=so", {"--sha1-cutoff=so"}},
        {"keyring-check --jobs so", {"--jobs", "so"}},
        {"keyring-check --lis", {"--list-states"}},
        {"keyring-check -- --lis", {"--", "--lis"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        CompletingShell shell(box.work(), script);  // a shell each: a line left open spoils no other
        EXPECT_EQ(shell.complete(c.typed), c.given);
    }
    EXPECT_FALSE(fs::exists(box / "X")) << "no name was run";
}

}  // namespace
