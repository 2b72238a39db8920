#include "packet/packet_reader.hpp"

#include <cstdlib>
#include <cstring>

PacketReader::PacketReader(ByteSource& source, size_t window_size)
    : source_(source),
      window_size_(window_size < MAX_HEADER_SIZE ? MAX_HEADER_SIZE : window_size),
      window_(static_cast<uint8_t*>(malloc(window_size_))),
      capacity_(window_size_) {
    if (window_ == nullptr) capacity_ = 0;
}

PacketReader::~PacketReader() { free(window_); }

// `wanted` is the number of octets the packet in hand needs from `start_`, its
// first header octet.
// The window grows only when it is full of that packet's octets, so its size
// follows the octets actually read, never a declared length.
bool PacketReader::read_more(size_t wanted) {
    if (at_end_) return false;
    if (start_ != 0) {  // the packet in hand moves to the front: at most once each
        memmove(window_, window_ + start_, end_ - start_);
        window_offset_ += start_;
        end_ -= start_;
        start_ = 0;
    }
    if (end_ == capacity_) {
        size_t grown = 2 * capacity_ > window_size_ ? 2 * capacity_ : window_size_;
        if (wanted > window_size_ && grown > wanted) grown = wanted;
        auto* bigger = static_cast<uint8_t*>(realloc(window_, grown));
        if (bigger == nullptr) {
            out_of_memory_ = true;
            return false;
        }
        window_ = bigger;
        capacity_ = grown;
    }
    const size_t got = source_.read(window_ + end_, capacity_ - end_);
    if (got == 0) {
        at_end_ = true;
        return false;
    }
    end_ += got;
    return true;
}

ReadResult PacketReader::next(Packet* packet) {
    PacketHeader header{};
    size_t header_size = 0;
    for (;;) {
        const ByteView octets{window_ + start_, end_ - start_};
        const HeaderDecode decoded = decode_packet_header(octets, &header, &header_size);
        if (decoded == HeaderDecode::COMPLETE) break;
        if (decoded == HeaderDecode::BAD) return ReadResult::BAD_HEADER;
        if (!read_more(MAX_HEADER_SIZE)) {
            return out_of_memory_ ? ReadResult::NO_MEMORY : ReadResult::END;
        }
    }
    if (header.length > MAX_BODY_LENGTH) return ReadResult::TOO_LARGE;

    // The packet stays whole in the window, header and body: most are there
    // already, the rest are read on demand.
    const size_t wanted = header_size + size_t{header.length};
    if (wanted > end_ - start_) {
        while (end_ - start_ < wanted && read_more(wanted)) {
        }
        if (out_of_memory_) return ReadResult::NO_MEMORY;
    }
    const size_t present = (end_ - start_ < wanted ? end_ - start_ : wanted) - header_size;
    *packet = Packet{header, ByteView{window_ + start_ + header_size, present}, header_size,
                     window_offset_ + start_};
    start_ += header_size + present;
    return ReadResult::PACKET;
}
