// Mutations that keep a keyring framed: packets and signature subpackets
// inserted, copied, moved, removed and re-lengthed, issuers swapped between
// signatures, signatures duplicated, keyblocks spliced from another input.
// A byte-level mutation of the whole input (libFuzzer's own) is taken some
// of the time, and wherever the input holds no keyring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "builders.hpp"
#include "targets.hpp"

// LLVMFuzzerCustomMutator for an input of `layout`.
size_t mutate_input(Layout layout, uint8_t* data, size_t size, size_t max_size, unsigned int seed);

// LLVMFuzzerCustomCrossOver: `data1` with packets of `data2` spliced in.
size_t cross_inputs(Layout layout, const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2,
                    uint8_t* out, size_t max_out_size, unsigned int seed);

// One structural mutation of `keyring` (its packets as far as they frame,
// then the rest as it is), at most `max_size` octets; the keyring as it was
// where none applies.
Bytes mutate_keyring(const Bytes& keyring, std::minstd_rand& random, size_t max_size);

// The armored text's keyring, and the text again around another one (with
// its checksum made anew); false where `text` is not armored.
bool dearmor(const Bytes& text, Bytes* keyring);
Bytes rearmor(const Bytes& text, const Bytes& keyring);
