#include "cli/run_input.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <string>

#include "cli/commit.hpp"
#include "cli/first_pass.hpp"
#include "cli/messages.hpp"
#include "cli/prompt.hpp"
#include "cli/scan_job.hpp"
#include "format/keyboxd.hpp"
#include "io/fd_stream.hpp"
#include "io/system_load.hpp"
#include "io/terminal_text.hpp"

namespace {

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

// The progress of one input's scan, where long work shows it
// (shows_progress): a large input, or a verifying run; an input of unknown
// size once it has grown large. A store of many files has one progress for
// them all, which follows this file's octets; keyboxd's database counts
// keys of the rows it holds, which SQLite reads.
class InputProgress {
public:
    InputProgress(const Job& job, Report& report, const CountingSource& source, const ScanInput& input)
        : job_(job), report_(&report) {
        if (job.store_progress != nullptr) {
            job.store_progress->follow([&source] { return source.count(); });
            report_ = &progress_report_.emplace(report, *job.store_progress);
            return;
        }
        const uint64_t ahead = input.ahead;
        if (!shows_progress(job) || !(job.run.verify || ahead > PROGRESS_THRESHOLD || ahead == 0)) return;
        const int64_t rows = input.path != nullptr && is_keyboxd(input.path) ? count_keyboxd_keyblocks(input.path) : -1;
        if (rows >= 0) {
            own_.emplace(STDERR_FILENO, static_cast<uint64_t>(rows), [] { return uint64_t{0}; }, 0,
                         Progress::Unit::KEYS);
        } else {
            own_.emplace(STDERR_FILENO, ahead, [&source] { return source.count(); },
                         job.run.verify || ahead != 0 ? 0 : PROGRESS_THRESHOLD);
        }
        report_ = &progress_report_.emplace(report, *own_);
        progress_drawn = &*own_;
    }
    InputProgress(const InputProgress&) = delete;
    InputProgress& operator=(const InputProgress&) = delete;

    // The report the scan tells, which moves the progress on.
    Report& report() { return *report_; }
    // The scan is over: the line is erased, and the store's follows nothing.
    void stop() {
        if (own_) {
            own_->erase();
            progress_drawn = nullptr;
        }
        if (job_.store_progress != nullptr) job_.store_progress->follow([] { return uint64_t{0}; });
    }

private:
    const Job& job_;
    Report* report_;
    std::optional<Progress> own_;
    std::optional<ProgressReport> progress_report_;
};

// A large input is read on a thread of its own while the scan frames,
// where a processor is free for it (on a busy machine the thread only
// takes turns with the scan, and the scan alone is faster) and where a
// trial finds it faster on this machine.
ReadAhead read_ahead_of(const Job& job) {
    ReadAhead read_ahead;
    if (job.run.jobs > 1) {
        read_ahead.threshold = ReadAheadSource::THRESHOLD;
        read_ahead.may_start = [jobs = job.run.jobs] { return spare_processor(jobs); };
        read_ahead.trial.octets = ReadAheadSource::TRIAL_OCTETS;
    }
    return read_ahead;
}

// What the user is told once the scan is over: the container's notes, a
// cut packet a repair in place writes back, the store's notes.
void tell_scan_notes(const Job& job, Report& report, const ScanJobResult& scanned, const Copy& copy) {
    for (const std::string& text : scanned.notes) note(job, report, text);
    if (copy.in_place != nullptr && scanned.cut) {
        note(job, report, "Note: %s is cut inside a packet at offset %llu: the repair keeps what is left of it",
             terminal_text(job.infile).c_str(), static_cast<unsigned long long>(scanned.cut_offset));
    }
    if (job.within != nullptr) {
        for (const std::string& text : job.within->notes) note(job, report, text);
    }
}

// Whether a certificate is not named after its primary key's fingerprint,
// `first_key`; told in a note where it is not.
bool misnamed(const Job& job, Report& report, const Fingerprint& first_key) {
    if (job.named == nullptr || job.named->empty() || first_key.size == 0) return false;
    std::string fingerprint = to_hex(first_key.octets, first_key.size);
    for (char& c : fingerprint) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (fingerprint == *job.named) return false;
    note(job, report, "Note: %s is not named after its primary key's fingerprint, %s", terminal_text(job.infile).c_str(),
         fingerprint.c_str());
    return true;
}

// The scan itself, once the files are open. The repaired copy is put in
// place before the summary, and only after a scan to the input's end.
int32_t scan_input(const Job& job, Report& report, ScanInput input, const Copy& copy) {
    report.begin();
    Judging judging;
    std::string why;
    if (!prepare_judging(job, &input, &judging, &why)) {
        copy.discard();
        return fail_job(job, report, Totals(), Failure::PROCESSING, job.infile, why);
    }
    FdSource file_source(input.fd, input.ahead);
    CountingSource source(file_source);
    InputProgress progress(job, report, source, input);
    std::optional<RepairPlan> plan;
    if (copy.sink() != nullptr) plan.emplace(RepairPlan{.kind = *job.repair, .sink = *copy.sink()});
    Fingerprint first_key;
    const ScanJobResult scanned =
        scan_job(source, progress.report(), plan ? &*plan : nullptr, job.run.policy, terminal_text(job.infile),
                 PacketReader::WINDOW_SIZE, std::nullopt, input.path, job.named != nullptr ? &first_key : nullptr,
                 [&](const std::string& text) { note(job, report, text); },
                 judging.verification ? &*judging.verification : nullptr, read_ahead_of(job));
    progress.stop();
    tell_scan_notes(job, report, scanned, copy);
    return finish_input(job, report, scanned, copy, misnamed(job, report, first_key));
}

// The input as the scan reads it: a file the tool opened from its start.
ScanInput scan_input_of(const Job& job, int fd, const struct stat& opened, const char* path) {
    return ScanInput{.fd = fd,
                     .regular = S_ISREG(opened.st_mode),
                     .ahead = octets_ahead(fd, opened, !is_standard_stream(job.infile)),
                     .path = path};
}

// Confirms that OUTFILE may be written, asking where it exists, and opens
// it into `out`; false where it may not or cannot be, the failure told.
bool open_copy(const Job& job, Report& report, const struct stat& input, OutputFile* out) {
    const auto refuse = [&](Failure failure, const std::string& reason = std::string()) {
        (void)fail_job(job, report, Totals(), failure, job.outfile, reason);
        return false;
    };
    if (is_same_file_as(job.outfile, input)) return refuse(Failure::SAME_FILE);
    if (!output_is_standard_output(job.outfile)) {
        // The answer would be read from the keyring itself.
        struct stat existing{};
        if (!job.run.yes && lstat(job.outfile, &existing) == 0 && input_is_standard_input(job.infile, input)) {
            return refuse(Failure::CANNOT_ASK);
        }
        if (!may_replace(job.outfile, job.run.yes)) return false;
    }
    // Standard output by any name is written as "-" is: straight to it.
    switch (out->open(output_is_standard_output(job.outfile) ? STANDARD_STREAM : job.outfile, input)) {
        case OutputFile::Open::OPENED:
            return true;
        case OutputFile::Open::SAME_FILE:  // it became the input while we asked
            return refuse(Failure::SAME_FILE);
        case OutputFile::Open::FAILED:
            return refuse(Failure::OPEN_OUTPUT, system_reason(errno));
    }
    return false;
}

}  // namespace

int32_t run_input(const Job& job, ByteSink& report_sink) {
    OutputFile out;
    const std::unique_ptr<Report> report = make_report(job, report_sink);
    struct stat opened{};
    const OwnedFd in(open_input(job.infile, &opened));
    if (in.get() < 0) {
        return fail_job(job, *report, Totals(), Failure::OPEN_INPUT, job.infile,
                        errno == EISDIR ? NOT_A_STORE : system_reason(errno));
    }
    const ScanInput input = scan_input_of(job, in.get(), opened, is_standard_stream(job.infile) ? nullptr : job.infile);
    if (job.outfile == nullptr) return scan_input(job, *report, input, Copy{});
    if (!open_copy(job, *report, opened, &out)) return RUN_FAILED;
    return scan_input(job, *report, input, Copy{.file = &out});
}

int32_t repair_in_place(const Job& job, Report& report, const StoreLock& lock, bool own_only) {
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
    return scan_input(job, report, scan_input_of(job, file.input(), file.opened(), file.read_path()),
                      Copy{.in_place = &file});
}
