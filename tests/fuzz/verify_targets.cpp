// The verification targets: every signature of the input verified, in a
// binary keyring and in a keybox and a keyboxd database built from one,
// with the verification's and lint's properties, each checked once per
// input. The input is a keyring throughout, so that the structure-aware
// mutator keeps it framed; its last octet chooses the policy (bit 7) and
// how a store is cut (bits 0-3), and its size the verifying threads.
#include <unistd.h>

#include "choices.hpp"
#include "containers.hpp"
#include "properties.hpp"
#include "targets.hpp"
#include "test_files.hpp"
#include "verify_properties.hpp"

namespace {

// The keyring cut into a store's items: where bits 0-1 of the last octet
// are clear, into one to four pieces of a size (bits 2-3), so that packets
// run from one item into the next; else before each primary key, as
// stores hold them, into at most eight.
std::vector<Bytes> items_of(const Bytes& input) {
    const uint8_t last = input.empty() ? 0 : input.back();
    if ((last & 3) == 0) return cut_evenly(input.data(), input.size(), ((last >> 2) & 3) + 1);
    return cut_at_keys(input, 8);
}

// Lint's threads: none (lint alone, unverified) for three inputs in four,
// else the verification's: verified again, lint costs as much as the
// verification's properties.
unsigned lint_jobs(const Bytes& input) { return sampled(input, 4) ? jobs_of(input) : 0; }

// Lint's properties against the check without lint: the verified one in
// hand where lint verifies with as many threads, else a check of its own.
void require_lint(const Bytes& input, std::optional<Format> format, Policy policy, const ScanRun& verified,
                  const KeyIndex& index, const MustKeep* kept) {
    const unsigned jobs = lint_jobs(input);
    if (jobs != 0) {
        require_lint_properties(input, format, policy, jobs, verified, index, kept);
        return;
    }
    const ScanRun plain = run_file(input, Mode::CHECK, policy, nullptr, format);
    require_lint_properties(input, format, policy, 0, plain, index, kept);
}

}  // namespace

int fuzz_verify_binary(const uint8_t* data, size_t size) {
    const Bytes input(data, data + size);
    const Policy policy = policy_of(input);
    const std::unique_ptr<KeyIndex> index = first_keys(input, Format::BINARY);
    require_verification_properties(input);
    const MustKeep kept = require_keyblock_properties(input, *index);
    const ScanRun verified = require_verified_properties(input, Format::BINARY, policy, jobs_of(input), *index, &kept);
    require_lint(input, Format::BINARY, policy, verified, *index, &kept);
    return 0;
}

int fuzz_verify_keybox(const uint8_t* data, size_t size) {
    const Bytes input(data, data + size);
    Bytes file;
    if (!keybox_of(items_of(input), &file)) return 0;
    const Policy policy = policy_of(input);
    const std::unique_ptr<KeyIndex> index = first_keys(file, Format::KEYBOX);
    const ScanRun verified = require_verified_properties(file, Format::KEYBOX, policy, jobs_of(input), *index, nullptr);
    require_lint(file, Format::KEYBOX, policy, verified, *index, nullptr);
    return 0;
}

int fuzz_verify_keyboxd(const uint8_t* data, size_t size) {
    const Bytes input(data, data + size);
    const std::string path = fuzz_database_path();
    write_keyboxd(path, items_of(input), {});
    const Bytes file = read_file(path);
    const std::unique_ptr<KeyIndex> index = first_keys(file, std::nullopt, path.c_str());
    (void)require_verified_properties(file, std::nullopt, policy_of(input), jobs_of(input), *index, nullptr, path.c_str());
    unlink(path.c_str());
    return 0;
}
