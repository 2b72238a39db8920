// ASCII armor: a byte source that decodes every key block of an armored file,
// in order, as one keyring; and a byte sink that writes a repaired keyring as
// armor again, block for block, with the text outside the blocks kept.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "format/base64.hpp"
#include "format/container.hpp"
#include "io/byte_sink.hpp"
#include "io/byte_source.hpp"
#include "io/spool.hpp"

// One key block as read: where its packets begin in the decoded stream, its
// label ("PUBLIC KEY BLOCK", ...), and where in the source's text spool the
// file's octets before its BEGIN line end.
struct ArmorBlock {
    uint64_t start;
    std::string label;
    uint64_t text_end;
    bool checksum_mismatch = false;  // a CRC24 line that disagrees
};

class ArmorSource final : public ByteSource {
public:
    // With `keep_text`, for a repair, the text around the blocks waits in a
    // spool for the sink, and the blocks until the sink has opened them; an
    // empty block waits as text. Without, only what the check needs: of the
    // blocks only the last is kept. Lines outside blocks are read in bounded
    // pieces either way.
    explicit ArmorSource(ByteSource& raw, bool keep_text = true);
    size_t read(uint8_t* into, size_t n) override;
    // A read failure, base64 that cannot be decoded, a block without its END
    // line, or no key block at all.
    bool failed() const override { return failed_; }

    // The blocks met and not yet taken by the sink, in order (with
    // `keep_text`; else the last).
    std::deque<ArmorBlock>& blocks() { return blocks_; }
    // The text around the blocks, for the sink.
    Spool& text() { return text_; }
    // The blocks (counted from 1) whose checksum disagrees.
    const std::vector<size_t>& bad_checksums() const { return bad_checksums_; }

private:
    enum class State : uint8_t { OUTSIDE, HEADERS, BODY, AFTER_CHECKSUM, DONE };

    [[nodiscard]] bool fill();
    void take_header_line();
    [[nodiscard]] bool next_line_head(std::string* line, bool keep);
    void take_line_outside(const std::string& line, uint64_t line_start);
    [[nodiscard]] bool keep_empty_block_as_text();
    [[nodiscard]] bool take_body(uint8_t* into, size_t n, size_t* produced);
    [[nodiscard]] bool take_lines(uint8_t* into, size_t n, size_t* produced);
    [[nodiscard]] bool end_block(const std::string& line);
    // Decodes base64 characters (blanks and line ends among them) into `out`,
    // which holds at least (n + 1) * 3 / 4 octets; false on anything else.
    [[nodiscard]] bool decode(const char* text, size_t n, uint8_t* out, size_t* produced);
    void fail();

    ByteSource& raw_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t start_ = 0;
    size_t end_ = 0;
    bool raw_ended_ = false;

    State state_ = State::OUTSIDE;
    bool failed_ = false;
    bool keep_text_;
    std::deque<ArmorBlock> blocks_;
    size_t block_count_ = 0;
    std::vector<size_t> bad_checksums_;
    Spool text_;  // outside text not yet written by the sink
    Base64Decoder decoder_;
    uint32_t crc_ = 0;
    uint64_t decoded_ = 0;
    bool at_line_start_ = true;
    std::vector<uint8_t> pending_;  // decoded octets still to hand out
    size_t pending_at_ = 0;
};

// CRC24 as armor checksums it (RFC 4880 section 6.1).
uint32_t crc24_update(uint32_t crc, const uint8_t* data, size_t n);
constexpr uint32_t CRC24_INIT = 0xB704CE;

// The armor an empty block is written as: its BEGIN line, a blank line, the
// checksum of nothing, its END line.
std::string empty_armor_block(const std::string& label);

// Writes a keyring as armor into `out`: each block of `source` under its own
// label, with the text around the blocks as it was, 64-character lines, and a
// CRC24 line unless the block holds only version-6 keys.
class ArmorSink final : public ContainerSink {
public:
    ArmorSink(ByteSink& out, ArmorSource& source) : out_(out), source_(source) {}
    bool write(const uint8_t* data, size_t n) override;
    bool flush() override { return out_.flush(); }
    using ByteSink::write;

    // Before the packet that starts at `offset` of the decoded stream: closes
    // the blocks that ended before it and opens those that begin at or before it.
    [[nodiscard]] bool packet_at(uint64_t offset) override;
    // A key packet of `version` in the current block.
    void key_version(uint8_t version) override {
        has_key_ = true;
        only_v6_keys_ = only_v6_keys_ && version == 6;
    }
    // Closes the last block and writes every block and text still to come.
    [[nodiscard]] bool finish() override;

private:
    [[nodiscard]] bool open_next_block();
    [[nodiscard]] bool close_block();
    [[nodiscard]] bool put(const std::string& text) { return out_.write(text.data(), text.size()); }

    ByteSink& out_;
    ArmorSource& source_;
    std::string label_;  // the open block's
    bool in_block_ = false;
    bool only_v6_keys_ = true;
    bool has_key_ = false;
    uint32_t crc_ = CRC24_INIT;
    uint8_t group_[48];  // one line's worth of binary
    size_t grouped_ = 0;
};
