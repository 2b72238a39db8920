#include "cli/driver.hpp"

#include <fcntl.h>
#include <sched.h>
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
#include "check/signature_verify.hpp"
#include "cli/scan_job.hpp"
#include "format/keyboxd.hpp"
#include "format/sniff.hpp"
#include "format/store.hpp"
#include "io/buffered_sink.hpp"
#include "io/fd_stream.hpp"
#include "io/output_file.hpp"
#include "io/read_ahead.hpp"
#include "io/system_load.hpp"
#include "report/brief_report.hpp"
#include "report/json_report.hpp"
#include "report/progress.hpp"
#include "report/text_report.hpp"

namespace {

constexpr int32_t RUN_FAILED = -1;
constexpr int EXIT_FAILED = 255;
constexpr int EXIT_MAX_COUNT = 254;
constexpr size_t REPORT_BUFFER_SIZE = 64 * 1024;
// An input from this size on shows its progress on a terminal.
constexpr uint64_t PROGRESS_THRESHOLD = 64ull << 20;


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

// The same failures as the brief report tells them, after the operand; a
// reason follows where there is one.
constexpr const char* BRIEF_FAILURE[] = {
    "",
    "cannot open for input",
    "cannot open for output",
    "is the same file as the input",
    "cannot be read as a keyring",
    "cannot be written",
    "already exists, and standard input is the keyring: give --yes to replace it",
    "cannot be locked",
    "changed while it was repaired: it is left as it was",
    "is not named after its primary key's fingerprint: it is left as it was",
    "lost its lock to another process while it was repaired: it is left as it was",
};

// Why a directory is not read.
constexpr const char* NOT_A_STORE = "a directory that is neither a GnuPG home nor a certificate directory";

// The system's reason for the last failure, as strerror gives it.
std::string system_reason(int error) { return error != 0 ? std::string(strerror(error)) : std::string(); }

// A message from its printf format.
template <typename... Args>
std::string formatted(const char* format, Args... args) {
    const int size = snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<size_t>(size < 0 ? 0 : size), '\0');
    snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

// Every line the tool writes to standard error goes out here, escaped for
// a terminal whatever its parts (a file's name, the system's or SQLite's
// words, an option as given): nothing in it can drive the terminal.
void tell(const std::string& line) { fprintf(stderr, "%s\n", terminal_text(line).c_str()); }

// The line for a failure, with the file's name escaped for a terminal.
std::string message(Failure failure, const char* name) {
    return formatted(FAILURE_FORMAT[static_cast<size_t>(failure)], terminal_text(name).c_str());
}

int32_t fail(Failure failure, const char* name) {
    tell(message(failure, name));
    return RUN_FAILED;
}

// A failure as the brief report tells it: one line, the operand, what
// failed and why.
int32_t fail_brief(Failure failure, const char* name, const std::string& reason) {
    tell(std::string("keyring-check: ") + name + ": " + BRIEF_FAILURE[static_cast<size_t>(failure)] +
         (reason.empty() ? "" : ": ") + reason);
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
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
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
// keyring. On a failure errno says why.
int open_input(const char* infile, struct stat* info) {
    OwnedFd fd(strcmp(infile, STANDARD_STREAM) == 0 ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                                    : open(infile, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || fstat(fd.get(), info) != 0) return -1;
    if (S_ISDIR(info->st_mode)) {
        errno = EISDIR;
        return -1;
    }
    return fd.release();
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
    fputs(terminal_text(std::string("Output file ") + outfile + " already exists.  Overwrite? [y/N] ").c_str(), stderr);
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

// The keyblocks verified at once: as asked, else one per processor this
// process may run on.
unsigned jobs_of(const Options& options) {
    if (options.jobs != 0) return options.jobs;
    cpu_set_t set;
    CPU_ZERO(&set);
    const int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return processors < 1 ? 1 : processors > static_cast<int>(MAX_JOBS) ? MAX_JOBS : static_cast<unsigned>(processors);
}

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
    bool json_on_stderr = false;  // the JSON report is written to standard error
    // The store the file is of: its notes are told after the scan, and a
    // store GnuPG refuses fails the run.
    const Store* within = nullptr;
    // In check mode, the store --in-place repairs (a GnuPG home, a
    // certificate directory), which the closing hint names.
    const char* store = nullptr;
    // Every signature verified, `jobs` keyblocks at once, with the keys of
    // `index` (a certificate directory's, for each of its certificates),
    // else with the keys of INFILE, read in a first pass. With more than one
    // job, a large input is also read ahead on a thread of its own.
    bool verify = false;
    unsigned jobs = 1;
    const KeyIndex* index = nullptr;
    // The brief report: coloured or not; its counts summed into the
    // store's where the store has the closing line; the options its closing
    // line repeats, and whether each expired and revoked key is named.
    bool brief = false;
    bool colour = false;
    BriefCounts* store_counts = nullptr;
    std::string finding_words = {};
    bool list_states = false;
    // Progress on standard error, where it is a terminal: whether the
    // options allow it, and the store's, where its files share one.
    bool progress = false;
    Progress* store_progress = nullptr;
    // Lint's rules, where it runs; and the certifiers a flooded key's
    // repair keeps: the store's (its keys and --keyring's) where the store
    // has them for all its files, else --keyring's, and in place the
    // file's own keys with them.
    const LintRules* lint = nullptr;
    const TrustedKeys* trusted = nullptr;
};

// The keys --keyring names: trusted certifiers, and signers that a
// verifying run looks up. Read once, before any file is checked.
struct Keyrings {
    std::vector<std::string> files;
    TrustedKeys trusted;  // sealed
};
Keyrings keyrings_given;

// Adds every primary key of the --keyring files to `index` (and to
// `trusted`, where given); neither is sealed. False where one cannot be
// read to its end, with errno where the system said why.
bool add_keyring_keys(KeyIndex* index, TrustedKeys* trusted, std::string* failed = nullptr, int* error = nullptr);

// The progress drawn on standard error now, if any: erased before anything
// else is written to the terminal.
Progress* drawing_now = nullptr;

void erase_progress() {
    if (drawing_now != nullptr) drawing_now->erase();
}

// Long work shows its progress on standard error where that is a terminal
// and the options allow it: not where the report shares the terminal line
// by line, nor where the report goes to standard error.
bool shows_progress(const Job& job) {
    const bool text_on_terminal = !job.json && !job.brief && isatty(STDOUT_FILENO);
    return job.progress && !job.json_on_stderr && !text_on_terminal && isatty(STDERR_FILENO);
}

// Whether the regular file `path` is keyboxd's database.
bool is_keyboxd(const char* path) { return strcmp(file_format_name(path), format_name(Format::KEYBOXD)) == 0; }

// Whether a processor is free beside this process's: fewer tasks can run
// now than the jobs allowed (the kernel's count in /proc/loadavg, this
// process among them). Where it cannot be told, it is taken to be free.
bool spare_processor(unsigned jobs) {
    FILE* load = fopen("/proc/loadavg", "re");
    if (load == nullptr) return true;
    char text[128] = {};
    const size_t got = fread(text, 1, sizeof text - 1, load);
    fclose(load);
    const long runnable = runnable_tasks(std::string_view(text, got));
    return runnable <= 0 || runnable < static_cast<long>(jobs);
}

// Whether the brief report is coloured: as asked, else on a terminal
// unless NO_COLOR is set.
bool colour_of(const Options& options, FILE* stream) {
    if (options.color != ColorWhen::AUTO) return options.color == ColorWhen::ALWAYS;
    const char* no_color = getenv("NO_COLOR");
    return (no_color == nullptr || no_color[0] == '\0') && isatty(fileno(stream));
}

// Lint's rules as the options give them, for the run's one set of options.
const LintRules* lint_rules_of(const Options& options) {
    static LintRules rules;
    if (!options.lint) return nullptr;
    rules.max_certifications = options.max_certifications;
    rules.sha1_cutoff = static_cast<uint32_t>(options.sha1_cutoff);
    rules.now = static_cast<int64_t>(time(nullptr));
    return &rules;
}

// A job reports as the options ask.
Job reporting(Job job, const Options& options) {
    job.brief = options.brief;
    job.colour = options.brief && colour_of(options, job.json_on_stderr ? stderr : stdout);
    job.finding_words = finding_options(options);
    job.list_states = options.list_states;
    job.progress = options.progress;
    return job;
}

// A job verifies where the options ask for it, with `index` where it is
// the store's, and uses as many threads as --jobs gives; it lints with the
// store's trusted certifiers, where it has them, else --keyring's.
Job verifying(Job job, const Options& options, const KeyIndex* index = nullptr, const TrustedKeys* trusted = nullptr) {
    job = reporting(job, options);
    job.lint = lint_rules_of(options);
    job.trusted = trusted != nullptr ? trusted : &keyrings_given.trusted;
    job.verify = options.verify;
    job.jobs = jobs_of(options);
    job.index = index;
    return job;
}

std::unique_ptr<Report> make_report(const Job& job, ByteSink& sink) {
    if (job.json) return std::make_unique<JsonReport>(sink, job.infile, job.outfile);
    if (job.brief) {
        BriefClosing closing{job.infile, job.store, job.finding_words, job.in_place ? nullptr : job.outfile,
                             job.in_place, std::string(), job.list_states};
        return std::make_unique<BriefReport>(sink, job.infile, std::move(closing), job.colour, job.store_counts);
    }
    return std::make_unique<TextReport>(sink, job.repair ? ReportStyle::REPAIR : ReportStyle::CHECK, job.outfile,
                                        job.store);
}

// Tells the report and standard error of a failure; returns RUN_FAILED.
// Where the report is JSON on standard error, it is told alone.
int32_t fail_job(const Job& job, Report& report, const Totals& totals, Failure failure, const char* name,
                 const std::string& reason = std::string()) {
    erase_progress();
    report.failed(totals, terminal_text(message(failure, name)));
    if (job.json_on_stderr) return RUN_FAILED;
    if (job.brief) return fail_brief(failure, name, reason);
    return fail(failure, name);
}

// A note in the report and on standard error, as a failure is told.
template <typename... Args>
void note(const Job& job, Report& report, const char* format, Args... args) {
    const std::string text = terminal_text(formatted(format, args...));
    erase_progress();
    report.note(text);
    if (!job.json_on_stderr) tell(text);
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
    if (store_failed) {
        return fail_job(job, report, totals, Failure::PROCESSING, job.infile,
                        "part of the store does not read as GnuPG would have it (see the notes)");
    }
    report.summary(totals);
    return totals.flagged;
}

// Where a repair's copy goes: a file of its own (OUTFILE), or the input
// itself, through its store.
struct Copy {
    OutputFile* file = nullptr;
    InPlaceFile* in_place = nullptr;

    ByteSink* sink() const { return file != nullptr ? &file->sink() : in_place != nullptr ? &in_place->sink() : nullptr; }
    void discard() const {
        if (file != nullptr) file->discard();
        if (in_place != nullptr) in_place->discard();
    }
    // Why a write of the copy failed, in the system's words.
    std::string write_error() const {
        return system_reason(file != nullptr ? file->write_error() : in_place != nullptr ? in_place->write_error() : 0);
    }
};

// Puts the repaired copy in place as its store would, and tells what came
// of it.
int32_t commit_in_place(const Job& job, Report& report, const Totals& totals, InPlaceFile& file, bool store_failed) {
    const std::string name = terminal_text(job.infile);
    errno = 0;
    const InPlaceFile::Commit committed = file.commit();
    const std::string reason = system_reason(errno);
    switch (committed) {
        case InPlaceFile::Commit::UNCHANGED:
            // Nothing to repair: the file, and the backups of earlier
            // repairs, stay as they are.
            report.in_place_done(false, std::string());
            return finish_scan(job, report, totals, store_failed);
        case InPlaceFile::Commit::DONE:
            break;
        case InPlaceFile::Commit::NOT_SYNCED:
            note(job, report, "Note: %s is in place, but its directory could not be synced", name.c_str());
            break;
        case InPlaceFile::Commit::BACKUP_NOT_KEPT:
            note(job, report, "Note: %s is repaired, but its copy as it was could not be kept as %s", name.c_str(),
                 terminal_text(job.backup).c_str());
            break;
        case InPlaceFile::Commit::FAILED:
            return fail_job(job, report, totals, Failure::WRITING, job.outfile, reason);
        case InPlaceFile::Commit::COPY_KEPT:
            note(job, report, "Note: the complete repaired copy is kept as %s", terminal_text(file.kept_copy()).c_str());
            return fail_job(job, report, totals, Failure::WRITING, job.outfile, reason);
        case InPlaceFile::Commit::CHANGED:
            return fail_job(job, report, totals, Failure::CHANGED, job.infile);
        case InPlaceFile::Commit::LOST_LOCK:
            return fail_job(job, report, totals, Failure::LOST_LOCK, job.infile);
        case InPlaceFile::Commit::NOT_APPLIED:
            note(job, report, "Note: %s %s", name.c_str(), file.why().c_str());
            return fail_job(job, report, totals, Failure::WRITING, job.outfile, file.why());
    }
    if (!file.owner_kept()) note(job, report, "Note: the owner and group of %s could not be kept", name.c_str());
    report.in_place_done(true, file.backup_written());
    return finish_scan(job, report, totals, store_failed);
}

// Puts the repaired copy in place under OUTFILE's name.
int32_t commit_copy(const Job& job, Report& report, const Totals& totals, OutputFile& out, bool store_failed) {
    errno = 0;
    const OutputFile::Commit committed = out.commit();
    const std::string reason = system_reason(errno);
    switch (committed) {
        case OutputFile::Commit::DONE:
            break;
        case OutputFile::Commit::NOT_SYNCED:
            note(job, report, "Note: %s is in place, but its directory could not be synced",
                 terminal_text(job.outfile).c_str());
            break;
        case OutputFile::Commit::FAILED:
            return fail_job(job, report, totals, Failure::WRITING, job.outfile, reason);
        case OutputFile::Commit::COPY_KEPT:
            note(job, report, "Note: the complete repaired copy is kept as %s", terminal_text(out.kept_copy()).c_str());
            return fail_job(job, report, totals, Failure::WRITING, job.outfile, reason);
    }
    if (!out.owner_kept()) {
        note(job, report, "Note: the owner and group of %s could not be kept", terminal_text(job.outfile).c_str());
    }
    return finish_scan(job, report, totals, store_failed);
}

// The scan itself, once the files are open: `path` is what a container that
// reads its file itself reads. The repaired copy is put in place before the
// summary, and only after a scan to the input's end.
int32_t scan(const Job& job, Report& report, int in, const struct stat& input, const char* path, const Copy& copy) {
    report.begin();
    uint64_t ahead = octets_ahead(in, input, !is_standard_stream(job.infile));
    // A verifying run reads its input twice: first for the keys that made
    // third-party certifications. A stream is spooled for it. So does a
    // linting one that repairs in place, whose other keys are trusted
    // certifiers.
    KeyIndex own_index;
    TrustedKeys own_trusted;
    std::optional<Verification> verification;
    OwnedFd spooled(-1);
    const TrustedKeys* trusted = job.trusted;
    const bool trusts_own_keys = job.lint != nullptr && job.in_place && job.trusted == &keyrings_given.trusted;
    if (job.verify || job.lint != nullptr) {
        const KeyIndex* index = job.index;
        if ((job.verify && index == nullptr) || trusts_own_keys) {
            off_t start = S_ISREG(input.st_mode) ? lseek(in, 0, SEEK_CUR) : -1;
            if (start < 0) {
                spooled.reset(copy_to_temporary_file(in));
                if (spooled.get() < 0) {
                    const std::string reason = "cannot spool standard input: " + system_reason(errno);
                    copy.discard();
                    return fail_job(job, report, Totals(), Failure::PROCESSING, job.infile, reason);
                }
                in = spooled.get();
                start = 0;
                ahead = 0;
            }
            FdSource first(in, ahead);
            (void)index_keys(first, &own_index, std::nullopt, path, trusts_own_keys ? &own_trusted : nullptr);
            // An input the first pass does not read to its end is read again
            // all the same: the check finds the same fault, and tells it as a
            // check without the first pass does, after what came before it.
            if (lseek(in, start, SEEK_SET) != start) {
                const std::string reason = system_reason(errno);
                copy.discard();
                return fail_job(job, report, Totals(), Failure::PROCESSING, job.infile, reason);
            }
            (void)add_keyring_keys(&own_index, trusts_own_keys ? &own_trusted : nullptr);
            own_index.seal();
            if (trusts_own_keys) {
                own_trusted.seal();
                trusted = &own_trusted;
            }
            if (index == nullptr) index = &own_index;
        }
        // Lint alone asks little of each keyblock: one thread judges them.
        verification.emplace(Verification{job.verify, index, job.verify ? job.jobs : 1u, nullptr});
    }
    std::optional<LintContext> lint;
    if (job.lint != nullptr) {
        lint.emplace(LintContext{*job.lint, trusted});
        verification->lint = &*lint;
    }
    FdSource file_source(in, ahead);
    CountingSource source(file_source);
    // Long work shows its progress (shows_progress): a large input, or a
    // verifying run; an input of unknown size once it has grown large.
    std::optional<Progress> progress;
    std::optional<ProgressReport> progress_report;
    Report* scan_report = &report;
    // A store of many files has one progress for them all; keyboxd's
    // database counts keys of the rows it holds, which SQLite reads.
    if (job.store_progress != nullptr) {
        job.store_progress->follow([&source] { return source.count(); });
        progress_report.emplace(report, *job.store_progress);
        scan_report = &*progress_report;
    } else if (shows_progress(job) && (job.verify || ahead > PROGRESS_THRESHOLD || ahead == 0)) {
        const int64_t rows = path != nullptr && is_keyboxd(path) ? count_keyboxd_keyblocks(path) : -1;
        if (rows >= 0) {
            progress.emplace(STDERR_FILENO, static_cast<uint64_t>(rows), [] { return uint64_t{0}; }, 0,
                             Progress::Unit::KEYS);
        } else {
            progress.emplace(STDERR_FILENO, ahead, [&source] { return source.count(); },
                             job.verify || ahead != 0 ? 0 : PROGRESS_THRESHOLD);
        }
        progress_report.emplace(report, *progress);
        scan_report = &*progress_report;
        drawing_now = &*progress;
    }
    // A large input is read on a thread of its own while the scan frames,
    // where a processor is free for it (on a busy machine the thread only
    // takes turns with the scan, and the scan alone is faster) and where a
    // trial finds it faster on this machine.
    ReadAhead read_ahead;
    if (job.jobs > 1) {
        read_ahead.threshold = ReadAheadSource::THRESHOLD;
        read_ahead.may_start = [&job] { return spare_processor(job.jobs); };
        read_ahead.trial.octets = ReadAheadSource::TRIAL_OCTETS;
    }
    std::optional<RepairPlan> plan;
    if (copy.sink() != nullptr) plan.emplace(RepairPlan{*job.repair, *copy.sink()});
    Fingerprint first_key;
    const ScanJobResult scanned =
        scan_job(source, *scan_report, plan ? &*plan : nullptr, job.policy, terminal_text(job.infile),
                 PacketReader::WINDOW_SIZE, std::nullopt, path, job.named != nullptr ? &first_key : nullptr,
                 [&](const std::string& text) { note(job, report, "%s", text.c_str()); },
                 verification ? &*verification : nullptr, read_ahead);
    if (progress) {
        progress->erase();
        drawing_now = nullptr;
    }
    if (job.store_progress != nullptr) job.store_progress->follow([] { return uint64_t{0}; });
    for (const std::string& text : scanned.notes) note(job, report, "%s", text.c_str());
    // A repair in place writes back what a cut packet holds: the user is told.
    if (copy.in_place != nullptr && scanned.cut) {
        note(job, report, "Note: %s is cut inside a packet at offset %llu: the repair keeps what is left of it",
             terminal_text(job.infile).c_str(), static_cast<unsigned long long>(scanned.cut_offset));
    }
    if (job.within != nullptr) {
        for (const std::string& text : job.within->notes) note(job, report, "%s", text.c_str());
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
        scanned.failed_items != 0 || scanned.tampered || (job.within != nullptr && job.within->refused);
    if (scanned.result != ScanResult::END && scanned.result != ScanResult::STOPPED) {
        copy.discard();
        return fail_job(job, report, totals, Failure::PROCESSING, job.infile,
                        scanned.failure.empty() ? scan_failure_reason(scanned.result, totals) : scanned.failure);
    }
    if (copy.sink() != nullptr && scanned.result == ScanResult::STOPPED) {
        copy.discard();
        return fail_job(job, report, totals, Failure::WRITING, job.outfile, copy.write_error());
    }
    if (copy.in_place != nullptr) {
        // A repair in place writes the file only where its copy differs
        // from it (commit_in_place). The store would not find a
        // certificate under its name.
        if (misnamed && copy.in_place->differs()) {
            copy.discard();
            return fail_job(job, report, totals, Failure::MISNAMED, job.infile);
        }
        return commit_in_place(job, report, totals, *copy.in_place, store_failed);
    }
    if (copy.file != nullptr) return commit_copy(job, report, totals, *copy.file, store_failed);
    return finish_scan(job, report, totals, store_failed);
}

// The refusal of a lock held by someone else, naming the holder and what
// stops it, as the store's owner would have it.
std::string lock_refusal(const LockHolder& holder, const std::string& store) {
    return terminal_text(store) + " is locked" + (holder.pid > 0 ? " by process " + std::to_string(holder.pid) : "") +
           (holder.host.empty() ? "" : " on host " + terminal_text(holder.host)) +
           (holder.name.empty() ? "" : " (" + terminal_text(holder.name) + ")") + holder.advice;
}

// Takes a store's lock; RUN_FAILED where it is held or cannot be taken,
// else 0.
int32_t take_lock(StoreLock& lock, const Job& job, Report& report, const std::string& store) {
    switch (lock.take()) {
        case StoreLock::Take::TAKEN:
            return 0;
        case StoreLock::Take::HELD: {
            const std::string refusal = lock_refusal(lock.holder(), store);
            report.failed(Totals(), terminal_text(refusal));
            if (!job.json_on_stderr) tell(refusal);
            return RUN_FAILED;
        }
        case StoreLock::Take::FAILED:
            break;
    }
    return fail_job(job, report, Totals(), Failure::CANNOT_LOCK, store.c_str(), system_reason(errno));
}

// Repairs one file of a store where it lies, its store's lock taken.
int32_t repair_file_in_place(const Job& job, Report& report, const StoreLock& lock, bool own_only) {
    const Totals none;
    InPlaceFile file(job.infile, lock, job.backup, own_only);
    errno = 0;
    const InPlaceFile::Open opened = file.open();
    const std::string reason = system_reason(errno);
    switch (opened) {
        case InPlaceFile::Open::OPENED:
            break;
        case InPlaceFile::Open::NO_INPUT:
            return fail_job(job, report, none, Failure::OPEN_INPUT, job.infile, reason);
        case InPlaceFile::Open::NOT_A_FILE:
            return fail_job(job, report, none, Failure::OPEN_OUTPUT, job.infile, "not a regular file");
        case InPlaceFile::Open::NO_OUTPUT:
            return fail_job(job, report, none, Failure::OPEN_OUTPUT, job.infile, reason);
        case InPlaceFile::Open::UNREADABLE:
            note(job, report, "Note: %s %s", terminal_text(job.infile).c_str(), file.why().c_str());
            return fail_job(job, report, none, Failure::PROCESSING, job.infile, file.why());
        case InPlaceFile::Open::UNWRITABLE:
            note(job, report, "Note: %s %s", terminal_text(job.infile).c_str(), file.why().c_str());
            return fail_job(job, report, none, Failure::WRITING, job.infile, file.why());
    }
    return scan(job, report, file.input(), file.opened(), file.read_path(), Copy{nullptr, &file});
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

// The brief report's closing line for a store whose files each reported
// into `counts`.
void write_closing_line(const Job& store, ByteSink& sink, const BriefCounts& counts, const char* repair_store) {
    const BriefClosing closing{store.infile, repair_store, store.finding_words, nullptr, store.in_place, std::string(),
                               store.list_states};
    write_brief_closing(sink, counts, closing, store.colour);
}

// A run over one or more operands: whether the next heading is the first,
// the findings so far, and whether anything failed.
struct Tally {
    bool first = true;
    int32_t total = 0;
    bool failed = false;
};

void write_heading(ByteSink& sink, const std::string& file, Tally* tally) {
    write_heading(sink, file, tally->first);
    tally->first = false;
}

// The keys of every file a store yields, for a verifying run over a store
// of many files: each file's third-party certifications are verified with
// all of them.
// The keys of every file a store yields, added to `index` (and to
// `trusted`, where given), neither sealed.
void add_store_keys(const Store& found, KeyIndex* index, TrustedKeys* trusted) {
    for_each_store_item(found, false, [&](const StoreItem& item) {
        if (!item.not_read.empty()) return;
        struct stat info{};
        const OwnedFd in(open_input(item.file.c_str(), &info));
        if (in.get() < 0) return;  // the check tells of it
        FdSource source(in.get(), octets_ahead(in.get(), info, true));
        (void)index_keys(source, index, std::nullopt, item.file.c_str(), trusted);
    });
}

bool add_keyring_keys(KeyIndex* index, TrustedKeys* trusted, std::string* failed, int* error) {
    for (const std::string& file : keyrings_given.files) {
        const Store found = find_store(file.c_str());
        int why = 0;
        for_each_store_item(found, false, [&](const StoreItem& item) {
            if (!item.not_read.empty() || why != 0) return;
            struct stat info{};
            const OwnedFd in(open_input(item.file.c_str(), &info));
            if (in.get() < 0) {
                why = errno != 0 ? errno : EIO;
                return;
            }
            FdSource source(in.get(), octets_ahead(in.get(), info, true));
            errno = 0;
            if (index_keys(source, index, std::nullopt, item.file.c_str(), trusted) == ScanResult::READ_FAILED) {
                why = errno != 0 ? errno : EIO;
            }
        });
        if (why != 0) {
            if (failed != nullptr) *failed = file;
            if (error != nullptr) *error = why;
            return false;
        }
    }
    return true;
}

// The keys of every file a store yields and of --keyring, for a verifying
// run over a store of many files (each file's third-party certifications
// are verified with all of them), and for a linting one in place (its
// flooded keys keep the certifications of all of them).
void index_store(const Store& found, KeyIndex* index, TrustedKeys* trusted) {
    add_store_keys(found, index, trusted);
    (void)add_keyring_keys(index, trusted);
    index->seal();
    if (trusted != nullptr) trusted->seal();
}

// The octets of the files a store yields to be read.
uint64_t store_octets(const Store& found) {
    uint64_t total = 0;
    for_each_store_item(found, false, [&total](const StoreItem& item) {
        struct stat info{};
        if (item.not_read.empty() && stat(item.file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            total += static_cast<uint64_t>(info.st_size);
        }
    });
    return total;
}

// Checks each file the store `operand` names yields, or with `in_place`
// repairs them where they lie, by stripping, under the store's lock: the
// replaced file kept as FILE~ where the store keeps one. Each report stands
// under a heading where the file is not the operand itself (or wherever
// `headings` asks for it). A file that fails is told and the others go on.
void run_store(const Options& options, const char* operand, bool in_place, bool headings, ByteSink& sink,
               Tally* tally) {
    const Store found = find_store(operand);
    const char* file = found.file.c_str();
    Job store = verifying({file, in_place ? file : nullptr, in_place || options.yes, options.json, policy_of(options),
                           in_place ? std::optional(RepairKind::STRIP) : std::nullopt},
                          options);
    store.in_place = in_place;
    const std::unique_ptr<Report> report = make_report(store, sink);
    const auto failed = [&](int32_t result) { add_result(result, &tally->total, &tally->failed); };
    if (in_place && found.one_file) {
        // Only an existing regular file is locked and repaired.
        struct stat named{};
        if (stat(file, &named) != 0) {
            failed(fail_job(store, *report, Totals(), Failure::OPEN_INPUT, file, system_reason(errno)));
            return;
        }
        if (!S_ISREG(named.st_mode)) {
            failed(fail_job(store, *report, Totals(), Failure::OPEN_INPUT, file,
                            S_ISDIR(named.st_mode) ? NOT_A_STORE : "not a regular file"));
            return;
        }
    }
    if (found.file != operand && !options.json && !options.brief) write_heading(sink, found.file, tally);
    std::unique_ptr<StoreLock> lock;
    std::string format;
    if (in_place) {
        // A failure before the scan names the store's format all the same.
        format = store_format(found);
        report->input_opened(format.c_str(), nullptr);
        if (found.refused) {
            // GnuPG uses no store of the home: none is written for it.
            for (const std::string& text : found.notes) note(store, *report, "%s", text.c_str());
            failed(fail_job(store, *report, Totals(), Failure::PROCESSING, file,
                            "GnuPG refuses its home's common.conf (see the note)"));
            return;
        }
        lock = store_lock(found);
        if (take_lock(*lock, store, *report, found.file) < 0) {
            failed(RUN_FAILED);
            return;
        }
    }
    KeyIndex index;
    std::optional<TrustedKeys> trusted;
    if (options.lint && in_place && !found.one_file) trusted.emplace();
    if ((options.verify || trusted) && !found.one_file) index_store(found, &index, trusted ? &*trusted : nullptr);
    // A store of many files shows one progress for them all: the octets of
    // every file it holds.
    std::optional<Progress> store_progress;
    if (!found.one_file && shows_progress(store)) {
        const uint64_t total = store_octets(found);
        if (options.verify || total > PROGRESS_THRESHOLD) {
            store_progress.emplace(STDERR_FILENO, total, [] { return uint64_t{0}; });
            drawing_now = &*store_progress;
        }
    }
    BriefCounts counts;
    bool any_failed = false;
    for_each_store_item(found, in_place, [&](const StoreItem& item) {
        const char* path = item.file.c_str();
        if (!item.not_read.empty()) {
            const Job entry = reporting({path, nullptr, options.yes, options.json, policy_of(options), std::nullopt},
                                        options);
            const std::unique_ptr<Report> told = make_report(entry, sink);
            note(entry, *told, "%s", item.not_read.c_str());
            return;
        }
        if (!options.json && !options.brief && (item.file != found.file || (headings && item.file == operand))) {
            write_heading(sink, item.file, tally);
        }
        Job job = verifying({path, item.written ? path : nullptr, in_place || options.yes, options.json,
                             policy_of(options), item.written ? std::optional(RepairKind::STRIP) : std::nullopt},
                            options, found.one_file || !options.verify ? nullptr : &index, trusted ? &*trusted : nullptr);
        job.in_place = item.written;
        job.backup = item.backup.empty() ? nullptr : item.backup.c_str();
        job.named = item.named ? &item.fingerprint : nullptr;
        job.within = &found;
        job.store_progress = store_progress ? &*store_progress : nullptr;
        if (!in_place && !found.repaired_as.empty()) job.store = found.repaired_as.c_str();
        if (!found.one_file) job.store_counts = &counts;
        const std::unique_ptr<Report> one = make_report(job, sink);
        if (item.written && found.one_file) one->input_opened(format.c_str(), nullptr);
        const int32_t result = item.written ? repair_file_in_place(job, *one, *lock, item.own_only) : run_job(job, sink);
        if (result > 0 && !item.checked_only.empty()) note(job, *one, "%s", item.checked_only.c_str());
        any_failed = any_failed || result < 0;
        failed(result);
    });
    if (store_progress) {
        store_progress->erase();
        drawing_now = nullptr;
    }
    if (options.brief && !found.one_file && !any_failed) {
        write_closing_line(store, sink, counts, in_place ? nullptr : found.repaired_as.c_str());
    }
}

// Opens, confirms and scans one job, reporting into `report_sink`.
int32_t run_job(const Job& job, ByteSink& report_sink) {
    const Totals none;
    OutputFile out;
    const std::unique_ptr<Report> report = make_report(job, report_sink);
    struct stat input{};
    const OwnedFd in(open_input(job.infile, &input));
    if (in.get() < 0) {
        return fail_job(job, *report, none, Failure::OPEN_INPUT, job.infile,
                        errno == EISDIR ? NOT_A_STORE : system_reason(errno));
    }

    const char* path = is_standard_stream(job.infile) ? nullptr : job.infile;
    if (job.outfile == nullptr) return scan(job, *report, in.get(), input, path, Copy{});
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
            return fail_job(job, *report, none, Failure::OPEN_OUTPUT, job.outfile, system_reason(errno));
    }
    return scan(job, *report, in.get(), input, path, Copy{&out, nullptr});
}

// The report goes to standard output, or to standard error when the
// repaired copy does. On a terminal every report line shows at once;
// elsewhere the report is gathered into large writes.
template <typename Body>
int32_t with_report_sink(FILE* stream, Body body) {
    StdioSink stream_sink(stream);
    if (isatty(fileno(stream))) {
        ProgressAwareSink terminal(stream_sink, drawing_now);
        return body(static_cast<ByteSink&>(terminal));
    }
    BufferedSink buffered(stream_sink, REPORT_BUFFER_SIZE);
    const int32_t result = body(static_cast<ByteSink&>(buffered));
    (void)buffered.flush();  // a failure shows on the stream's error flag
    return result;
}

// Checks each operand in turn, or repairs the one where it lies; each
// report stands under a line naming its file where the operand is a store
// (or, with `headings`, always). A file that fails is reported and the run
// goes on; the result is the total count, or RUN_FAILED when any failed.
int32_t run_stores(const Options& options, bool in_place, bool headings) {
    return with_report_sink(stdout, [&](ByteSink& sink) {
        Tally tally;
        for (const char* operand : options.operands) run_store(options, operand, in_place, headings, sink, &tally);
        return tally.failed ? RUN_FAILED : tally.total;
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
    const bool runs = options.command == Command::SCAN || options.command == Command::CHECK_EACH ||
                      options.command == Command::IN_PLACE;
    const std::string program = options.program;
    if (runs && options.verify && !signature_verification_available()) {
        tell(program + ": --verify needs Nettle's hogweed and GMP (libhogweed6, libgmp10), which could not be loaded");
        return RUN_FAILED;
    }
    if (runs) {
        // The --keyring files are read before anything is checked: one that
        // cannot be read fails the run.
        for (const char* file : options.keyrings) keyrings_given.files.emplace_back(file);
        KeyIndex keys;
        std::string failed;
        int error = 0;
        if (!add_keyring_keys(&keys, &keyrings_given.trusted, &failed, &error)) {
            if (options.brief) return fail_brief(Failure::OPEN_INPUT, failed.c_str(), system_reason(error));
            return fail(Failure::OPEN_INPUT, failed.c_str());
        }
        keyrings_given.trusted.seal();
    }
    // A word of the command line that is wrong, then the usage line; every
    // word as given is escaped on its way to the terminal.
    const auto misuse = [&](const std::string& why) {
        tell(program + ": " + why);
        return fail(Failure::USAGE, options.program);
    };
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
            result = misuse("unknown option '" + options.unknown + "'");
            break;
        case Command::USAGE_ERROR:
            result = fail(Failure::USAGE, options.program);
            break;
        case Command::REPAIR_WITHOUT_OUTPUT:
            result = misuse(std::string(options.repair_option) + " writes a repaired copy: give an OUTFILE");
            break;
        case Command::STRIP_AND_DROP:
            result = misuse("--strip and --drop are two ways to repair: give one");
            break;
        case Command::IN_PLACE_MISUSE:
            result = misuse("--in-place repairs one FILE where it lies: give its name alone");
            break;
        case Command::IN_PLACE_AND_DROP:
            result = misuse("--in-place strips, so that a store never loses a key: --drop is not for it");
            break;
        case Command::BAD_JOBS:
            result = misuse("--jobs takes a number from 1 to " + std::to_string(MAX_JOBS));
            break;
        case Command::BAD_COLOR:
            result = misuse("--color takes auto, always or never, not '" + options.unknown + "'");
            break;
        case Command::BAD_LINT_VALUE:
            result = misuse(options.unknown);
            break;
        case Command::BRIEF_AND_JSON:
            result = misuse("--brief and --json are two reports: give one");
            break;
        case Command::IN_PLACE:
            result = run_stores(options, true, false);
            break;
        case Command::SCAN: {
            const Store found = find_store(options.operands[0]);
            if (options.operands.size() == 1) {
                result = run_stores(options, false, false);
                break;
            }
            if (!found.not_copied.empty()) {
                tell(program + ": " + options.operands[0] + " " + found.not_copied);
                result = RUN_FAILED;
                break;
            }
            // A GnuPG home is repaired from the store GnuPG uses, which the
            // report names first.
            Job job = verifying({found.file.c_str(), options.operands[1], options.yes, options.json, policy_of(options),
                                 repair_kind(options)},
                                options);
            job.within = &found;
            FILE* report_stream = output_is_standard_output(job.outfile) ? stderr : stdout;
            job.json_on_stderr = job.json && report_stream == stderr;
            job.colour = options.brief && colour_of(options, report_stream);
            result = with_report_sink(report_stream, [&](ByteSink& sink) {
                if (found.file != options.operands[0] && !job.json && !job.brief) write_heading(sink, found.file, true);
                return run_job(job, sink);
            });
            break;
        }
        case Command::CHECK_EACH:
            result = run_stores(options, false, true);
            break;
    }
    // A report that could not be written is a failure, whatever was found.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        tell("Error encountered while writing standard output");
        return RUN_FAILED;
    }
    return result;
}

int exit_status_for(int32_t result) {
    if (result < 0) return EXIT_FAILED;
    return result > EXIT_MAX_COUNT ? EXIT_MAX_COUNT : result;
}
