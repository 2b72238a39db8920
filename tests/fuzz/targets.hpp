// The fuzz targets, one per reader, and the verification targets; each
// aborts when a property breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The structural targets: check, both repairs, the reports; no signature
// verified. Each runs thousands of inputs a second.
int fuzz_binary(const uint8_t* data, size_t size);
int fuzz_armor(const uint8_t* data, size_t size);
int fuzz_keybox(const uint8_t* data, size_t size);
int fuzz_compressed(const uint8_t* data, size_t size);
int fuzz_base64(const uint8_t* data, size_t size);
int fuzz_keyboxd(const uint8_t* data, size_t size);
int fuzz_store_lines(const uint8_t* data, size_t size);

// The verification targets: every signature verified, and linted, in a
// binary keyring and in the stores built from one. Each runs hundreds of
// inputs a second on small keyrings.
int fuzz_verify_binary(const uint8_t* data, size_t size);
int fuzz_verify_keybox(const uint8_t* data, size_t size);
int fuzz_verify_keyboxd(const uint8_t* data, size_t size);

// Where a target's input holds a keyring, for mutations that keep its
// packets framed (mutator.hpp).
enum class Layout : uint8_t {
    NONE,        // no keyring: text, or octets mutated as they are
    KEYRING,     // the whole input
    KEYBOX,      // a keybox, or, where the first octet has bit 6 set, a keyring after it
    COMPRESSED,  // a choice octet, then the packet's data: a keyring where bit 2 is clear
    CHOICE,      // a choice octet, then a keyring
    ARMOR,       // armored text around a keyring
};

struct FuzzTarget {
    const char* name;  // fuzz_NAME is its libFuzzer binary
    int (*run)(const uint8_t* data, size_t size);
    Layout layout;
};

std::span<const FuzzTarget> fuzz_targets();
