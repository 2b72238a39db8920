// What an input chooses beside its content, from octets that matter least:
// the policy, the verifying threads, and whether it takes a property that
// costs more than the rest together.
#pragma once

#include <cstddef>
#include <cstdint>

#include "builders.hpp"
#include "check/subpacket_rule.hpp"

// The policy an input is checked under: its last octet's high bit.
inline Policy policy_of(const Bytes& input) {
    return !input.empty() && (input.back() & 0x80) != 0 ? Policy::STRICT : Policy::CLASSIC;
}

inline Policy other_policy(Policy policy) { return policy == Policy::STRICT ? Policy::CLASSIC : Policy::STRICT; }

// The keyblocks verified at once: one thread for two inputs in three, or
// two or three.
inline unsigned jobs_of(const Bytes& input) {
    return input.size() % 3 == 0 ? 1 : static_cast<unsigned>(input.size() % 3 + 1);
}

// The input's hash (FNV-1a), for choices that must not follow one octet.
inline uint64_t hash_of(const uint8_t* data, size_t size) {
    uint64_t hash = 14695981039346656037ULL;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ULL;
    return hash;
}
inline uint64_t hash_of(const Bytes& input) { return hash_of(input.data(), input.size()); }

// Whether `input` takes a property that costs more than the rest together
// (threads started, a database written): one input in `every`, by its
// hash, where inputs are searched; every input where they are replayed.
bool sampled(const Bytes& input, unsigned every);
// From here on every input takes every property (the replay tool).
void sample_every_input();
// Whether it does.
bool every_property();
