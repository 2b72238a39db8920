// The keys a run reads before it checks: the --keyring files', a store's
// for all its files, and a file's own, in a first pass over it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "check/key_index.hpp"
#include "check/lint.hpp"
#include "check/verified_scan.hpp"
#include "cli/files.hpp"
#include "cli/job.hpp"
#include "format/store.hpp"

// Reads the primary keys of the --keyring `files` into `keyrings` (its
// trusted keys sealed). False where one cannot be read to its end: `failed`
// names it, and `error` is the system's reason where it said one.
bool read_keyrings(const std::vector<const char*>& files, Keyrings* keyrings, std::string* failed, int* error);

// The keys of every file a store yields and of --keyring, for a verifying
// run over a store of many files (each file's third-party certifications
// are verified with all of them), and for a linting one in place (its
// flooded keys keep the certifications of all of them): into `index`, and
// `trusted` where given, both sealed.
void index_store(const Store& found, const Keyrings& keyrings, KeyIndex* index, TrustedKeys* trusted);

// The input as the scan reads it: its descriptor, whether it is a regular
// file and the octets that holds ahead (0: not known), and the path of
// what a container that reads its file itself reads (null for standard
// input).
struct ScanInput {
    int fd;
    bool regular;
    uint64_t ahead;
    const char* path;
};

// How a job judges its input's keyblocks, where it verifies or lints: the
// keys of its first pass, the spooled copy of a stream, and what the scan
// is handed.
struct Judging {
    KeyIndex own_index;
    TrustedKeys own_trusted;
    OwnedFd spooled{-1};
    std::optional<LintContext> lint;
    std::optional<Verification> verification;
};

// Makes ready how `job` judges its input. Where it verifies with no index
// of its store, or lints in place with the file's own keys trusted, a first
// pass reads the input's keys with --keyring's, and `input` is read again
// from where it stood: a stream is spooled to a temporary file first, and
// `input` then reads that. False, with `why`, where that fails.
[[nodiscard]] bool prepare_judging(const Job& job, ScanInput* input, Judging* judging, std::string* why);
