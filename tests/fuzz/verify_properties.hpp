// The properties of the verification and of lint, which verify signatures
// and so cost more than the structural ones: the verification targets run
// them, each once per input.
#pragma once

#include <optional>
#include <vector>

#include "builders.hpp"
#include "check/key_index.hpp"
#include "check/scanner.hpp"
#include "format/sniff.hpp"
#include "scan_run.hpp"

// Every signature of the input verified with the key before it as signer,
// and with the last subkey: a verdict for each, the same each time, and no
// read out of bounds whatever the key material and values hold.
void require_verification_properties(const Bytes& input);

// The good signatures of a binary keyring that every repair must keep, as
// what they say beyond their unhashed area: the primary's own over the key
// or one of its components, and every key revocation; but not a binding
// whose back-signature is bad, nor anything of a subkey whose every good
// binding carries a bad one (gpg lets no such subkey sign: the repair
// leaves it out whole).
struct KeptSignature {
    size_t keyblock;  // among those with a primary key
    Bytes identity;
    Bytes body;
};
using MustKeep = std::vector<KeptSignature>;

// Every keyblock of a binary keyring verified whole, with every primary key
// of the input offered for every signature, and as the tool verifies it,
// with the keys of `index` (the input's): each property of the table in
// verify_properties.cpp. Gives back what the repairs must keep.
MustKeep require_keyblock_properties(const Bytes& input, const KeyIndex& index);

// The check with every signature verified, `jobs` keyblocks at once, with
// the keys of `index` (the input's first pass): the check and both repairs
// agree, on the findings and on every signature's verdict; a re-check of a
// copy finds nothing but in the items that did not read (no bad signature,
// nothing unbound, no misleading or missing issuer); a second repair changes
// nothing; a repair keeps each of `kept`, where given. `path` names a
// database the bytes are. The check is given back.
ScanRun require_verified_properties(const Bytes& input, std::optional<Format> format, Policy policy, unsigned jobs,
                                    const KeyIndex& index, const MustKeep* kept, const char* path = nullptr);

// The same with lint (small limits, and on one input in two the input's
// primary keys but its first as trusted certifiers), `jobs` keyblocks
// verified at once (0: not verified) with the keys of `index`: it adds
// findings to `plain` (the
// same check without lint) and takes none away; the brief report tells the
// expired and revoked keys as --list-states asks; the check and both
// repairs agree; a re-check of a copy finds no more; a second repair
// changes nothing; a repair keeps each of `kept`, where given.
void require_lint_properties(const Bytes& input, std::optional<Format> format, Policy policy, unsigned jobs,
                             const ScanRun& plain, const KeyIndex& index, const MustKeep* kept);
