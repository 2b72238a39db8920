#include "format/keybox.hpp"

#include <algorithm>

#include "io/digest.hpp"
#include "io/byte_view.hpp"
#include "packet/packet_reader.hpp"

namespace {

constexpr uint8_t BLOB_OPENPGP = 2;
constexpr size_t BLOB_HEAD = 5;         // length and type
constexpr size_t OPENPGP_FIXED = 20;    // up to the key table
constexpr size_t CHECKSUM_SIZE = 20;    // SHA-1
constexpr uint32_t MIN_KEY_INFO = 28;
constexpr uint32_t MIN_UID_INFO = 12;
constexpr uint32_t MIN_SIG_INFO = 4;

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Where an OpenPGP blob's tables lie, all relative to the blob's start.
struct Layout {
    size_t uid_table;    // the UID count's offset
    uint32_t uid_count;
    uint32_t uid_info;
    size_t sig_table;    // the signature count's offset
    uint32_t sig_info;
    size_t rest;         // after the signature table
    size_t keyblock;
    size_t keyblock_length;
};

bool read_layout(const uint8_t* data, size_t size, Layout* layout) {
    if (size < OPENPGP_FIXED) return false;
    ByteView header{data, size};
    uint32_t key_count = 0;
    uint32_t key_info = 0;
    uint32_t serial = 0;
    uint32_t sig_count = 0;
    if (!view_skip(&header, 8)) return false;
    uint32_t keyblock = 0;
    uint32_t keyblock_length = 0;
    if (!view_take_be(&header, 4, &keyblock) || !view_take_be(&header, 4, &keyblock_length) ||
        !view_take_be(&header, 2, &key_count) || !view_take_be(&header, 2, &key_info) || key_info < MIN_KEY_INFO ||
        !view_skip(&header, size_t{key_count} * key_info) || !view_take_be(&header, 2, &serial) ||
        !view_skip(&header, serial)) {
        return false;
    }
    layout->uid_table = size - header.size;
    if (!view_take_be(&header, 2, &layout->uid_count) || !view_take_be(&header, 2, &layout->uid_info) ||
        layout->uid_info < MIN_UID_INFO || !view_skip(&header, size_t{layout->uid_count} * layout->uid_info)) {
        return false;
    }
    layout->sig_table = size - header.size;
    if (!view_take_be(&header, 2, &sig_count) || !view_take_be(&header, 2, &layout->sig_info) ||
        layout->sig_info < MIN_SIG_INFO || !view_skip(&header, size_t{sig_count} * layout->sig_info)) {
        return false;
    }
    layout->rest = size - header.size;
    layout->keyblock = keyblock;
    layout->keyblock_length = keyblock_length;
    // The tables end before the keyblock, which ends inside the blob.
    return layout->rest <= keyblock && keyblock <= size && keyblock_length <= size - keyblock;
}

}  // namespace

bool openpgp_blob_fits(ByteView blob) {
    Layout layout{};
    return read_layout(blob.data, blob.size, &layout);
}

bool rebuild_blob(ByteView blob, const std::vector<uint8_t>& keyblock, std::vector<uint8_t>* rebuilt) {
    Layout layout{};
    if (!read_layout(blob.data, blob.size, &layout)) return false;
    // The user IDs' bodies and the signatures of the new keyblock.
    std::vector<std::pair<size_t, size_t>> user_ids;
    size_t signatures = 0;
    MemorySource source(keyblock.data(), keyblock.size());
    PacketReader reader(source, keyblock.size() + MAX_HEADER_SIZE);
    Packet packet{};
    while (reader.next(&packet) == ReadResult::PACKET) {
        if (packet.header.tag == TAG_SIGNATURE) ++signatures;
        if (packet.header.tag == TAG_USER_ID) {
            user_ids.emplace_back(static_cast<size_t>(packet.offset) + packet.header_size, packet.body.size);
        }
    }

    // Fixed fields and the key table as they were; the UID table with the new
    // offsets (flags and validity kept where there were entries); the
    // signature table with one entry per signature, each 0, "not checked", as
    // gpg writes it; the rest of the header as it was.
    rebuilt->assign(blob.data, blob.data + layout.uid_table);
    const size_t uid_table = rebuilt->size();
    rebuilt->resize(uid_table + 4 + user_ids.size() * layout.uid_info);
    put_be(rebuilt->data() + uid_table, 2, user_ids.size());
    put_be(rebuilt->data() + uid_table + 2, 2, layout.uid_info);
    for (size_t i = 0; i < user_ids.size() && i < layout.uid_count; ++i) {
        const uint8_t* old_entry = blob.data + layout.uid_table + 4 + i * layout.uid_info;
        std::copy(old_entry, old_entry + layout.uid_info, rebuilt->data() + uid_table + 4 + i * layout.uid_info);
    }
    const size_t sig_table = rebuilt->size();
    rebuilt->resize(sig_table + 4 + signatures * layout.sig_info, 0);
    put_be(rebuilt->data() + sig_table, 2, signatures);
    put_be(rebuilt->data() + sig_table + 2, 2, layout.sig_info);
    rebuilt->insert(rebuilt->end(), blob.data + layout.rest, blob.data + layout.keyblock);

    const size_t keyblock_at = rebuilt->size();
    const size_t length = keyblock_at + keyblock.size() + CHECKSUM_SIZE;
    if (length > KEYBOX_MAX_BLOB) return false;
    for (size_t i = 0; i < user_ids.size(); ++i) {
        uint8_t* entry = rebuilt->data() + uid_table + 4 + i * layout.uid_info;
        put_be(entry, 4, keyblock_at + user_ids[i].first);
        put_be(entry + 4, 4, user_ids[i].second);
    }
    rebuilt->insert(rebuilt->end(), keyblock.begin(), keyblock.end());
    put_be(rebuilt->data(), 4, length);
    put_be(rebuilt->data() + 8, 4, keyblock_at);
    put_be(rebuilt->data() + 12, 4, keyblock.size());
    // SHA-1 over every octet of the blob before the checksum.
    rebuilt->resize(length);
    return digest(Digest::SHA1, {{rebuilt->data(), length - CHECKSUM_SIZE}},
                  rebuilt->data() + length - CHECKSUM_SIZE) == CHECKSUM_SIZE;
}

size_t KeyboxSource::read_raw(uint8_t* into, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (buffered_at_ == buffered_end_) {
            // A large remainder goes straight to its place.
            if (n - got >= buffer_.size()) {
                const size_t direct = raw_.read(into + got, n - got);
                if (direct == 0) break;
                got += direct;
                continue;
            }
            buffered_at_ = 0;
            buffered_end_ = raw_.read(buffer_.data(), buffer_.size());
            if (buffered_end_ == 0) break;
        }
        const size_t take = std::min(n - got, buffered_end_ - buffered_at_);
        std::copy_n(buffer_.data() + buffered_at_, take, into + got);
        buffered_at_ += take;
        got += take;
    }
    return got;
}

// Makes `n` octets (no more than the buffer holds) ready at buffered_at_.
bool KeyboxSource::ensure(size_t n) {
    if (buffered_end_ - buffered_at_ >= n) return true;
    std::copy(buffer_.begin() + static_cast<long>(buffered_at_), buffer_.begin() + static_cast<long>(buffered_end_),
              buffer_.begin());
    buffered_end_ -= buffered_at_;
    buffered_at_ = 0;
    while (buffered_end_ < n) {
        const size_t got = raw_.read(buffer_.data() + buffered_end_, buffer_.size() - buffered_end_);
        if (got == 0) return false;
        buffered_end_ += got;
    }
    return true;
}

// Reads the next OpenPGP blob whole, spooling the others. A blob that fits
// the buffer is read there and its keyblock handed out from it; a larger one
// is read aside.
bool KeyboxSource::next_item() {
    keyblock_at_ = keyblock_end_ = 0;
    for (;;) {
        if (blob_in_buffer_) buffered_at_ += blob_length_;
        blob_in_buffer_ = false;
        blob_ = nullptr;
        blob_length_ = 0;
        if (failed_) return false;
        if (!ensure(BLOB_HEAD)) {
            // At the end, or cut inside a blob's head.
            failed_ = buffered_at_ != buffered_end_ || raw_.failed();
            return false;
        }
        const uint32_t length = be32(buffer_.data() + buffered_at_);
        const uint8_t type = buffer_[buffered_at_ + 4];
        if (length < BLOB_HEAD || length > KEYBOX_MAX_BLOB) {
            failed_ = true;  // a length that cannot be
            return false;
        }
        if (length <= buffer_.size()) {
            if (!ensure(length)) {
                failed_ = true;  // the file ends inside the blob
                return false;
            }
            blob_ = buffer_.data() + buffered_at_;
            blob_in_buffer_ = true;
        } else {
            current_.resize(length);
            if (read_raw(current_.data(), length) != length) {
                failed_ = true;
                return false;
            }
            blob_ = current_.data();
        }
        blob_length_ = length;
        blob_offset_ = file_position_;
        file_position_ += length;
        ++number_;
        if (type != BLOB_OPENPGP) {
            if (keep_blobs_ && !spool_.append(blob_, length)) {
                failed_ = true;
                return false;
            }
            continue;
        }
        // Memory follows the blob in hand: a large one's copy goes once a
        // small one follows.
        if (blob_in_buffer_ && current_.capacity() != 0) std::vector<uint8_t>().swap(current_);
        Layout layout{};
        fits_ = read_layout(blob_, length, &layout);
        if (fits_) {
            keyblock_at_ = layout.keyblock;
            keyblock_end_ = layout.keyblock + layout.keyblock_length;
        }
        keyblock_offset_ = blob_offset_ + keyblock_at_;
        keyblock_length_ = keyblock_end_ - keyblock_at_;
        return true;
    }
}

size_t KeyboxSource::read(uint8_t* into, size_t n) {
    const size_t take = std::min(n, keyblock_end_ - keyblock_at_);
    if (take != 0) std::copy_n(blob_ + keyblock_at_, take, into);
    keyblock_at_ += take;
    return take;
}

bool KeyboxSink::write(const uint8_t* data, size_t n) {
    keyblock_.insert(keyblock_.end(), data, data + n);
    return true;
}

// The blobs passed over before this one go out first.
bool KeyboxSink::item_begin() {
    keyblock_.clear();
    return source_.spool().write_to(out_, source_.spool().end());
}

// A blob whose keyblock the repair left as it was is copied as it is, its
// tables and checksum included; only a changed one is rebuilt.
bool KeyboxSink::item_end(bool as_read) {
    const ByteView blob = source_.blob();
    Layout layout{};
    if (as_read || !read_layout(blob.data, blob.size, &layout) ||
        (layout.keyblock_length == keyblock_.size() &&
         std::equal(keyblock_.begin(), keyblock_.end(), blob.data + layout.keyblock))) {
        keyblock_.clear();
        return out_.write(blob.data, blob.size);
    }
    std::vector<uint8_t> rebuilt;
    const bool written = rebuild_blob(blob, keyblock_, &rebuilt) && out_.write(rebuilt.data(), rebuilt.size());
    std::vector<uint8_t>().swap(keyblock_);
    return written;
}

bool KeyboxSink::finish() { return source_.spool().write_to(out_, source_.spool().end()); }
