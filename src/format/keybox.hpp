// GnuPG keyboxes: a byte source whose items are the OpenPGP blobs, in file
// order, each yielding its keyblock as a keyring of its own, as gpg reads
// each blob on its own; and a byte sink that writes a keybox again.
#pragma once

#include <vector>

#include "format/container.hpp"
#include "io/byte_sink.hpp"
#include "io/byte_source.hpp"
#include "io/offset_map.hpp"
#include "io/spool.hpp"
#include "io/byte_view.hpp"

// gpg's own limit on a blob.
constexpr size_t KEYBOX_MAX_BLOB = 5 * 1024 * 1024;

class KeyboxSource final : public ByteSource, public OffsetMap {
public:
    // `keep_blobs`: hold the blobs that are no items (the header blob, X.509
    // blobs) in a spool until a KeyboxSink has written them.
    KeyboxSource(ByteSource& raw, bool keep_blobs) : raw_(raw), keep_blobs_(keep_blobs) {}

    // Moves to the next OpenPGP blob, whose keyblock read() then yields.
    // False at the keybox's end, or when a blob's length does not fit the
    // file (failed()).
    [[nodiscard]] bool next_item();
    // The keyblock in hand's octets; 0 at its end.
    size_t read(uint8_t* into, size_t n) override;
    // A read failure, or a blob whose length does not fit.
    bool failed() const override { return failed_; }

    // Where a position of the keyblock in hand stands in the file.
    uint64_t file_offset(uint64_t item_offset) const override { return keyblock_offset_ + item_offset; }

    // The OpenPGP blob in hand, as read: valid until the next item.
    ByteView blob() const { return {blob_, blob_length_}; }
    // Whether its tables read (else its keyblock is not read).
    bool blob_fits() const { return fits_; }
    // Whether its keyblock is empty (or not read).
    bool keyblock_empty() const { return keyblock_length_ == 0; }
    // Its number among all blobs (the header blob is 0), and its offset.
    uint64_t blob_number() const { return number_ - 1; }
    uint64_t blob_offset() const { return blob_offset_; }
    // The blobs passed over before the one in hand, for the sink.
    Spool& spool() { return spool_; }

private:
    [[nodiscard]] bool ensure(size_t n);
    // Reads up to `n` octets through the buffer; fewer only at the end.
    [[nodiscard]] size_t read_raw(uint8_t* into, size_t n);

    ByteSource& raw_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(64 * 1024);
    size_t buffered_at_ = 0;
    size_t buffered_end_ = 0;
    bool keep_blobs_;
    bool failed_ = false;
    uint64_t file_position_ = 0;
    const uint8_t* blob_ = nullptr;  // the OpenPGP blob in hand
    bool blob_in_buffer_ = false;    // it lies in buffer_ at buffered_at_
    size_t blob_length_ = 0;
    std::vector<uint8_t> current_;   // a blob larger than the buffer
    bool fits_ = false;
    uint64_t number_ = 0;            // blobs read
    uint64_t blob_offset_ = 0;
    uint64_t keyblock_offset_ = 0;
    size_t keyblock_at_ = 0;
    size_t keyblock_end_ = 0;
    size_t keyblock_length_ = 0;
    Spool spool_;
};

// Writes a keybox again: the blobs that are no items as they were, each
// OpenPGP blob rebuilt around its repaired keyblock, or copied as it was
// where the keyblock did not change or did not read.
class KeyboxSink final : public ContainerSink {
public:
    KeyboxSink(ByteSink& out, KeyboxSource& source) : out_(out), source_(source) {}
    bool write(const uint8_t* data, size_t n) override;
    bool flush() override { return out_.flush(); }
    using ByteSink::write;

    [[nodiscard]] bool packet_at(uint64_t) override { return true; }
    [[nodiscard]] bool item_begin() override;
    [[nodiscard]] bool item_end(bool as_read) override;
    [[nodiscard]] bool finish() override;

private:
    ByteSink& out_;
    KeyboxSource& source_;
    std::vector<uint8_t> keyblock_;
};

// The blob around a new keyblock, or false when `blob` is not an OpenPGP blob
// whose tables read, or the new one would exceed KEYBOX_MAX_BLOB.
[[nodiscard]] bool rebuild_blob(ByteView blob, const std::vector<uint8_t>& keyblock,
                                std::vector<uint8_t>* rebuilt);

// Whether an OpenPGP blob's tables and keyblock fit it.
[[nodiscard]] bool openpgp_blob_fits(ByteView blob);

inline bool rebuild_blob(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& keyblock,
                         std::vector<uint8_t>* rebuilt) {
    return rebuild_blob(ByteView{blob.data(), blob.size()}, keyblock, rebuilt);
}
inline bool openpgp_blob_fits(const std::vector<uint8_t>& blob) {
    return openpgp_blob_fits(ByteView{blob.data(), blob.size()});
}
