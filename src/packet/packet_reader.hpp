// Reads packets off a byte source: each packet's header and a bounded view of
// its body, decoded from the reader's own window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "io/byte_source.hpp"
#include "io/byte_view.hpp"
#include "packet/packet_header.hpp"

struct Packet {
    PacketHeader header;
    // The body's octets present: the declared length, or fewer when the input
    // ends inside the body. Valid until the next call of `next`.
    ByteView body;
    // The header's octets as read stand right before the body; 0 for a packet
    // made elsewhere than in a reader.
    size_t header_size = 0;
    // Where the packet's first header octet stands in the source; for a
    // packet inside a compressed packet, where that one stands.
    uint64_t offset = 0;
};

// The packet's octets as read: its header and its body.
inline ByteView octets_as_read(const Packet& packet) {
    return {packet.body.data - packet.header_size, packet.header_size + packet.body.size};
}

enum class ReadResult : uint8_t {
    PACKET,      // `packet` is set
    END,         // the input ended at or inside a header (or could not be read)
    BAD_HEADER,  // bit 7 clear, or a partial body length
    TOO_LARGE,   // a declared length above MAX_BODY_LENGTH, the indeterminate one among them
    NO_MEMORY,   // no memory for a body larger than the window
    BAD_COMPRESSED,  // a compressed packet that is empty, of an unknown
                     // algorithm, inside another, or cannot be expanded
};

// The compression algorithms a compressed packet (tag 8) may name.
constexpr uint8_t TAG_COMPRESSED = 8;
constexpr uint8_t COMPRESSION_ALGORITHMS = 4;  // 0 stored, 1 ZIP, 2 ZLIB, 3 BZip2

// A compressed packet is opened where it stands: the packets it holds are
// handed out in its place, expanded in a stream, each with the compressed
// packet's offset; the compressed packet itself is not.
class PacketReader {
public:
    // The window holds most packets whole, so most bodies are views into it.
    static constexpr size_t WINDOW_SIZE = 256 * 1024;

    // `inside_compressed`: a compressed packet here is one inside another.
    explicit PacketReader(ByteSource& source, size_t window_size = WINDOW_SIZE, bool inside_compressed = false);
    ~PacketReader();
    PacketReader(const PacketReader&) = delete;
    PacketReader& operator=(const PacketReader&) = delete;

    [[nodiscard]] ReadResult next(Packet* packet);
    // True when the source failed: an END was no end of the input.
    [[nodiscard]] bool source_failed() const { return source_.failed(); }
    // True once the source ended inside a packet: inside its header, or
    // before its body's declared end.
    [[nodiscard]] bool cut() const { return cut_; }
    // Once cut: where the packet the source ended inside starts.
    [[nodiscard]] uint64_t cut_offset() const { return cut_offset_; }

    // Reads the source again from where it stands now, as a new input: a
    // store's next item. Positions count from 0 again, and a window that
    // grew for a large packet goes back to its size.
    void restart();

    // Reads up to `n` octets from where the last packet handed out ended,
    // through the window; a compressed packet's body is read this way.
    [[nodiscard]] size_t read_raw(uint8_t* into, size_t n);

private:
    struct Expansion;
    [[nodiscard]] ReadResult open_compressed(const PacketHeader& header, size_t header_size, bool partial);
    [[nodiscard]] ReadResult close_compressed();

    // Reads once more into the window, making room first. False at the end
    // of the input, or when the window cannot grow.
    [[nodiscard]] bool read_more(size_t wanted);

    // The window holds what was read; the octets in hand are in it, or where
    // the source lent them (a buffer of its own, read ahead).
    [[nodiscard]] bool take_lent();
    [[nodiscard]] bool hold_in_window();
    [[nodiscard]] bool resize_window(size_t size);
    [[nodiscard]] bool lent() const { return data_ != window_; }
    void cut_at(uint64_t offset);

    ByteSource& source_;
    size_t window_size_;  // the window's size before any body outgrew it
    uint8_t* window_;
    size_t capacity_;
    const uint8_t* data_;  // the window, or the octets lent
    bool lending_ = false;  // the source lent the last octets asked for: between lendings it is read a packet at a time
    uint64_t window_offset_ = 0;  // where `data_`'s first octet stands in the source
    size_t start_ = 0;           // first octet not yet handed out
    size_t end_ = 0;    // one past the last octet read
    bool at_end_ = false;
    bool out_of_memory_ = false;
    bool cut_ = false;
    uint64_t cut_offset_ = 0;
    bool inside_compressed_;
    std::unique_ptr<Expansion> expansion_;  // the compressed packet being read
};
