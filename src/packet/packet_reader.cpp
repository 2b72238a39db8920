#include "packet/packet_reader.hpp"

#include <cstdlib>
#include <cstring>

#include "io/inflate_source.hpp"

namespace {

// How a compressed packet's body is framed: a declared length, partial
// lengths (new format), or the rest of the input (old format, type 3).
enum class BodyFraming : uint8_t { FIXED, PARTIAL, TO_END };

// A compressed packet's body, read from the reader in its framing; the
// length octets of partial bodies are passed over.
class CompressedBody final : public ByteSource {
public:
    CompressedBody(PacketReader& reader, BodyFraming framing, uint64_t first_length)
        : reader_(reader), framing_(framing), remaining_(first_length), last_(framing != BodyFraming::PARTIAL) {}

    size_t read(uint8_t* into, size_t n) override {
        if (framing_ == BodyFraming::TO_END) return reader_.read_raw(into, n);
        while (remaining_ == 0) {
            if (last_ || cut_) return 0;
            if (!next_length()) {
                cut_ = true;
                return 0;
            }
        }
        const size_t got = reader_.read_raw(into, n < remaining_ ? n : static_cast<size_t>(remaining_));
        if (got == 0) cut_ = true;
        remaining_ -= got;
        return got;
    }
    // The input ended inside the body.
    bool failed() const override { return cut_; }

private:
    // The next partial body's length octets (RFC 9580, 4.2.1.4).
    bool next_length() {
        uint8_t octets[MAX_HEADER_SIZE];
        if (reader_.read_raw(octets, 1) != 1) return false;
        const size_t size = new_length_size(octets[0]);
        for (size_t got = 1; got < size;) {
            const size_t n = reader_.read_raw(octets + got, size - got);
            if (n == 0) return false;
            got += n;
        }
        ByteView rest{octets, size};
        uint32_t length = 0;
        bool partial = false;
        if (decode_new_length(&rest, &length, &partial) != HeaderDecode::COMPLETE) return false;
        remaining_ = length;
        last_ = !partial;
        return true;
    }

    PacketReader& reader_;
    BodyFraming framing_;
    uint64_t remaining_;
    bool last_;
    bool cut_ = false;
};

}  // namespace

struct PacketReader::Expansion {
    Expansion(PacketReader& outer, BodyFraming framing, uint64_t first_length, uint64_t at)
        : body(outer, framing, first_length), offset(at) {}

    CompressedBody body;
    uint64_t offset;
    std::unique_ptr<InflateSource> expanded;
    std::unique_ptr<PacketReader> inner;
};

PacketReader::PacketReader(ByteSource& source, size_t window_size, bool inside_compressed)
    : source_(source),
      window_size_(window_size < MAX_HEADER_SIZE ? MAX_HEADER_SIZE : window_size),
      window_(static_cast<uint8_t*>(malloc(window_size_))),
      capacity_(window_size_),
      data_(window_),
      inside_compressed_(inside_compressed) {
    if (window_ == nullptr) capacity_ = 0;
}

PacketReader::~PacketReader() {
    expansion_.reset();
    free(window_);
}

void PacketReader::restart() {
    expansion_.reset();
    if (capacity_ > window_size_) {
        auto* smaller = static_cast<uint8_t*>(realloc(window_, window_size_));
        if (smaller != nullptr) {
            window_ = smaller;
            capacity_ = window_size_;
        }
    }
    data_ = window_;
    window_offset_ = 0;
    start_ = 0;
    end_ = 0;
    at_end_ = false;
    out_of_memory_ = false;
    cut_ = false;
    cut_offset_ = 0;
}

size_t PacketReader::read_raw(uint8_t* into, size_t n) {
    if (start_ == end_ && !read_more(1)) return 0;
    const size_t take = n < end_ - start_ ? n : end_ - start_;
    memcpy(into, data_ + start_, take);
    start_ += take;
    return take;
}

ReadResult PacketReader::open_compressed(const PacketHeader& header, size_t header_size, bool partial) {
    if (inside_compressed_) return ReadResult::BAD_COMPRESSED;
    const uint64_t at = window_offset_ + start_;
    const BodyFraming framing = partial                                 ? BodyFraming::PARTIAL
                                : header.length == INDETERMINATE_LENGTH ? BodyFraming::TO_END
                                                                        : BodyFraming::FIXED;
    start_ += header_size;
    expansion_ = std::make_unique<Expansion>(*this, framing, header.length, at);
    uint8_t algorithm = 0;
    if (expansion_->body.read(&algorithm, 1) != 1) {
        if (source_.failed()) return ReadResult::END;
        return ReadResult::BAD_COMPRESSED;  // an empty body
    }
    if (algorithm >= COMPRESSION_ALGORITHMS) return ReadResult::BAD_COMPRESSED;
    expansion_->expanded = std::make_unique<InflateSource>(expansion_->body, static_cast<Compression>(algorithm));
    expansion_->inner = std::make_unique<PacketReader>(*expansion_->expanded, window_size_, true);
    return ReadResult::PACKET;
}

// After the last packet inside: the rest of the body (what follows the
// compressed stream's end) is passed over.
ReadResult PacketReader::close_compressed() {
    if (source_.failed()) return ReadResult::END;
    if (expansion_->expanded->failed()) return ReadResult::BAD_COMPRESSED;
    uint8_t rest[4096];
    while (expansion_->body.read(rest, sizeof rest) != 0) {
    }
    if (source_.failed()) return ReadResult::END;
    if (expansion_->body.failed()) return ReadResult::BAD_COMPRESSED;
    expansion_.reset();
    return ReadResult::PACKET;
}

// With nothing in hand, the next octets where the source lends them: most
// packets are then framed where the source read them, and only one that
// runs past the octets lent is copied into the window.
bool PacketReader::take_lent() {
    const uint8_t* lent = nullptr;
    const size_t got = source_.lend(&lent);
    lending_ = got != 0;
    if (got == 0) return false;
    window_offset_ += end_;
    data_ = lent;
    start_ = 0;
    end_ = got;
    return true;
}

// False, and out of memory, when the window cannot take `size` octets.
bool PacketReader::resize_window(size_t size) {
    auto* resized = static_cast<uint8_t*>(realloc(window_, size));
    if (resized == nullptr) {
        out_of_memory_ = true;
        return false;
    }
    window_ = resized;
    capacity_ = size;
    return true;
}

// The source ended inside the packet that starts at `offset`: the first
// such packet is the one told.
void PacketReader::cut_at(uint64_t offset) {
    if (cut_) return;
    cut_ = true;
    cut_offset_ = offset;
}

// The octets in hand move to the front of the window: at most once each.
// False when the window cannot grow to hold lent ones.
bool PacketReader::hold_in_window() {
    const size_t held = end_ - start_;
    const bool was_lent = lent();
    if (was_lent && held > capacity_ && !resize_window(held)) return false;
    if (was_lent && held != 0) memcpy(window_, data_ + start_, held);
    if (!was_lent && start_ != 0) memmove(window_, window_ + start_, held);
    window_offset_ += start_;
    end_ = held;
    start_ = 0;
    data_ = window_;
    return true;
}

// `wanted` is the number of octets the packet in hand needs from `start_`, its
// first header octet.
// The window grows only when it is full of that packet's octets, so its size
// follows the octets actually read, never a declared length.
bool PacketReader::read_more(size_t wanted) {
    if (at_end_) return false;
    if (start_ == end_ && take_lent()) return true;
    if ((lent() || start_ != 0) && !hold_in_window()) return false;
    if (end_ == capacity_) {
        size_t grown = 2 * capacity_ > window_size_ ? 2 * capacity_ : window_size_;
        if (wanted > window_size_ && grown > wanted) grown = wanted;
        if (!resize_window(grown)) return false;
        data_ = window_;
    }
    // From a lending source, no more than the packet in hand needs: once it
    // is handed out, the window is empty and the next octets are lent again.
    size_t ask = capacity_ - end_;
    if (lending_ && wanted > end_ && wanted - end_ < ask) ask = wanted - end_;
    const size_t got = source_.read(window_ + end_, ask);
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
        if (expansion_) {
            const ReadResult inner = expansion_->inner->next(packet);
            if (inner == ReadResult::PACKET) {
                packet->offset = expansion_->offset;
                return inner;
            }
            if (inner != ReadResult::END) return inner;
            const ReadResult closed = close_compressed();
            if (closed != ReadResult::PACKET) return closed;
            continue;
        }
        const ByteView octets{data_ + start_, end_ - start_};
        bool partial = false;  // allowed for a compressed packet only
        const HeaderDecode decoded = decode_packet_header(octets, &header, &header_size, &partial);
        if (decoded == HeaderDecode::COMPLETE && header.tag == TAG_COMPRESSED) {
            const ReadResult opened = open_compressed(header, header_size, partial);
            if (opened != ReadResult::PACKET) return opened;
            continue;
        }
        if (decoded == HeaderDecode::COMPLETE && partial) return ReadResult::BAD_HEADER;
        if (decoded == HeaderDecode::COMPLETE) break;
        if (decoded == HeaderDecode::BAD) return ReadResult::BAD_HEADER;
        if (!read_more(MAX_HEADER_SIZE)) {
            if (out_of_memory_) return ReadResult::NO_MEMORY;
            if (start_ != end_) cut_at(window_offset_ + start_);
            return ReadResult::END;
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
    if (present != header.length) cut_at(window_offset_ + start_);
    *packet = Packet{header, ByteView{data_ + start_ + header_size, present}, header_size,
                     window_offset_ + start_};
    start_ += header_size + present;
    return ReadResult::PACKET;
}
