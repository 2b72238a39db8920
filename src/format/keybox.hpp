// GnuPG keyboxes: a byte source that yields the keyblock of every OpenPGP
// blob, in file order, as one keyring; and a byte sink that writes a keybox
// again, each OpenPGP blob rebuilt around its repaired keyblock and every
// other blob copied as it was.
#pragma once

#include <deque>
#include <vector>

#include "format/container.hpp"
#include "io/byte_sink.hpp"
#include "io/byte_source.hpp"
#include "io/offset_map.hpp"
#include "io/spool.hpp"

// gpg's own limit on a blob.
constexpr size_t KEYBOX_MAX_BLOB = 5 * 1024 * 1024;

// One OpenPGP blob as read: where its keyblock begins in the packet stream
// and in the file, and where in the source's spool the other blobs before it
// end and it ends.
struct KeyboxBlob {
    uint64_t start;
    uint64_t file_offset;
    uint64_t before_end;
    uint64_t blob_end;
};

class KeyboxSource final : public ByteSource, public OffsetMap {
public:
    // `keep_blobs`: hold each blob in a spool until a KeyboxSink has written
    // it; an OpenPGP blob with an empty keyblock waits there as one of the
    // other blobs, to be copied as it is.
    KeyboxSource(ByteSource& raw, bool keep_blobs) : raw_(raw), keep_blobs_(keep_blobs) {}
    size_t read(uint8_t* into, size_t n) override;
    // A read failure, or a blob whose lengths or offsets do not fit.
    bool failed() const override { return failed_; }

    // Where a position of the packet stream stands in the file, for a
    // position within the last KEYBOX_MAX_BLOB * 2 octets read.
    uint64_t file_offset(uint64_t stream_offset) const override;

    std::deque<KeyboxBlob>& blobs() { return blobs_; }
    // Every blob in order, for the sink.
    Spool& spool() { return spool_; }

private:
    [[nodiscard]] bool next_blob();
    [[nodiscard]] bool ensure(size_t n);
    [[nodiscard]] bool next_blob_buffered() const;
    // Reads up to `n` octets through the buffer; fewer only at the end.
    [[nodiscard]] size_t read_raw(uint8_t* into, size_t n);

    ByteSource& raw_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(64 * 1024);
    size_t buffered_at_ = 0;
    size_t buffered_end_ = 0;
    bool keep_blobs_;
    bool failed_ = false;
    bool ended_ = false;
    uint64_t file_position_ = 0;
    uint64_t streamed_ = 0;
    const uint8_t* blob_ = nullptr;  // the OpenPGP blob being handed out
    bool blob_in_buffer_ = false;    // it lies in buffer_ at buffered_at_
    size_t blob_length_ = 0;
    std::vector<uint8_t> current_;   // a blob larger than the buffer
    size_t keyblock_at_ = 0;
    size_t keyblock_end_ = 0;
    Spool spool_;
    std::deque<KeyboxBlob> blobs_;
    // Stream start and file offset of the keyblocks a packet handed out now
    // can still lie in: the older ones are let go.
    std::deque<std::pair<uint64_t, uint64_t>> starts_;
};

class KeyboxSink final : public ContainerSink {
public:
    KeyboxSink(ByteSink& out, KeyboxSource& source) : out_(out), source_(source) {}
    bool write(const uint8_t* data, size_t n) override;
    bool flush() override { return out_.flush(); }
    using ByteSink::write;

    [[nodiscard]] bool packet_at(uint64_t offset) override;
    [[nodiscard]] bool finish() override;

private:
    [[nodiscard]] bool open_next_blob();
    [[nodiscard]] bool close_blob();

    ByteSink& out_;
    KeyboxSource& source_;
    bool in_blob_ = false;
    std::vector<uint8_t> blob_;  // the open blob as read
    std::vector<uint8_t> keyblock_;
};

// The blob around a new keyblock, or false when `blob` is not an OpenPGP blob
// whose tables read, or the new one would exceed KEYBOX_MAX_BLOB.
[[nodiscard]] bool rebuild_blob(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& keyblock,
                                std::vector<uint8_t>* rebuilt);

// Whether an OpenPGP blob's tables and keyblock fit it.
[[nodiscard]] bool openpgp_blob_fits(const std::vector<uint8_t>& blob);
