// The properties every input must keep, whatever reader it goes through; a
// broken one aborts with its name.
#pragma once

#include <optional>
#include <string>

#include "builders.hpp"
#include "check/scanner.hpp"
#include "format/sniff.hpp"

void require(bool property, const char* what);

// A binary keyring under `policy`: check and both repairs agree, a re-check
// of a repair is clean, repairing twice changes nothing, only flagged
// signatures are left out or stripped, read sizes change nothing, and the
// JSON report counts what the text report does.
void require_properties(const Bytes& input, Policy policy);

void require_verification_properties(const Bytes& input);

void require_keyblock_properties(const Bytes& input);

// A file read as `format` (armor or keybox): the check and both repairs
// agree, and the copy is of its kind, clean, whole, and a fixed point.
void require_file_properties(const Bytes& input, Format format, Policy policy);

// The same with every signature verified, `jobs` keyblocks at once: the
// check and both repairs agree, on the findings and on every signature's
// verdict; a re-check of a copy finds nothing but in the items that did
// not read (no bad signature, nothing unbound); a second repair changes
// nothing. `path` names a database the bytes are.
void require_verified_properties(const Bytes& input, std::optional<Format> format, Policy policy, unsigned jobs,
                                 const char* path = nullptr);

// The same with lint (small limits), `jobs` keyblocks verified at once (0:
// not verified): it adds findings and takes none away; the check and both
// repairs agree; a re-check of a copy finds no more; a second repair
// changes nothing.
void require_lint_properties(const Bytes& input, std::optional<Format> format, Policy policy, unsigned jobs);

// keyboxd's database at `path`: the check and both repairs agree, and the
// copy is a database that checks clean, holds every key, and that a second
// repair leaves with the same keyblocks.
void require_database_properties(const std::string& path, Policy policy);
