// The packets of one keyblock as read, kept for a second look and for the
// telling after it: in memory up to MEMORY_LIMIT octets, and beyond that in
// an unnamed temporary file, so that memory stays bounded by the largest
// packet whatever the keyblock holds (a key flooded with a million
// certifications among them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "packet/packet_reader.hpp"

class PacketStore {
public:
    static constexpr size_t MEMORY_LIMIT = 4 << 20;

    // Where a packet's record stands in the store, for a look at it again.
    using Ref = uint64_t;

    // `memory_limit`: what it holds in memory before it spills (a test's
    // small one shows the file at work).
    explicit PacketStore(size_t memory_limit = MEMORY_LIMIT) : memory_limit_(memory_limit) {}
    ~PacketStore();
    PacketStore(const PacketStore&) = delete;
    PacketStore& operator=(const PacketStore&) = delete;

    // Keeps `packet` (its header and body as read, and where it stood).
    // False, now and for every later call until `clear`, when no temporary
    // file could take it.
    [[nodiscard]] bool add(const Packet& packet);
    // Keeps a body of the packet type `tag` that no header stands before
    // (what a caller holding bodies alone hands in).
    [[nodiscard]] bool add(uint8_t tag, ByteView body);
    // Every packet added: what any reader sees from now on. Call it once
    // the last packet is in, before the store is read (from any thread).
    [[nodiscard]] bool seal();
    // Empties the store, keeping at most `kept` octets of the memory it
    // had (what a common keyblock needs, by default).
    void clear(size_t kept = KEPT_CAPACITY);
    static constexpr size_t KEPT_CAPACITY = 256 * 1024;

    size_t count() const { return count_; }
    // The octets of the packets' headers and bodies as read.
    uint64_t octets() const { return octets_; }
    bool spilled() const { return fd_ >= 0; }
    bool failed() const { return failed_; }

    // The packets in the order they were added. A packet handed out is
    // valid until the cursor's next call.
    class Cursor {
    public:
        explicit Cursor(const PacketStore& store) : store_(store) {}
        // From the packet at `ref`, the `position`th.
        Cursor(const PacketStore& store, Ref ref, size_t position) : store_(store), at_(ref), position_(position) {}
        [[nodiscard]] bool next(Packet* packet, Ref* ref = nullptr) {
            if (position_ == store_.count_) return false;
            if (store_.fd_ >= 0) return next_in_file(packet, ref);
            const Octets& memory = store_.memory_;
            if (at_ + RECORD_SIZE > memory.size) return false;
            const Record record = get_record(memory.data.get() + at_);
            const size_t size = RECORD_SIZE + record.header_size + record.body_size;
            if (size > memory.size - at_) return false;
            *packet = packet_at(record, memory.data.get() + at_ + RECORD_SIZE);
            if (ref != nullptr) *ref = at_;
            at_ += size;
            ++position_;
            return true;
        }
        // Where the cursor's next packet stands: it has counted this many.
        size_t position() const { return position_; }

    private:
        [[nodiscard]] bool next_in_file(Packet* packet, Ref* ref);
        const PacketStore& store_;
        Ref at_ = 0;
        size_t position_ = 0;
        std::vector<uint8_t> buffer_;  // what was read of the file, from `buffer_at_` on
        Ref buffer_at_ = 0;
    };

    // The packet at `ref` again, read into `scratch` where the store is a
    // file; valid until `scratch` is used again.
    [[nodiscard]] bool fetch(Ref ref, Packet* packet, std::vector<uint8_t>* scratch) const;

private:
    // A record: where the packet stood, its header, the sizes, then its
    // octets as read. The store is this process's alone: a record is kept
    // as it lies in memory.
    struct Record {
        uint64_t offset;
        uint32_t length;
        uint32_t body_size;
        uint8_t tag_octet;
        uint8_t tag;
        uint8_t header_size;
    };
    static constexpr size_t RECORD_SIZE = sizeof(Record);
    static Record get_record(const uint8_t* in) {
        Record record;
        memcpy(&record, in, RECORD_SIZE);
        return record;
    }
    static Packet packet_at(const Record& record, const uint8_t* octets) {
        return {{record.tag_octet, record.tag, record.length}, {octets + record.header_size, record.body_size},
                record.header_size, record.offset};
    }
    // Octets that grow without being set first.
    struct Octets {
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0;
        size_t capacity = 0;
        // Where `more` octets go, at the end.
        uint8_t* grow(size_t more);
    };

    [[nodiscard]] bool spill();
    [[nodiscard]] bool put(const Record& record, const uint8_t* octets, size_t size);
    [[nodiscard]] bool flush_pending();
    [[nodiscard]] bool read_at(Ref ref, size_t size, uint8_t* into) const;

    size_t memory_limit_;
    Octets memory_;  // the records, while not spilled
    int fd_ = -1;
    Octets pending_;  // records for the file, written in large pieces
    uint64_t file_end_ = 0;         // where the records end, pending ones counted
    uint64_t written_ = 0;          // where the file's written octets end
    size_t count_ = 0;
    uint64_t octets_ = 0;
    bool failed_ = false;
};
