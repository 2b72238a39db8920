#include "cli/commit.hpp"

#include <cerrno>

#include "cli/messages.hpp"
#include "io/terminal_text.hpp"

namespace {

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

}  // namespace

std::string Copy::write_error() const {
    return system_reason(file != nullptr ? file->write_error() : in_place != nullptr ? in_place->write_error() : 0);
}

int32_t finish_input(const Job& job, Report& report, const ScanJobResult& scanned, const Copy& copy, bool misnamed) {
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
