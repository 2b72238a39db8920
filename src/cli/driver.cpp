#include "cli/driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "cli/scan_job.hpp"
#include "format/cert_directory.hpp"
#include "format/dotlock.hpp"
#include "format/gnupg_home.hpp"
#include "format/keyboxd.hpp"
#include "format/sniff.hpp"
#include "io/buffered_sink.hpp"
#include "io/fd_stream.hpp"
#include "io/output_file.hpp"
#include "report/json_report.hpp"
#include "report/text_report.hpp"

namespace {

constexpr int32_t RUN_FAILED = -1;
constexpr int EXIT_FAILED = 255;
constexpr int EXIT_MAX_COUNT = 254;
constexpr size_t REPORT_BUFFER_SIZE = 64 * 1024;
// The format a failure record gives a certificate directory as a whole.
constexpr const char* CERTIFICATE_DIRECTORY_FORMAT = "certificate-directory";

// Every line the driver writes to standard error, each naming one file.
enum class Failure : uint8_t {
    USAGE,
    OPEN_INPUT,
    OPEN_OUTPUT,
    SAME_FILE,
    PROCESSING,
    WRITING,
    CANNOT_ASK,
    CANNOT_LOCK,
    CHANGED,
    MISNAMED,
    LOST_LOCK,
};

constexpr const char* FAILURE_FORMAT[] = {
    "Usage: %s infile [outfile]",
    "Unable to open %s for input",
    "Unable to open %s for output",
    "Output file %s is the same file as the input",
    "Error encountered while processing file %s",
    "Error encountered while writing file %s",
    "Output file %s already exists, and standard input is the keyring: give --yes to replace it",
    "Unable to lock %s",
    "%s changed while it was repaired: it is left as it was",
    "%s is not named after its primary key's fingerprint: it is left as it was",
    "%s lost its lock to another process while it was repaired: it is left as it was",
};

// A message from its printf format.
template <typename... Args>
std::string formatted(const char* format, Args... args) {
    const int size = snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<size_t>(size < 0 ? 0 : size), '\0');
    snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

// The line for a failure, with the file's name escaped for a terminal.
std::string message(Failure failure, const char* name) {
    return formatted(FAILURE_FORMAT[static_cast<size_t>(failure)], terminal_text(name).c_str());
}

int32_t fail(Failure failure, const char* name) {
    fprintf(stderr, "%s\n", message(failure, name).c_str());
    return RUN_FAILED;
}

// Closes a descriptor when it goes out of scope.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name that stands for standard input (as INFILE) or output (as OUTFILE).
constexpr const char* STANDARD_STREAM = "-";

// Opens the input for reading; "-" is standard input. A directory is no
// keyring. `no_follow`: a link is not followed (a store's own file).
int open_input(const char* infile, struct stat* info, bool no_follow = false) {
    OwnedFd fd(strcmp(infile, STANDARD_STREAM) == 0
                   ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                   : open(infile, O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0)));
    if (fd.get() < 0 || fstat(fd.get(), info) != 0 || S_ISDIR(info->st_mode)) return -1;
    return fd.release();
}

// What INFILE names: a GnuPG home stands for the store GnuPG uses in it,
// with notes on the stores it holds but does not use, and on a common.conf
// GnuPG refuses; any other name stands for itself.
struct Input {
    std::string file;
    std::vector<std::string> notes;
    bool refused = false;  // GnuPG refuses the home's common.conf
};

Input input_of(const char* operand) {
    struct stat info{};
    if (strcmp(operand, STANDARD_STREAM) != 0 && stat(operand, &info) == 0 && S_ISDIR(info.st_mode)) {
        const HomeStores stores = gnupg_home_stores(operand);
        if (!stores.store.empty()) {
            Input input{stores.store, {}, stores.conf.refused_line != 0};
            const std::string home = terminal_text(operand);
            if (input.refused) {
                input.notes.push_back("Note: " + home + "/common.conf:" + std::to_string(stores.conf.refused_line) +
                                      ": GnuPG refuses this line (" + stores.conf.refused_why +
                                      "), and uses no store of " + home + " until it is mended");
            }
            for (const std::string& unused : stores.unused) {
                input.notes.push_back("Note: " + terminal_text(unused) + " is not the store GnuPG uses in " + home +
                                      ": check it on its own with keyring-check " + terminal_text(unused));
            }
            return input;
        }
    }
    return {operand, {}, false};
}

// Whether `operand` names a certificate directory (and no GnuPG home).
bool names_certificate_directory(const char* operand) {
    struct stat info{};
    return strcmp(operand, STANDARD_STREAM) != 0 && stat(operand, &info) == 0 && S_ISDIR(info.st_mode) &&
           gnupg_home_store(operand).empty() && is_certificate_directory(operand);
}

// The heading that names the file a report is about.
void write_heading(ByteSink& sink, const std::string& file, bool first) {
    const std::string heading = (first ? "File: " : "\nFile: ") + terminal_text(file) + "\n";
    (void)sink.write(heading.data(), heading.size());
}

// Reads one answer line from standard input, unbuffered, so that nothing
// after its line feed is consumed. True when it starts with "y" or "Y".
bool answer_is_yes() {
    char first = 0;
    size_t count = 0;
    for (;;) {
        char c = 0;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1 || c == '\n') break;
        if (count++ == 0) first = c;
    }
    return first == 'y' || first == 'Y';
}

// Asks before an existing name is replaced, unless told not to. True when
// the run may go on.
bool may_replace(const char* outfile, bool yes) {
    struct stat existing{};
    if (yes || lstat(outfile, &existing) != 0) return true;
    fprintf(stderr, "Output file %s already exists.  Overwrite? [y/N] ", terminal_text(outfile).c_str());
    fflush(stderr);
    const bool answer = answer_is_yes();
    fputs("\n", stderr);
    return answer;
}

bool is_standard_stream(const char* name) { return strcmp(name, STANDARD_STREAM) == 0; }

// Whether the keyring is read from standard input, by whatever name: an
// answer to the prompt would then be read from the keyring itself.
bool input_is_standard_input(const char* infile, const struct stat& input) {
    if (is_standard_stream(infile)) return true;
    struct stat standard_input{};
    return fstat(STDIN_FILENO, &standard_input) == 0 && same_file(standard_input, input);
}

// Whether OUTFILE is standard output, by name or as the same file.
bool output_is_standard_output(const char* outfile) {
    if (is_standard_stream(outfile)) return true;
    struct stat named{};
    struct stat standard_output{};
    return stat(outfile, &named) == 0 && fstat(STDOUT_FILENO, &standard_output) == 0 &&
           same_file(named, standard_output);
}

bool is_same_file_as(const char* outfile, const struct stat& input) {
    struct stat info{};
    const int found = strcmp(outfile, STANDARD_STREAM) == 0 ? fstat(STDOUT_FILENO, &info) : stat(outfile, &info);
    return found == 0 && same_file(info, input) && S_ISREG(info.st_mode);
}

Policy policy_of(const Options& options) { return options.strict ? Policy::STRICT : Policy::CLASSIC; }

// One file's run: INFILE, OUTFILE in repair mode, and how to report.
struct Job {
    const char* infile;
    const char* outfile;  // null in check mode
    bool yes;
    bool json;
    Policy policy;
    std::optional<RepairKind> repair;  // with OUTFILE; none in check mode
    bool in_place = false;             // OUTFILE is INFILE, repaired where it lies
    const char* backup = nullptr;      // in place: where the replaced file stays
    const std::string* named = nullptr;  // a certificate file: the fingerprint its name gives
    // keyboxd's database in place: the snapshot that is read, and the file
    // its repaired copy is written to before it goes into the database.
    ScratchFile* snapshot = nullptr;
    const ScratchFile* repaired = nullptr;
    bool json_on_stderr = false;  // the JSON report is written to standard error
    // A GnuPG home's store: what the user should know of the home, and
    // whether GnuPG refuses its common.conf (the run then fails).
    const Input* home = nullptr;
    // In check mode, the store --in-place repairs (a GnuPG home, a
    // certificate directory), which the closing hint names.
    const char* store = nullptr;
    // In place under GnuPG's lock: it must still be the tool's own when the
    // repaired copy goes in.
    const Dotlock* lock = nullptr;
};

// Whether the lock a repair in place works under is still the tool's own.
bool lock_kept(const Job& job) { return job.lock == nullptr || job.lock->still_held(); }

std::unique_ptr<Report> make_report(const Job& job, ByteSink& sink) {
    if (job.json) return std::make_unique<JsonReport>(sink, job.infile, job.outfile);
    return std::make_unique<TextReport>(sink, job.repair ? ReportStyle::REPAIR : ReportStyle::CHECK, job.outfile,
                                        job.store);
}

// Tells the report and standard error of a failure; returns RUN_FAILED.
// Where the report is JSON on standard error, it is told alone.
int32_t fail_job(const Job& job, Report& report, const Totals& totals, Failure failure, const char* name) {
    report.failed(totals, message(failure, name));
    if (job.json_on_stderr) return RUN_FAILED;
    return fail(failure, name);
}

// A note in the report and on standard error, as a failure is told.
template <typename... Args>
void note(const Job& job, Report& report, const char* format, Args... args) {
    const std::string text = formatted(format, args...);
    report.note(text);
    if (!job.json_on_stderr) fprintf(stderr, "%s\n", text.c_str());
}

// Whether the file at `name` is still the one opened, as it was: the same
// file, size and time of change.
bool unchanged_since(const char* name, const struct stat& opened) {
    struct stat now{};
    return stat(name, &now) == 0 && same_file(now, opened) && now.st_size == opened.st_size &&
           now.st_mtim.tv_sec == opened.st_mtim.tv_sec && now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == opened.st_ctim.tv_sec && now.st_ctim.tv_nsec == opened.st_ctim.tv_nsec;
}

// The octets a regular file holds from the read position on: what reading
// it must give. A file the tool opened is read from its start.
uint64_t octets_ahead(int fd, const struct stat& input, bool opened_here) {
    if (!S_ISREG(input.st_mode)) return 0;
    if (opened_here) return static_cast<uint64_t>(input.st_size);
    const off_t at = lseek(fd, 0, SEEK_CUR);
    return at < 0 || at > input.st_size ? 0 : static_cast<uint64_t>(input.st_size - at);
}

// The end of a scan whose copy, if any, is in place: the summary, or a
// processing error where part of a store did not read or the store shows
// tampering.
int32_t finish_scan(const Job& job, Report& report, const Totals& totals, bool store_failed) {
    if (store_failed) return fail_job(job, report, totals, Failure::PROCESSING, job.infile);
    report.summary(totals);
    return totals.flagged;
}

// Puts keyboxd's database, repaired into its copy, in place: the changed
// keyblocks go into the live database in one transaction, and the snapshot
// that was checked becomes the backup.
int32_t commit_database(const Job& job, Report& report, const Totals& totals, OutputFile& out, bool store_failed) {
    if (out.commit() != OutputFile::Commit::DONE) return fail_job(job, report, totals, Failure::WRITING, job.outfile);
    if (!lock_kept(job)) return fail_job(job, report, totals, Failure::LOST_LOCK, job.infile);
    std::string why;
    switch (apply_repaired_database(job.infile, job.snapshot->path(), job.repaired->path(), &why)) {
        case Applied::DONE:
            break;
        case Applied::CHANGED:
            return fail_job(job, report, totals, Failure::CHANGED, job.infile);
        case Applied::FAILED:
            note(job, report, "Note: %s %s", terminal_text(job.infile).c_str(), why.c_str());
            return fail_job(job, report, totals, Failure::WRITING, job.outfile);
    }
    if (!job.snapshot->put_in_place(job.backup)) {
        note(job, report, "Note: %s is repaired, but its copy as it was could not be kept as %s",
             terminal_text(job.infile).c_str(), terminal_text(job.backup).c_str());
    }
    return finish_scan(job, report, totals, store_failed);
}

// The scan itself, once the files are open. The repaired copy is put in
// place before the summary, and only after a scan to the input's end.
int32_t scan(const Job& job, Report& report, int in, const struct stat& input, OutputFile* out) {
    report.begin();
    FdSource source(in, octets_ahead(in, input, !is_standard_stream(job.infile)));
    std::optional<RepairPlan> plan;
    if (out != nullptr) plan.emplace(RepairPlan{*job.repair, out->sink()});
    Fingerprint first_key;
    const char* path = job.snapshot != nullptr ? job.snapshot->path()
                       : is_standard_stream(job.infile) ? nullptr
                                                        : job.infile;
    const ScanJobResult scanned =
        scan_job(source, report, plan ? &*plan : nullptr, job.policy, terminal_text(job.infile),
                 PacketReader::WINDOW_SIZE, std::nullopt, path, job.named != nullptr ? &first_key : nullptr);
    for (const std::string& text : scanned.notes) note(job, report, "%s", text.c_str());
    if (job.home != nullptr) {
        for (const std::string& text : job.home->notes) note(job, report, "%s", text.c_str());
    }
    bool misnamed = false;
    if (job.named != nullptr && !job.named->empty() && first_key.size != 0) {
        std::string fingerprint = to_hex(first_key.octets, first_key.size);
        for (char& c : fingerprint) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        misnamed = fingerprint != *job.named;
        if (misnamed) {
            note(job, report, "Note: %s is not named after its primary key's fingerprint, %s",
                 terminal_text(job.infile).c_str(), fingerprint.c_str());
        }
    }
    const Totals& totals = scanned.totals;
    const bool store_failed =
        scanned.failed_items != 0 || scanned.tampered || (job.home != nullptr && job.home->refused);
    if (scanned.result != ScanResult::END && scanned.result != ScanResult::STOPPED) {
        if (out != nullptr) out->discard();
        return fail_job(job, report, totals, Failure::PROCESSING, job.infile);
    }
    if (out != nullptr && scanned.result == ScanResult::STOPPED) {
        out->discard();
        return fail_job(job, report, totals, Failure::WRITING, job.outfile);
    }
    if (job.in_place && totals.flagged == 0) {
        // Repaired in place and nothing to repair: the file, and the
        // backup of an earlier repair, stay as they are.
        out->discard();
        out = nullptr;
    } else if (job.in_place && misnamed) {
        // The store would not find the certificate under its name.
        out->discard();
        return fail_job(job, report, totals, Failure::MISNAMED, job.infile);
    } else if (job.snapshot != nullptr) {
        return commit_database(job, report, totals, *out, store_failed);
    } else if (job.in_place && !unchanged_since(job.infile, input)) {
        out->discard();
        return fail_job(job, report, totals, Failure::CHANGED, job.infile);
    } else if (!lock_kept(job)) {
        out->discard();
        return fail_job(job, report, totals, Failure::LOST_LOCK, job.infile);
    }
    if (out != nullptr) {
        switch (out->commit(job.backup)) {
            case OutputFile::Commit::DONE:
                break;
            case OutputFile::Commit::NOT_SYNCED:
                note(job, report, "Note: %s is in place, but its directory could not be synced",
                     terminal_text(job.outfile).c_str());
                break;
            case OutputFile::Commit::FAILED:
                return fail_job(job, report, totals, Failure::WRITING, job.outfile);
            case OutputFile::Commit::COPY_KEPT:
                note(job, report, "Note: the complete repaired copy is kept as %s",
                     terminal_text(out->kept_copy()).c_str());
                return fail_job(job, report, totals, Failure::WRITING, job.outfile);
        }
        if (!out->owner_kept()) {
            note(job, report, "Note: the owner and group of %s could not be kept",
                 terminal_text(job.outfile).c_str());
        }
    }
    return finish_scan(job, report, totals, store_failed);
}

// The refusal of a lock held by someone else, naming the holder and what
// stops it.
std::string lock_refusal(const Dotlock& lock, Dotlock::Take taken, const std::string& file) {
    const std::string pid = std::to_string(lock.holder());
    if (taken == Dotlock::Take::OTHER_HOST) {
        return terminal_text(file) + " is locked by process " + pid + " on host " + terminal_text(lock.holder_host()) +
               ": a lock of another host is not taken over";
    }
    const std::string name = lock.holder_name();
    if (name == "keyboxd") {
        return terminal_text(file) + " is locked by process " + pid +
               " (keyboxd), which holds it for as long as it runs: stop it with gpgconf --kill keyboxd";
    }
    return terminal_text(file) + " is locked by process " + pid + (name.empty() ? "" : " (" + terminal_text(name) + ")") +
           ": let it finish, or stop it (gpgconf --kill all stops GnuPG's)";
}

// Tells of a lock that someone else holds; returns RUN_FAILED.
int32_t refuse(const Job& job, Report& report, const std::string& refusal) {
    report.failed(Totals(), refusal);
    if (!job.json_on_stderr) fprintf(stderr, "%s\n", refusal.c_str());
    return RUN_FAILED;
}

// The format a regular file's content shows; it is read again from its
// start.
Format format_of(int fd) {
    FdSource raw(fd);
    const SniffedSource sniffed(raw);
    const Format format = sniffed.format();
    return lseek(fd, 0, SEEK_SET) == 0 ? format : Format::BINARY;
}

// Repairs keyboxd's database where it lies: a snapshot is checked and
// repaired into a copy, whose changed keyblocks then go into the database.
int32_t repair_database_in_place(Job job, Report& report, int in, const struct stat& input) {
    const Totals none;
    ScratchFile snapshot(job.infile, &input);
    const ScratchFile repaired(job.infile);
    std::string why;
    if (!snapshot.made() || !repaired.made()) return fail_job(job, report, none, Failure::OPEN_OUTPUT, job.infile);
    const Snapshot taken = snapshot_database(job.infile, snapshot.path(), &why);
    if (taken != Snapshot::TAKEN) {
        note(job, report, "Note: %s %s", terminal_text(job.infile).c_str(), why.c_str());
        return fail_job(job, report, none, taken == Snapshot::UNREADABLE ? Failure::PROCESSING : Failure::WRITING,
                        job.infile);
    }
    OutputFile out;
    if (out.open(repaired.path(), input) != OutputFile::Open::OPENED) {
        return fail_job(job, report, none, Failure::OPEN_OUTPUT, job.infile);
    }
    job.snapshot = &snapshot;
    job.repaired = &repaired;
    return scan(job, report, in, input, &out);
}

// Repairs one file where it lies, its owner's lock taken.
int32_t repair_file_in_place(const Job& job, Report& report) {
    const Totals none;
    struct stat input{};
    // A certificate is written only where it is a file of the store's own.
    const OwnedFd in(open_input(job.infile, &input, job.named != nullptr));
    if (in.get() < 0) return fail_job(job, report, none, Failure::OPEN_INPUT, job.infile);
    if (!S_ISREG(input.st_mode)) return fail_job(job, report, none, Failure::OPEN_OUTPUT, job.infile);
    if (job.backup != nullptr && format_of(in.get()) == Format::KEYBOXD) {
        return repair_database_in_place(job, report, in.get(), input);
    }
    OutputFile out;
    if (out.open_in_place(job.infile, input) != OutputFile::Open::OPENED) {
        return fail_job(job, report, none, Failure::OPEN_OUTPUT, job.infile);
    }
    return scan(job, report, in.get(), input, &out);
}

int32_t run_job(const Job& job, ByteSink& report_sink);

// Adds one file's result to a run's: its count, or its failure.
void add_result(int32_t result, int32_t* total, bool* any_failed) {
    if (result < 0) {
        *any_failed = true;
    } else {
        *total = result > INT32_MAX - *total ? INT32_MAX : *total + result;
    }
}

// Whether a certificate directory's entry is read; one that is not (a link
// out of the store, to nowhere, or looping) gets a note naming it.
bool entry_is_read(const Options& options, const CertificateEntry& entry, const char* directory, ByteSink& sink) {
    const char* why = nullptr;
    switch (entry.kind) {
        case EntryKind::FILE:
        case EntryKind::LINK_INSIDE:
            return true;
        case EntryKind::LINK_OUTSIDE:
            why = "is a link out of";
            break;
        case EntryKind::LINK_NOWHERE:
            why = "is a link that leads nowhere, in";
            break;
        case EntryKind::LINK_LOOP:
            why = "is a link that loops, in";
            break;
    }
    const Job job{entry.path.c_str(), nullptr, options.yes, options.json, policy_of(options), std::nullopt};
    const std::unique_ptr<Report> report = make_report(job, sink);
    note(job, *report, "Note: %s %s %s: it is not read", terminal_text(entry.path).c_str(), why,
         terminal_text(directory).c_str());
    return false;
}

// Repairs each certificate of a certificate directory where it lies, under
// the store's flock, each report under its heading. A certificate that
// cannot be repaired is left as it was, and the others are repaired.
int32_t repair_certificate_directory(const Options& options, ByteSink& sink) {
    const char* directory = options.operands[0];
    WriteLock lock(directory);
    const Job store{directory, directory, true, options.json, policy_of(options), RepairKind::STRIP};
    const std::unique_ptr<Report> report = make_report(store, sink);
    report->input_opened(CERTIFICATE_DIRECTORY_FORMAT, nullptr);
    switch (lock.take()) {
        case WriteLock::Take::TAKEN:
            break;
        case WriteLock::Take::HELD: {
            const pid_t pid = lock.holder();
            const std::string name = pid > 0 ? process_name(pid) : std::string();
            return refuse(store, *report,
                          terminal_text(directory) + " is locked" +
                              (pid > 0 ? " by process " + std::to_string(pid) : std::string()) +
                              (name.empty() ? "" : " (" + terminal_text(name) + ")") +
                              ", which holds its writelock: let it finish");
        }
        case WriteLock::Take::FAILED:
            return fail_job(store, *report, Totals(), Failure::CANNOT_LOCK, directory);
    }
    int32_t total = 0;
    bool any_failed = false;
    bool first = true;
    for_each_certificate(directory, [&](const CertificateEntry& entry) {
        if (!entry_is_read(options, entry, directory, sink)) return;
        if (!options.json) write_heading(sink, entry.path, first);
        first = false;
        const char* file = entry.path.c_str();
        const bool own = entry.kind == EntryKind::FILE;
        // A link inside the store is checked, and never written through.
        Job job{file, own ? file : nullptr, true, options.json, policy_of(options),
                own ? std::optional(RepairKind::STRIP) : std::nullopt};
        job.in_place = own;
        job.named = &entry.named;
        const std::unique_ptr<Report> one = make_report(job, sink);
        const int32_t result = own ? repair_file_in_place(job, *one) : run_job(job, sink);
        if (!own && result > 0) {
            note(job, *one, "Note: %s is a link inside %s: it is checked, and not written through", 
                 terminal_text(file).c_str(), terminal_text(directory).c_str());
        }
        add_result(result, &total, &any_failed);
    });
    return any_failed ? RUN_FAILED : total;
}

// Repairs a store where it lies, by stripping: a certificate directory
// under its flock, any other file under GnuPG's lock, the replaced file
// kept as FILE~.
int32_t run_in_place(const Options& options, ByteSink& report_sink) {
    if (names_certificate_directory(options.operands[0])) return repair_certificate_directory(options, report_sink);
    const Input input = input_of(options.operands[0]);
    const std::string& file = input.file;
    const std::string backup = file + "~";
    Job job{file.c_str(), file.c_str(), true, options.json, policy_of(options), RepairKind::STRIP};
    job.in_place = true;
    job.backup = backup.c_str();
    const Totals none;
    const std::unique_ptr<Report> report = make_report(job, report_sink);
    // Only an existing regular file is locked and repaired.
    struct stat named{};
    if (stat(job.infile, &named) != 0 || !S_ISREG(named.st_mode)) {
        return fail_job(job, *report, none, Failure::OPEN_INPUT, job.infile);
    }
    if (file != options.operands[0] && !job.json) write_heading(report_sink, file, true);
    // A failure before the scan names the store's format all the same.
    const OwnedFd sniffed(open(job.infile, O_RDONLY | O_CLOEXEC));
    if (sniffed.get() >= 0) report->input_opened(format_name(format_of(sniffed.get())), nullptr);
    if (input.refused) {
        // GnuPG uses no store of the home: none is written for it.
        for (const std::string& text : input.notes) note(job, *report, "%s", text.c_str());
        return fail_job(job, *report, none, Failure::PROCESSING, job.infile);
    }
    job.home = &input;
    Dotlock lock(file);
    const Dotlock::Take taken = lock.take();
    if (taken == Dotlock::Take::HELD || taken == Dotlock::Take::OTHER_HOST) {
        return refuse(job, *report, lock_refusal(lock, taken, file));
    }
    if (taken != Dotlock::Take::TAKEN) return fail_job(job, *report, none, Failure::CANNOT_LOCK, job.infile);
    job.lock = &lock;
    return repair_file_in_place(job, *report);
}

// Opens, confirms and scans one job, reporting into `report_sink`.
int32_t run_job(const Job& job, ByteSink& report_sink) {
    const Totals none;
    OutputFile out;
    const std::unique_ptr<Report> report = make_report(job, report_sink);
    struct stat input{};
    const OwnedFd in(open_input(job.infile, &input));
    if (in.get() < 0) return fail_job(job, *report, none, Failure::OPEN_INPUT, job.infile);

    if (job.outfile == nullptr) return scan(job, *report, in.get(), input, nullptr);
    if (is_same_file_as(job.outfile, input)) {
        return fail_job(job, *report, none, Failure::SAME_FILE, job.outfile);
    }
    if (!output_is_standard_output(job.outfile)) {
        // The answer would be read from the keyring itself.
        struct stat existing{};
        if (!job.yes && lstat(job.outfile, &existing) == 0 && input_is_standard_input(job.infile, input)) {
            return fail_job(job, *report, none, Failure::CANNOT_ASK, job.outfile);
        }
        if (!may_replace(job.outfile, job.yes)) return RUN_FAILED;
    }
    // Standard output by any name is written as "-" is: straight to it.
    switch (out.open(output_is_standard_output(job.outfile) ? STANDARD_STREAM : job.outfile, input)) {
        case OutputFile::Open::OPENED:
            break;
        case OutputFile::Open::SAME_FILE:  // it became the input while we asked
            return fail_job(job, *report, none, Failure::SAME_FILE, job.outfile);
        case OutputFile::Open::FAILED:
            return fail_job(job, *report, none, Failure::OPEN_OUTPUT, job.outfile);
    }
    return scan(job, *report, in.get(), input, &out);
}

// The report goes to standard output, or to standard error when the
// repaired copy does. On a terminal every report line shows at once;
// elsewhere the report is gathered into large writes.
template <typename Body>
int32_t with_report_sink(FILE* stream, Body body) {
    StdioSink stream_sink(stream);
    if (isatty(fileno(stream))) return body(static_cast<ByteSink&>(stream_sink));
    BufferedSink buffered(stream_sink, REPORT_BUFFER_SIZE);
    const int32_t result = body(static_cast<ByteSink&>(buffered));
    (void)buffered.flush();  // a failure shows on the stream's error flag
    return result;
}

// Checks one operand of a check: a file, the store of a GnuPG home, or each
// certificate of a certificate directory, each report under its heading.
void check_operand(const Options& options, const char* operand, ByteSink& sink, bool* first, int32_t* total,
                   bool* any_failed) {
    const auto check_one = [&](const std::string& file, const std::string* named, const Input* home = nullptr,
                               const char* store = nullptr) {
        if (!options.json) write_heading(sink, file, *first);
        *first = false;
        Job job{file.c_str(), nullptr, options.yes, options.json, policy_of(options), std::nullopt};
        job.named = named;
        job.home = home;
        job.store = store;
        add_result(run_job(job, sink), total, any_failed);
    };
    if (names_certificate_directory(operand)) {
        for_each_certificate(operand, [&](const CertificateEntry& entry) {
            if (entry_is_read(options, entry, operand, sink)) check_one(entry.path, &entry.named, nullptr, operand);
        });
        return;
    }
    const Input input = input_of(operand);
    check_one(input.file, nullptr, &input, input.file != operand ? operand : nullptr);
}

// --check FILE...: each file in turn, each report under a line naming the
// file. A file that fails is reported and the run goes on; the result is the
// total count, or RUN_FAILED when any file failed.
int32_t check_each(const Options& options) {
    return with_report_sink(stdout, [&](ByteSink& sink) {
        int32_t total = 0;
        bool any_failed = false;
        bool first = true;
        for (size_t i = 0; i < options.operands.size(); ++i) {
            check_operand(options, options.operands[i], sink, &first, &total, &any_failed);
        }
        return any_failed ? RUN_FAILED : total;
    });
}

}  // namespace

bool open_missing_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one.
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) return false;
    }
    return true;
}

void unbuffer_terminal_streams() {
    if (isatty(STDOUT_FILENO)) setvbuf(stdout, nullptr, _IONBF, 0);
    if (isatty(STDERR_FILENO)) setvbuf(stderr, nullptr, _IONBF, 0);
}

int32_t run_keyring_check(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    int32_t result = RUN_FAILED;
    switch (options.command) {
        case Command::HELP:
            fputs(help_text(), stdout);
            result = 0;
            break;
        case Command::VERSION:
            fputs("keyring-check " KEYRING_CHECK_VERSION "\n", stdout);
            result = 0;
            break;
        case Command::UNKNOWN_OPTION:
            fprintf(stderr, "%s: unknown option '%s'\n", options.program, options.unknown.c_str());
            result = fail(Failure::USAGE, options.program);
            break;
        case Command::USAGE_ERROR:
            result = fail(Failure::USAGE, options.program);
            break;
        case Command::REPAIR_WITHOUT_OUTPUT:
            fprintf(stderr, "%s: %s writes a repaired copy: give an OUTFILE\n", options.program,
                    options.repair_option);
            result = fail(Failure::USAGE, options.program);
            break;
        case Command::STRIP_AND_DROP:
            fprintf(stderr, "%s: --strip and --drop are two ways to repair: give one\n", options.program);
            result = fail(Failure::USAGE, options.program);
            break;
        case Command::IN_PLACE_MISUSE:
            fprintf(stderr, "%s: --in-place repairs one FILE where it lies: give its name alone\n", options.program);
            result = fail(Failure::USAGE, options.program);
            break;
        case Command::IN_PLACE_AND_DROP:
            fprintf(stderr, "%s: --in-place strips, so that a store never loses a key: --drop is not for it\n",
                    options.program);
            result = fail(Failure::USAGE, options.program);
            break;
        case Command::IN_PLACE:
            result = with_report_sink(stdout, [&](ByteSink& sink) { return run_in_place(options, sink); });
            break;
        case Command::SCAN: {
            const bool repairing = options.operands.size() == 2;
            if (names_certificate_directory(options.operands[0])) {
                if (repairing) {
                    fprintf(stderr, "%s: %s is a certificate directory, which is repaired where it lies: give --in-place\n",
                            options.program, terminal_text(options.operands[0]).c_str());
                    result = RUN_FAILED;
                } else {
                    result = check_each(options);
                }
                break;
            }
            // A GnuPG home is checked in the store GnuPG uses, which the
            // report names first.
            const Input input = input_of(options.operands[0]);
            const std::string& infile = input.file;
            const bool home = infile != options.operands[0];
            Job job{infile.c_str(), repairing ? options.operands[1] : nullptr, options.yes, options.json,
                    policy_of(options), repairing ? std::optional(repair_kind(options)) : std::nullopt};
            job.home = &input;
            if (home && !repairing) job.store = options.operands[0];
            FILE* report_stream =
                job.outfile != nullptr && output_is_standard_output(job.outfile) ? stderr : stdout;
            job.json_on_stderr = job.json && report_stream == stderr;
            result = with_report_sink(report_stream, [&](ByteSink& sink) {
                if (home && !job.json) write_heading(sink, infile, true);
                return run_job(job, sink);
            });
            break;
        }
        case Command::CHECK_EACH:
            result = check_each(options);
            break;
    }
    // A report that could not be written is a failure, whatever was found.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fputs("Error encountered while writing standard output\n", stderr);
        return RUN_FAILED;
    }
    return result;
}

int exit_status_for(int32_t result) {
    if (result < 0) return EXIT_FAILED;
    return result > EXIT_MAX_COUNT ? EXIT_MAX_COUNT : result;
}
