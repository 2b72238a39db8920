// A first-in, first-out store of octets that a reader keeps for a writer
// behind it: the text around armor blocks, the blobs of a keybox. Up to
// MEMORY_LIMIT octets waiting are held in memory; beyond that they wait in
// an unnamed temporary file, so memory stays bounded whatever waits.
// Positions count every octet ever appended.
#pragma once

#include <cstdint>
#include <vector>

#include "io/byte_sink.hpp"

class Spool {
public:
    static constexpr size_t MEMORY_LIMIT = 64 * 1024;

    Spool() = default;
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Appends `n` octets. False, now and for every later call, when no
    // temporary file could take them.
    [[nodiscard]] bool append(const uint8_t* data, size_t n);
    // Where the next octet appended will stand.
    uint64_t end() const { return end_; }
    // Takes back what was appended at or after `at` (not yet taken out).
    [[nodiscard]] bool truncate(uint64_t at);
    // Writes the waiting octets before `until` to `sink`, in order.
    [[nodiscard]] bool write_to(ByteSink& sink, uint64_t until);
    // Takes the waiting octets before `until` out into `out`.
    [[nodiscard]] bool take(std::vector<uint8_t>* out, uint64_t until);
    [[nodiscard]] bool failed() const { return failed_; }

private:
    template <typename Put>
    [[nodiscard]] bool take_out(uint64_t until, Put put);
    [[nodiscard]] bool spill();
    [[nodiscard]] bool write_pending();

    std::vector<uint8_t> memory_;  // octets from start_ on, while not spilled
    size_t memory_at_ = 0;         // the first of them not yet taken out
    int fd_ = -1;                  // the temporary file, once spilled
    std::vector<uint8_t> pending_;  // octets for the file, written in large pieces
    uint64_t written_end_ = 0;      // where the file's octets end
    bool spilled_ = false;         // octets from file_base_ on are in the file
    uint64_t file_base_ = 0;
    uint64_t start_ = 0;  // the first octet not yet taken out
    uint64_t end_ = 0;
    bool failed_ = false;
};
