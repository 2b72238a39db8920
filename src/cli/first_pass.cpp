#include "cli/first_pass.hpp"

#include <cerrno>

#include "cli/messages.hpp"
#include "cli/scan_job.hpp"
#include "io/fd_stream.hpp"

namespace {

// Adds every primary key of the --keyring files to `index` (and to
// `trusted`, where given); neither is sealed. False where one cannot be
// read to its end, with errno where the system said why.
bool add_keyring_keys(const Keyrings& keyrings, KeyIndex* index, TrustedKeys* trusted, std::string* failed = nullptr,
                      int* error = nullptr) {
    for (const std::string& file : keyrings.files) {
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

// The first pass over the input: its keys, and --keyring's, into the
// judging's own index (and, with `trust_own`, its own trusted keys), the
// input then read again from where it stood.
bool read_own_keys(const Keyrings& keyrings, bool trust_own, ScanInput* input, Judging* judging, std::string* why) {
    off_t start = input->regular ? lseek(input->fd, 0, SEEK_CUR) : -1;
    if (start < 0) {
        judging->spooled.reset(copy_to_temporary_file(input->fd));
        if (judging->spooled.get() < 0) {
            *why = "cannot spool standard input: " + system_reason(errno);
            return false;
        }
        input->fd = judging->spooled.get();
        input->ahead = 0;
        start = 0;
    }
    TrustedKeys* trusted = trust_own ? &judging->own_trusted : nullptr;
    FdSource first(input->fd, input->ahead);
    (void)index_keys(first, &judging->own_index, std::nullopt, input->path, trusted);
    // An input the first pass does not read to its end is read again all
    // the same: the check finds the same fault, and tells it as a check
    // without the first pass does, after what came before it.
    if (lseek(input->fd, start, SEEK_SET) != start) {
        *why = system_reason(errno);
        return false;
    }
    (void)add_keyring_keys(keyrings, &judging->own_index, trusted);
    judging->own_index.seal();
    if (trust_own) judging->own_trusted.seal();
    return true;
}

}  // namespace

bool read_keyrings(const std::vector<const char*>& files, Keyrings* keyrings, std::string* failed, int* error) {
    for (const char* file : files) keyrings->files.emplace_back(file);
    KeyIndex keys;
    if (!add_keyring_keys(*keyrings, &keys, &keyrings->trusted, failed, error)) return false;
    keyrings->trusted.seal();
    return true;
}

void index_store(const Store& found, const Keyrings& keyrings, KeyIndex* index, TrustedKeys* trusted) {
    add_store_keys(found, index, trusted);
    (void)add_keyring_keys(keyrings, index, trusted);
    index->seal();
    if (trusted != nullptr) trusted->seal();
}

bool prepare_judging(const Job& job, ScanInput* input, Judging* judging, std::string* why) {
    const LintRules* rules = lint_rules(job);
    const RunSettings& run = job.run;
    if (!run.verify && rules == nullptr) return true;
    // A verifying run reads its input twice: first for the keys that made
    // third-party certifications. So does a linting one that repairs in
    // place, whose other keys are trusted certifiers.
    const bool trusts_own_keys = rules != nullptr && job.in_place && job.trusted == nullptr;
    const KeyIndex* index = job.index;
    const TrustedKeys* trusted = job.trusted != nullptr ? job.trusted : &run.keyrings.trusted;
    if ((run.verify && index == nullptr) || trusts_own_keys) {
        if (!read_own_keys(run.keyrings, trusts_own_keys, input, judging, why)) return false;
        if (trusts_own_keys) trusted = &judging->own_trusted;
        if (index == nullptr) index = &judging->own_index;
    }
    // Lint alone asks little of each keyblock: one thread judges them.
    Verification& verification = judging->verification.emplace(
        Verification{.verify = run.verify, .index = index, .jobs = run.verify ? run.jobs : 1u, .lint = nullptr});
    if (rules != nullptr) verification.lint = &judging->lint.emplace(LintContext{.rules = *rules, .trusted = trusted});
    return true;
}
