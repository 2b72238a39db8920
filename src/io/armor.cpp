#include "io/armor.hpp"

#include <nettle/base64.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr size_t RAW_BUFFER = 64 * 1024;
constexpr size_t LINE_OCTETS = 48;  // 64 base64 characters
constexpr const char* DASHES = "-----";
constexpr const char* KEY_BLOCK_LABELS[] = {"PUBLIC KEY BLOCK", "PRIVATE KEY BLOCK", "SECRET KEY BLOCK"};

// The line without its line end and trailing blanks.
std::string trimmed(const std::string& line) {
    size_t n = line.size();
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' ' || line[n - 1] == '\t')) --n;
    return line.substr(0, n);
}

bool is_blank(const std::string& line) { return trimmed(line).empty(); }

// The label of a "-----BEGIN PGP <label>-----" (or END) line of a key block.
bool key_block_label(const std::string& line, const char* word, std::string* label) {
    const std::string text = trimmed(line);
    const std::string head = std::string(DASHES) + word + " PGP ";
    if (text.size() < head.size() + 5 || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - 5, 5, DASHES) != 0) {
        return false;
    }
    const std::string found = text.substr(head.size(), text.size() - head.size() - 5);
    for (const char* known : KEY_BLOCK_LABELS) {
        if (found == known) {
            *label = found;
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

// CRC24 a byte at a time: the remainder of each octet value, shifted to the
// top, after eight steps of the bit-wise definition.
constexpr std::array<uint32_t, 256> make_crc24_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t octet = 0; octet < 256; ++octet) {
        uint32_t crc = octet << 16;
        for (int bit = 0; bit < 8; ++bit) {
            crc <<= 1;
            if (crc & 0x1000000) crc ^= 0x1864CFB;
        }
        table[octet] = crc & 0xFFFFFF;
    }
    return table;
}

constexpr std::array<uint32_t, 256> CRC24_TABLE = make_crc24_table();

// Decodes a checksum line's four base64 characters into three octets.
bool decode_checksum(const char* text, uint8_t out[3]) {
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    size_t size = 0;
    return base64_decode_update(&ctx, &size, out, 4, text) && base64_decode_final(&ctx) && size == 3;
}

// Encodes octets as base64 with "=" padding; returns the characters written.
size_t encode_groups(const uint8_t* data, size_t n, char* out) {
    base64_encode_raw(out, n, data);
    return BASE64_ENCODE_RAW_LENGTH(n);
}


}  // namespace

uint32_t crc24_update(uint32_t crc, const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) crc = ((crc << 8) ^ CRC24_TABLE[((crc >> 16) ^ data[i]) & 0xFF]) & 0xFFFFFF;
    return crc;
}

ArmorSource::ArmorSource(ByteSource& raw, bool keep_text)
    : raw_(raw), buffer_(new uint8_t[RAW_BUFFER]), keep_text_(keep_text) {}

void ArmorSource::fail() {
    failed_ = true;
    state_ = State::DONE;
}

bool ArmorSource::fill() {
    if (raw_ended_) return false;
    if (start_ != 0) {
        memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    const size_t got = end_ < RAW_BUFFER ? raw_.read(buffer_.get() + end_, RAW_BUFFER - end_) : 0;
    if (got == 0) {
        raw_ended_ = true;
        if (raw_.failed()) fail();
        return false;
    }
    end_ += got;
    return true;
}

// A whole line, its line end included; the last line of a file may have none.
bool ArmorSource::next_line(std::string* line) {
    line->clear();
    for (;;) {
        const uint8_t* at = buffer_.get() + start_;
        const auto* newline = static_cast<const uint8_t*>(memchr(at, '\n', end_ - start_));
        const size_t n = newline != nullptr ? static_cast<size_t>(newline - at) + 1 : end_ - start_;
        line->append(reinterpret_cast<const char*>(at), n);
        start_ += n;
        if (newline != nullptr) return true;
        if (!fill()) return !line->empty();
    }
}

// A line outside the blocks, of which only a head is kept: no BEGIN line is
// longer, but for blanks at its end, which are passed over. A longer line
// with more than blanks comes back as a line that is no BEGIN line.
bool ArmorSource::next_line_head(std::string* line) {
    constexpr size_t HEAD = 256;
    line->clear();
    bool more_than_blanks = false;
    for (;;) {
        const uint8_t* at = buffer_.get() + start_;
        const auto* newline = static_cast<const uint8_t*>(memchr(at, '\n', end_ - start_));
        const size_t n = newline != nullptr ? static_cast<size_t>(newline - at) + 1 : end_ - start_;
        const size_t keep = std::min(n, HEAD - std::min(HEAD, line->size()));
        line->append(reinterpret_cast<const char*>(at), keep);
        for (size_t i = keep; i < n && !more_than_blanks; ++i) {
            more_than_blanks = at[i] != ' ' && at[i] != '\t' && at[i] != '\r' && at[i] != '\n';
        }
        start_ += n;
        if (newline != nullptr || !fill()) break;
    }
    if (more_than_blanks) {
        line->clear();
        line->push_back('\n');
    }
    return !line->empty();
}

void ArmorSource::take_line_outside(const std::string& line) {
    std::string label;
    if (!key_block_label(line, "BEGIN", &label)) {
        if (keep_text_) text_.insert(text_.end(), line.begin(), line.end());
        return;
    }
    if (!keep_text_) blocks_.clear();  // the check needs only the block in hand
    blocks_.push_back(ArmorBlock{decoded_, label, std::move(text_)});
    ++block_count_;
    text_.clear();
    base64_decode_init(&decoder_);
    crc_ = CRC24_INIT;
    state_ = State::HEADERS;
}

bool ArmorSource::end_block(const std::string& line) {
    std::string label;
    if (!key_block_label(line, "END", &label) || !base64_decode_final(&decoder_)) {
        fail();
        return false;
    }
    state_ = State::OUTSIDE;
    return true;
}

// Decodes body lines into `into` until it is full or the block's data ends.
bool ArmorSource::take_body(uint8_t* into, size_t n, size_t* produced) {
    while (*produced < n && state_ == State::BODY) {
        if (start_ == end_ && !fill()) {
            fail();  // no END line
            return false;
        }
        if (at_line_start_ && (buffer_[start_] == '-' || buffer_[start_] == '=')) {
            std::string line;
            (void)next_line(&line);
            if (line[0] == '-') return end_block(line);
            // The checksum line: four base64 characters for three octets.
            const std::string text = trimmed(line);
            uint8_t crc[3];
            const bool read = text.size() == 5 && decode_checksum(text.c_str() + 1, crc);
            if (!read || (uint32_t{crc[0]} << 16 | uint32_t{crc[1]} << 8 | crc[2]) != crc_) {
                blocks_.back().checksum_mismatch = true;
                bad_checksums_.push_back(block_count_);
            }
            state_ = State::AFTER_CHECKSUM;
            return true;
        }
        // A whole line if the buffer holds it, else as much as it holds.
        const uint8_t* at = buffer_.get() + start_;
        const auto* newline = static_cast<const uint8_t*>(memchr(at, '\n', end_ - start_));
        if (newline == nullptr && start_ != 0 && !raw_ended_) {
            if (!fill() && failed_) return false;
            continue;
        }
        const size_t chars = newline != nullptr ? static_cast<size_t>(newline - at) + 1 : end_ - start_;
        const size_t most = (chars + 3) / 4 * 3 + 3;
        if (most > n - *produced && *produced != 0) break;  // no room: the reader comes back
        // With no room at all, the line is decoded aside and handed out in parts.
        const bool aside = most > n - *produced;
        if (aside) pending_.resize(most);
        size_t got = 0;
        uint8_t* out = aside ? pending_.data() : into + *produced;
        if (!decode(reinterpret_cast<const char*>(at), chars, out, &got)) {
            fail();  // not base64
            return false;
        }
        crc_ = crc24_update(crc_, out, got);
        decoded_ += got;
        start_ += chars;
        at_line_start_ = newline != nullptr;
        if (aside) {
            pending_.resize(got);
            pending_at_ = 0;
            return true;
        }
        *produced += got;
    }
    return true;
}

bool ArmorSource::decode(const char* text, size_t n, uint8_t* out, size_t* produced) {
    // Blanks and line ends are skipped; "=" padding ends the data.
    return base64_decode_update(&decoder_, produced, out, n, text) != 0;
}

// A first data line met where headers were expected, decoded aside.
bool ArmorSource::decode_line(const std::string& line) {
    pending_.resize((line.size() + 3) / 4 * 3);
    pending_at_ = 0;
    size_t got = 0;
    if (!decode(line.data(), line.size(), pending_.data(), &got)) return false;
    pending_.resize(got);
    crc_ = crc24_update(crc_, pending_.data(), got);
    decoded_ += got;
    return true;
}

size_t ArmorSource::read(uint8_t* into, size_t n) {
    size_t produced = 0;
    std::string line;
    while (produced == 0 && (state_ != State::DONE || pending_at_ < pending_.size())) {
        if (pending_at_ < pending_.size()) {
            produced = std::min(n, pending_.size() - pending_at_);
            memcpy(into, pending_.data() + pending_at_, produced);
            pending_at_ += produced;
            break;
        }
        switch (state_) {
            case State::OUTSIDE:
                if (!(keep_text_ ? next_line(&line) : next_line_head(&line))) {
                    if (blocks_.empty()) fail();  // no key block: not a keyring
                    state_ = State::DONE;
                    break;
                }
                take_line_outside(line);
                break;
            case State::HEADERS:
                // Headers end at a blank line; a line without a colon is taken
                // for the data, as gpg takes it.
                if (!next_line(&line)) {
                    fail();
                    break;
                }
                if (is_blank(line)) {
                    state_ = State::BODY;
                    at_line_start_ = true;
                } else if (line.find(':') == std::string::npos) {
                    state_ = State::BODY;
                    at_line_start_ = true;
                    if (line[0] == '-' || line[0] == '=' || !decode_line(line)) fail();
                }
                break;
            case State::BODY:
                if (!take_body(into, n, &produced)) return produced;
                break;
            case State::AFTER_CHECKSUM:
                if (!next_line(&line)) {
                    fail();
                    break;
                }
                if (!is_blank(line)) (void)end_block(line);
                break;
            case State::DONE:
                break;
        }
    }
    return produced;
}

bool ArmorSink::write(const uint8_t* data, size_t n) {
    crc_ = crc24_update(crc_, data, n);
    while (n != 0) {
        const size_t take = std::min(n, LINE_OCTETS - grouped_);
        memcpy(group_ + grouped_, data, take);
        grouped_ += take;
        data += take;
        n -= take;
        if (grouped_ < LINE_OCTETS) break;
        char line[LINE_OCTETS / 3 * 4 + 1];
        encode_groups(group_, LINE_OCTETS, line);
        line[sizeof line - 1] = '\n';
        grouped_ = 0;
        if (!out_.write(line, sizeof line)) return false;
    }
    return true;
}

bool ArmorSink::open_next_block() {
    const ArmorBlock& block = source_.blocks()[next_block_++];
    in_block_ = true;
    only_v6_keys_ = true;
    has_key_ = false;
    crc_ = CRC24_INIT;
    grouped_ = 0;
    return out_.write(block.text_before.data(), block.text_before.size()) &&
           put(std::string(DASHES) + "BEGIN PGP " + block.label + DASHES + "\n\n");
}

bool ArmorSink::close_block() {
    in_block_ = false;
    std::string tail;
    if (grouped_ != 0) {
        char line[LINE_OCTETS / 3 * 4 + 1];
        tail.append(line, encode_groups(group_, grouped_, line)).append("\n");
        grouped_ = 0;
    }
    // RFC 9580 forbids the checksum for a keyring of version-6 keys only;
    // gpg up to 2.4.5 needs it for everything else.
    if (!(has_key_ && only_v6_keys_)) {
        const uint8_t crc[3] = {static_cast<uint8_t>(crc_ >> 16), static_cast<uint8_t>(crc_ >> 8),
                                static_cast<uint8_t>(crc_)};
        char encoded[5];
        tail.append("=").append(encoded, encode_groups(crc, sizeof crc, encoded)).append("\n");
    }
    const std::string& label = source_.blocks()[next_block_ - 1].label;
    return put(tail + DASHES + "END PGP " + label + DASHES + "\n");
}

bool ArmorSink::packet_at(uint64_t offset) {
    const std::vector<ArmorBlock>& blocks = source_.blocks();
    while (next_block_ < blocks.size() && blocks[next_block_].start <= offset) {
        if (in_block_ && !close_block()) return false;
        if (!open_next_block()) return false;
    }
    return true;
}

bool ArmorSink::finish() {
    if (in_block_ && !close_block()) return false;
    while (next_block_ < source_.blocks().size()) {
        if (!open_next_block() || !close_block()) return false;
    }
    const std::vector<uint8_t>& text = source_.text_after();
    return out_.write(text.data(), text.size());
}
