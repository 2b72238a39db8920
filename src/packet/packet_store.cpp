#include "packet/packet_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/fd_stream.hpp"

namespace {

// The records bound for the file are written in pieces of this size, and
// read back in pieces of it.
constexpr size_t PIECE = 256 * 1024;

}  // namespace

PacketStore::~PacketStore() {
    if (fd_ >= 0) close(fd_);
}

uint8_t* PacketStore::Octets::grow(size_t more) {
    if (capacity - size < more) {
        const size_t wanted = std::max(size + more, 2 * capacity);
        std::unique_ptr<uint8_t[]> larger(new uint8_t[wanted]);
        if (size != 0) memcpy(larger.get(), data.get(), size);
        data = std::move(larger);
        capacity = wanted;
    }
    uint8_t* at = data.get() + size;
    size += more;
    return at;
}

bool PacketStore::add(const Packet& packet) {
    const ByteView as_read = octets_as_read(packet);
    if (packet.body.size > UINT32_MAX) {
        failed_ = true;
        return false;
    }
    return put({packet.offset, packet.header.length, static_cast<uint32_t>(packet.body.size), packet.header.tag_octet,
                packet.header.tag, static_cast<uint8_t>(packet.header_size)},
               as_read.data, as_read.size);
}

bool PacketStore::add(uint8_t tag, ByteView body) {
    if (body.size > UINT32_MAX) {
        failed_ = true;
        return false;
    }
    const auto size = static_cast<uint32_t>(body.size);
    return put({0, size, size, static_cast<uint8_t>(0xC0 | tag), tag, 0}, body.data, body.size);
}

bool PacketStore::put(const Record& record, const uint8_t* octets, size_t size) {
    if (failed_) return false;
    const size_t whole = RECORD_SIZE + size;
    if (fd_ < 0 && memory_.size + whole > memory_limit_ && !spill()) return false;
    uint8_t* at = (fd_ >= 0 ? pending_ : memory_).grow(whole);
    memcpy(at, &record, RECORD_SIZE);
    if (size != 0) memcpy(at + RECORD_SIZE, octets, size);  // an empty body may have no octets at all
    if (fd_ >= 0) {
        file_end_ += whole;
        if (pending_.size >= PIECE && !flush_pending()) {
            failed_ = true;
            return false;
        }
    }
    ++count_;
    octets_ += size;
    return true;
}

bool PacketStore::seal() {
    if (failed_) return false;
    if (fd_ >= 0 && !flush_pending()) {
        failed_ = true;
        return false;
    }
    return true;
}

bool PacketStore::spill() {
    fd_ = unnamed_temporary_file();
    if (fd_ < 0) {
        failed_ = true;
        return false;
    }
    std::swap(pending_, memory_);
    memory_.size = 0;
    file_end_ = pending_.size;
    written_ = 0;
    if (!flush_pending()) {
        failed_ = true;
        return false;
    }
    return true;
}

bool PacketStore::flush_pending() {
    size_t done = 0;
    while (done < pending_.size) {
        const ssize_t put = pwrite(fd_, pending_.data.get() + done, pending_.size - done, static_cast<off_t>(written_));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
        written_ += static_cast<uint64_t>(put);
    }
    pending_.size = 0;
    return true;
}

void PacketStore::clear(size_t kept) {
    // What a large keyblock took is given back: a store waiting for the
    // next keeps no more than it is told.
    if (memory_.capacity > kept) memory_ = Octets{};
    memory_.size = 0;
    pending_ = Octets{};
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    file_end_ = written_ = 0;
    count_ = 0;
    octets_ = 0;
    failed_ = false;
}

bool PacketStore::read_at(Ref ref, size_t size, uint8_t* into) const {
    if (pending_.size != 0) return false;  // not sealed
    size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd_, into + done, size - done, static_cast<off_t>(ref + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool PacketStore::fetch(Ref ref, Packet* packet, std::vector<uint8_t>* scratch) const {
    if (fd_ < 0) {
        if (ref + RECORD_SIZE > memory_.size) return false;
        const Record record = get_record(memory_.data.get() + ref);
        if (ref + RECORD_SIZE + record.header_size + record.body_size > memory_.size) return false;
        *packet = packet_at(record, memory_.data.get() + ref + RECORD_SIZE);
        return true;
    }
    uint8_t head[RECORD_SIZE];
    if (ref + RECORD_SIZE > file_end_ || !read_at(ref, RECORD_SIZE, head)) return false;
    const Record record = get_record(head);
    const size_t size = size_t{record.header_size} + record.body_size;
    if (ref + RECORD_SIZE + size > file_end_) return false;
    scratch->resize(size);
    if (!read_at(ref + RECORD_SIZE, size, scratch->data())) return false;
    *packet = packet_at(record, scratch->data());
    return true;
}

bool PacketStore::Cursor::next_in_file(Packet* packet, Ref* ref) {
    // Records are read in pieces; one larger than a piece is read whole.
    const auto hold = [&](size_t size) {
        if (at_ >= buffer_at_ && at_ + size <= buffer_at_ + buffer_.size()) return true;
        if (at_ + size > store_.file_end_) return false;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(size, PIECE), store_.file_end_ - at_));
        buffer_.resize(want);
        buffer_at_ = at_;
        return store_.read_at(at_, want, buffer_.data());
    };
    if (!hold(RECORD_SIZE)) return false;
    const Record record = get_record(buffer_.data() + (at_ - buffer_at_));
    const size_t size = RECORD_SIZE + record.header_size + record.body_size;
    if (!hold(size)) return false;
    *packet = packet_at(record, buffer_.data() + (at_ - buffer_at_) + RECORD_SIZE);
    if (ref != nullptr) *ref = at_;
    at_ += size;
    ++position_;
    return true;
}
