// The structural properties every input must keep, whatever reader it goes
// through, with no signature verified; a broken one aborts with its name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "builders.hpp"
#include "check/scanner.hpp"
#include "format/sniff.hpp"
#include "scan_run.hpp"

void require(bool property, const char* what);

// A binary keyring under `policy`: check and both repairs agree, the other
// policy's check agrees (the strict one flags at least as much), a
// re-check of a repair is clean, repairing twice changes nothing, only
// flagged signatures are left out or stripped, read sizes change nothing,
// and the JSON and brief reports count what the text report does.
void require_properties(const Bytes& input, Policy policy);

// A file read as `format` (armor, keybox; none: as its content tells), or
// the database at `path`, under `policy`: the same at the file's level. The
// copy is of its kind, clean, whole and a fixed point; a database's copy,
// put into the database as --in-place puts it, leaves it with the copy's
// keyblocks.
void require_file_properties(const Bytes& input, std::optional<Format> format, Policy policy,
                             const char* path = nullptr);

// The check of a file as the tool runs it, told to the text, JSON and brief
// reports at once: every JSON line parses, one finding per flagged
// subpacket and a summary that counts them; a brief line per finding and a
// closing line. The text report's run is given back.
ScanRun check_with_reports(const Bytes& input, std::optional<Format> format, const char* path, Policy policy);

// A check and a repair of a file or store end alike, count alike, and find
// the same items that do not read as keyrings.
void require_items_agree(const ScanRun& checked, const ScanRun& repaired);

// A repaired copy reads to its end, holds every key, and has nothing
// flagged but in the items that did not read, which it holds as they were.
void require_copy_clean(const ScanRun& checked, const ScanRun& rechecked);
// Only that the copy reads to its end, with every item that did not read
// and every key.
void require_copy_reads(const ScanRun& checked, const ScanRun& rechecked);

// Every keyblock of the database at `path`, in row order.
std::vector<Bytes> keyblocks(const std::string& path);
