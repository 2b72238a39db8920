#include "cli/run_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "cli/first_pass.hpp"
#include "cli/messages.hpp"
#include "cli/run_input.hpp"
#include "io/terminal_text.hpp"

namespace {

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

// The refusal of a lock held by someone else, naming the holder and what
// stops it, as the store's owner would have it.
std::string lock_refusal(const LockHolder& holder, const std::string& store) {
    return terminal_text(store) + " is locked" + (holder.pid > 0 ? " by process " + std::to_string(holder.pid) : "") +
           (holder.host.empty() ? "" : " on host " + terminal_text(holder.host)) +
           (holder.name.empty() ? "" : " (" + terminal_text(holder.name) + ")") + holder.advice;
}

// Takes a store's lock; false where it is held or cannot be taken, the
// failure told.
bool take_lock(StoreLock& lock, const Job& job, Report& report, const std::string& store) {
    switch (lock.take()) {
        case StoreLock::Take::TAKEN:
            return true;
        case StoreLock::Take::HELD: {
            const std::string refusal = lock_refusal(lock.holder(), store);
            report.failed(Totals(), terminal_text(refusal));
            if (!job.run.json_on_stderr) tell(refusal);
            return false;
        }
        case StoreLock::Take::FAILED:
            break;
    }
    (void)fail_job(job, report, Totals(), Failure::CANNOT_LOCK, store.c_str(), system_reason(errno));
    return false;
}

// One store's run: the store as a whole (its job and report, for what
// fails before its files are read, and for its closing line), its lock in
// place, the keys of all its files, its progress, and its files' counts.
class StoreRunner {
public:
    StoreRunner(const RunSettings& run, StoreRun how, const char* operand, ByteSink& sink, Tally* tally)
        : in_place_(how == StoreRun::IN_PLACE),
          headings_(how == StoreRun::CHECK_EACH),
          operand_(operand),
          sink_(sink),
          tally_(*tally),
          found_(find_store(operand)),
          store_{.run = run,
                 .infile = found_.file.c_str(),
                 .outfile = in_place_ ? found_.file.c_str() : nullptr,
                 .repair = in_place_ ? std::optional(RepairKind::STRIP) : std::nullopt,
                 .in_place = in_place_},
          report_(make_report(store_, sink)) {}

    void run() {
        if (!open_store()) return;
        gather_keys();
        start_progress();
        for_each_store_item(found_, in_place_, [this](const StoreItem& item) { run_item(item); });
        if (progress_) {
            progress_->erase();
            progress_drawn = nullptr;
        }
        if (store_.run.brief && !found_.one_file && !any_failed_) write_closing_line();
    }

private:
    // A run that writes text names each file under a heading.
    void heading(const std::string& file) {
        if (store_.run.json || store_.run.brief) return;
        write_heading(sink_, file, tally_.first);
        tally_.first = false;
    }

    // Makes the store ready: a file to repair in place must be a regular
    // file, and the store's lock is taken. False where the store fails,
    // the failure told.
    bool open_store() {
        const char* file = found_.file.c_str();
        if (in_place_ && found_.one_file) {
            // Only an existing regular file is locked and repaired.
            struct stat named{};
            if (stat(file, &named) != 0) return fail(Failure::OPEN_INPUT, system_reason(errno));
            if (!S_ISREG(named.st_mode)) {
                return fail(Failure::OPEN_INPUT, S_ISDIR(named.st_mode) ? NOT_A_STORE : "not a regular file");
            }
        }
        if (found_.file != operand_) heading(found_.file);
        if (!in_place_) return true;
        // A failure before the scan names the store's format all the same.
        format_ = store_format(found_);
        report_->input_opened(format_.c_str(), nullptr);
        if (found_.refused) {
            // GnuPG uses no store of the home: none is written for it.
            for (const std::string& text : found_.notes) note(store_, *report_, text);
            return fail(Failure::PROCESSING, "GnuPG refuses its home's common.conf (see the note)");
        }
        lock_ = store_lock(found_);
        if (take_lock(*lock_, store_, *report_, found_.file)) return true;
        tally_.add(RUN_FAILED);
        return false;
    }

    bool fail(Failure failure, const std::string& reason) {
        tally_.add(fail_job(store_, *report_, Totals(), failure, found_.file.c_str(), reason));
        return false;
    }

    // A store of many files: a verifying run checks each file's
    // certifications with the keys of all of them, and a linting one in
    // place trusts them all.
    void gather_keys() {
        if (found_.one_file) return;
        if (store_.run.lint && in_place_) trusted_.emplace();
        if (store_.run.verify || trusted_) index_store(found_, store_.run.keyrings, &index_, trusted_ ? &*trusted_ : nullptr);
    }

    // A store of many files shows one progress for them all: the octets of
    // every file it holds.
    void start_progress() {
        if (found_.one_file || !shows_progress(store_)) return;
        const uint64_t total = store_octets(found_);
        if (!store_.run.verify && total <= PROGRESS_THRESHOLD) return;
        progress_.emplace(STDERR_FILENO, total, [] { return uint64_t{0}; });
        progress_drawn = &*progress_;
    }

    Job item_job(const StoreItem& item) {
        const char* path = item.file.c_str();
        return Job{.run = store_.run,
                   .infile = path,
                   .outfile = item.written ? path : nullptr,
                   .repair = item.written ? std::optional(RepairKind::STRIP) : std::nullopt,
                   .in_place = item.written,
                   .backup = item.backup.empty() ? nullptr : item.backup.c_str(),
                   .named = item.named ? &item.fingerprint : nullptr,
                   .within = &found_,
                   .store = !in_place_ && !found_.repaired_as.empty() ? found_.repaired_as.c_str() : nullptr,
                   .index = found_.one_file || !store_.run.verify ? nullptr : &index_,
                   .trusted = trusted_ ? &*trusted_ : nullptr,
                   .store_counts = found_.one_file ? nullptr : &counts_,
                   .store_progress = progress_ ? &*progress_ : nullptr};
    }

    void run_item(const StoreItem& item) {
        if (!item.not_read.empty()) {
            const Job entry{.run = store_.run, .infile = item.file.c_str()};
            note(entry, *make_report(entry, sink_), item.not_read);
            return;
        }
        if (item.file != found_.file || (headings_ && item.file == operand_)) heading(item.file);
        const Job job = item_job(item);
        const std::unique_ptr<Report> one = make_report(job, sink_);
        if (item.written && found_.one_file) one->input_opened(format_.c_str(), nullptr);
        const int32_t result = item.written ? repair_in_place(job, *one, *lock_, item.own_only) : run_input(job, sink_);
        if (result > 0 && !item.checked_only.empty()) note(job, *one, item.checked_only);
        any_failed_ = any_failed_ || result < 0;
        tally_.add(result);
    }

    // The brief report's closing line for a store whose files each
    // reported into the store's counts.
    void write_closing_line() {
        BriefClosing closing;
        closing.name = store_.infile;
        closing.store = in_place_ ? nullptr : found_.repaired_as.c_str();
        closing.options = store_.run.finding_words;
        closing.in_place = in_place_;
        closing.list_states = store_.run.list_states;
        write_brief_closing(sink_, counts_, closing, store_.run.colour);
    }

    const bool in_place_;
    const bool headings_;  // every file under a heading, the operand's own too
    const char* operand_;
    ByteSink& sink_;
    Tally& tally_;
    const Store found_;
    const Job store_;
    const std::unique_ptr<Report> report_;
    std::string format_;  // in place: the store's
    std::unique_ptr<StoreLock> lock_;
    KeyIndex index_;
    std::optional<TrustedKeys> trusted_;
    std::optional<Progress> progress_;
    BriefCounts counts_;
    bool any_failed_ = false;
};

}  // namespace

void Tally::add(int32_t result) {
    if (result < 0) {
        failed = true;
    } else {
        total = result > INT32_MAX - total ? INT32_MAX : total + result;
    }
}

void run_store(const RunSettings& run, StoreRun how, const char* operand, ByteSink& sink, Tally* tally) {
    StoreRunner(run, how, operand, sink, tally).run();
}
