// One keyring's scan, wired: the container its content shows, the packet
// reader over the container's stream, and the consumers in their order: the
// container's block boundaries and the repair of the plan, if any, then the
// report. The run of one input (cli/run_input) opens the files and puts the
// copy in place; tests and the fuzz targets run the same wiring over memory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "packet/key_fingerprint.hpp"
#include "check/scanner.hpp"
#include "check/verified_scan.hpp"
#include "format/sniff.hpp"
#include "io/byte_source.hpp"
#include "io/read_ahead.hpp"
#include "repair/repair.hpp"
#include "report/report.hpp"

struct ScanJobResult {
    ScanResult result = ScanResult::END;
    Totals totals;
    Format format = Format::BINARY;
    // What the container has to say after the scan (a checksum that does
    // not match, say), about the file as `file` names it.
    std::vector<std::string> notes;
    // A store's items that did not read as keyrings (each told in a note and
    // copied as it was), and whether the store itself shows tampering: the
    // run then fails once the rest is checked and repaired.
    uint64_t failed_items = 0;
    bool tampered = false;
    // What was flagged inside those items, and of it what could not be
    // judged: their copies keep it.
    int32_t flagged_in_failed_items = 0;
    int32_t unjudged_in_failed_items = 0;
    // The input (one keyring, not a store's items) ended inside a packet,
    // which starts at `cut_offset` of the file (of the decoded stream, for
    // armor): no error, but the reports that can say so tell it.
    bool cut = false;
    uint64_t cut_offset = 0;
    // Why the container could not be read, where it says (SQLite's words).
    std::string failure;
};

// The input read ahead on a thread of its own, where its format gains by it:
// from `threshold` octets on, if `may_start` (asked then, where given)
// allows, and on after `trial` where it is found faster.
struct ReadAhead {
    uint64_t threshold = UINT64_MAX;
    std::function<bool()> may_start;
    ReadAheadTrial trial;
    size_t buffer_size = ReadAheadSource::BUFFER_SIZE;
};

// Scans `raw` and tells `report`. With a `repair` plan, writes the repaired
// copy into its sink in the input's format; after a normal end the copy is
// complete (a failed write of its end shows as STOPPED). Without, checks
// only. `format`, where given, is used whatever the content tells. `path`
// names the file `raw` reads (null for standard input), for a container
// that reads its file itself. With `first_key`, the fingerprint of the
// first key packet is kept there. With `tell`, the note on an item that does
// not read is told the moment it is made, not kept in the result's notes:
// a store of many such items keeps no memory for them. With
// `verification`, the keyblocks are judged whole: with its `verify`, every
// signature is verified, and a repair leaves out what does not verify and
// what nothing binds; with its `lint`, lint judges them too. `ahead` says
// when `raw` may be read ahead.
ScanJobResult scan_job(ByteSource& raw, Report& report, const RepairPlan* repair, Policy policy,
                       const std::string& file = std::string(), size_t window_size = PacketReader::WINDOW_SIZE,
                       std::optional<Format> format = std::nullopt, const char* path = nullptr,
                       Fingerprint* first_key = nullptr,
                       const std::function<void(const std::string&)>& tell = nullptr,
                       const Verification* verification = nullptr, const ReadAhead& ahead = ReadAhead());

// The first pass of a verifying run: every primary key of the input read
// as `scan_job` reads it, added to `index` (seal it before use), and with
// `trusted`, its fingerprint there too. The result is the scan's; a store's
// items that do not read give what they hold.
ScanResult index_keys(ByteSource& raw, KeyIndex* index, std::optional<Format> format = std::nullopt,
                      const char* path = nullptr, TrustedKeys* trusted = nullptr);

// Why a keyring did not read to its end, in words: "a packet header is
// malformed", or "no OpenPGP data found" where not even a key was read.
const char* why_item_failed(ScanResult result);
std::string scan_failure_reason(ScanResult result, const Totals& totals);
