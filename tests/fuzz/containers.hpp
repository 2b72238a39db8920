// The containers the fuzz targets build around keyrings they are given: a
// keybox of OpenPGP blobs, and keyboxd's database.
#pragma once

#include <string>
#include <vector>

#include "builders.hpp"

// `size` octets cut into `parts` pieces of about the same size, so that
// packets run from one piece into the next.
std::vector<Bytes> cut_evenly(const uint8_t* data, size_t size, size_t parts);

// A keyring cut before each primary key after its first packet, into at
// most `parts` pieces (the last takes the rest): one keyblock or a few a
// piece, as stores hold them.
std::vector<Bytes> cut_at_keys(const Bytes& keyring, size_t parts);

// A keybox: its header blob, then an OpenPGP blob with empty tables around
// each keyblock. False where a keyblock does not fit a blob.
bool keybox_of(const std::vector<Bytes>& keyblocks, Bytes* file);

// keyboxd's database at `path` (written anew): a row per keyblock, and an
// X.509 row holding `certificate` after them, which is not examined.
void write_keyboxd(const std::string& path, const std::vector<Bytes>& keyblocks, const Bytes& certificate);

// A database's path of this process's own, in the temporary directory.
std::string fuzz_database_path();
