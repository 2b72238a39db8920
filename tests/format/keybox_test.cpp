#include "format/keybox.hpp"

#include <gtest/gtest.h>

#include "io/digest.hpp"
#include "scan_run.hpp"
#include "test_files.hpp"

namespace {

const std::string KEYBOX = std::string(KEYRING_CHECK_SOURCE_DIR) + "/tests/data/keybox/";

struct Read {
    Bytes keyblocks;  // every item's, one after another
    size_t items = 0;
    size_t refused = 0;  // items whose tables do not fit their blob
    bool failed = false;
};

Read read_keybox(const Bytes& file, size_t step = 4096) {
    TrickleSource raw(file, step);
    KeyboxSource keybox(raw, false);
    Read got;
    uint8_t chunk[777];
    while (keybox.next_item()) {
        ++got.items;
        if (!keybox.blob_fits()) ++got.refused;
        for (size_t n = 0; (n = keybox.read(chunk, sizeof chunk)) != 0;) {
            got.keyblocks.insert(got.keyblocks.end(), chunk, chunk + n);
        }
    }
    got.failed = keybox.failed();
    return got;
}

uint32_t be32_at(const Bytes& blob, size_t at) {
    return uint32_t{blob[at]} << 24 | uint32_t{blob[at + 1]} << 16 | uint32_t{blob[at + 2]} << 8 | blob[at + 3];
}

// The keyblocks, in file order, as one keyring; X.509 and header blobs left out.
TEST(Keybox, YieldsEveryKeyblock) {
    for (const char* name : {"clean.kbx", "attacked.kbx", "several.kbx", "x509.kbx"}) {
        SCOPED_TRACE(name);
        const Bytes file = read_file(KEYBOX + name);
        Bytes expected;
        for (const Bytes& blob : keybox_blobs(file)) {
            if (blob[4] != 2) continue;
            const uint32_t offset = be32_at(blob, 8);
            const uint32_t length = be32_at(blob, 12);
            expected.insert(expected.end(), blob.begin() + offset, blob.begin() + offset + length);
        }
        for (size_t step : {size_t{1}, size_t{5}, size_t{4096}}) {
            const Read got = read_keybox(file, step);
            EXPECT_FALSE(got.failed);
            EXPECT_EQ(got.keyblocks, expected) << step;
        }
    }
}

// A blob larger than the source's buffer is read aside, and reads the same.
TEST(Keybox, BlobsLargerThanTheBuffer) {
    const Bytes file = read_file(KEYBOX + "clean.kbx");
    const std::vector<Bytes> blobs = keybox_blobs(file);
    const Bytes& blob = blobs[1];
    const uint32_t offset = be32_at(blob, 8);
    const Bytes keyblock(blob.begin() + offset, blob.begin() + offset + be32_at(blob, 12));
    Bytes photo(100000, 0x42);
    const Bytes large_keyblock = concat({keyblock, {0xd1, 0xff, 0x00, 0x01, 0x86, 0xa0}, photo});
    Bytes large;
    ASSERT_TRUE(rebuild_blob(blob, large_keyblock, &large));
    const Bytes keybox = concat({blobs[0], blob, large, blob});
    for (size_t step : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
        const Read got = read_keybox(keybox, step);
        EXPECT_FALSE(got.failed) << step;
        EXPECT_EQ(got.keyblocks, concat({keyblock, large_keyblock, keyblock})) << step;
    }
    EXPECT_TRUE(read_keybox(Bytes(keybox.begin(), keybox.end() - static_cast<long>(blob.size()) - 1)).failed);
}

TEST(Keybox, BlobsThatDoNotFit) {
    const Bytes file = read_file(KEYBOX + "clean.kbx");
    const Bytes header(file.begin(), file.begin() + 32);
    const Bytes blob(file.begin() + 32, file.end());
    const auto with = [&](size_t at, std::initializer_list<uint8_t> octets) {
        Bytes changed = blob;
        std::copy(octets.begin(), octets.end(), changed.begin() + static_cast<long>(at));
        return concat({header, changed});
    };
    // A blob whose length does not fit ends the keybox: the next blob cannot
    // be found. One whose tables do not fit is an item that is not read.
    const struct {
        const char* name;
        Bytes file;
        bool failed;
    } cases[] = {
        {"cut inside a blob", Bytes(file.begin(), file.end() - 1), true},
        {"cut inside a blob's length", concat({file, from_hex("00 00")}), true},
        {"a blob shorter than its head", concat({file, from_hex("00 00 00 04 00")}), true},
        {"a blob over 5 MiB", concat({file, from_hex("00 50 00 01 02")}), true},
        {"a keyblock past the blob's end", with(12, {0x00, 0x10, 0x00, 0x00}), false},
        {"a keyblock offset past the blob's end", with(8, {0x00, 0x10, 0x00, 0x00}), false},
        {"a key table past the keyblock", with(16, {0x40, 0x00}), false},
        {"a key table entry below 28 octets", with(18, {0x00, 0x10}), false},
    };
    for (const auto& c : cases) {
        const Read got = read_keybox(c.file);
        EXPECT_EQ(got.failed, c.failed) << c.name;
        if (!c.failed) {
            EXPECT_EQ(got.refused, 1u) << c.name;
            EXPECT_TRUE(got.keyblocks.empty()) << c.name;
        }
    }
    const Read clean = read_keybox(file);
    EXPECT_FALSE(clean.failed);
    EXPECT_EQ(clean.refused, 0u);
}

// A blob rebuilt around its own keyblock is the blob gpg wrote, byte for
// byte; around a changed keyblock its tables, lengths and checksum follow.
TEST(Keybox, RebuildsBlobs) {
    for (const char* name : {"clean.kbx", "certified.kbx", "several.kbx"}) {
        for (const Bytes& blob : keybox_blobs(read_file(KEYBOX + name))) {
            if (blob[4] != 2) continue;
            const uint32_t offset = be32_at(blob, 8);
            const Bytes keyblock(blob.begin() + offset, blob.begin() + offset + be32_at(blob, 12));
            Bytes rebuilt;
            ASSERT_TRUE(rebuild_blob(blob, keyblock, &rebuilt)) << name;
            EXPECT_EQ(rebuilt, blob) << name;
        }
    }
    // Without the last packet (a trust packet): 2 octets shorter, the same
    // tables, and a blob that still fits.
    const Bytes blob = keybox_blobs(read_file(KEYBOX + "clean.kbx"))[1];
    const uint32_t offset = be32_at(blob, 8);
    const uint32_t length = be32_at(blob, 12);
    const Bytes shorter(blob.begin() + offset, blob.begin() + offset + length - 12);
    Bytes rebuilt;
    ASSERT_TRUE(rebuild_blob(blob, shorter, &rebuilt));
    EXPECT_EQ(rebuilt.size(), blob.size() - 12);
    EXPECT_EQ(be32_at(rebuilt, 0), rebuilt.size());
    EXPECT_EQ(be32_at(rebuilt, 12), length - 12);
    EXPECT_TRUE(openpgp_blob_fits(rebuilt));
    EXPECT_NE(Bytes(rebuilt.end() - 20, rebuilt.end()), Bytes(blob.end() - 20, blob.end()));
    // A blob over gpg's limit is refused.
    EXPECT_FALSE(rebuild_blob(blob, Bytes(KEYBOX_MAX_BLOB, 0), &rebuilt));
}

// Empty keyblocks between two others, by the thousand: the second keyblock's
// packets still map to their offsets in the file.
TEST(Keybox, EmptyKeyblocksKeepOffsetsRight) {
    const std::vector<Bytes> blobs = keybox_blobs(read_file(KEYBOX + "several.kbx"));
    ASSERT_GE(blobs.size(), 3u);
    ASSERT_EQ(blobs[1][4], 2);
    ASSERT_EQ(blobs[2][4], 2);
    Bytes empty;
    ASSERT_TRUE(rebuild_blob(blobs[1], {}, &empty));
    ASSERT_EQ(be32_at(empty, 12), 0u) << "a blob with an empty keyblock";
    Bytes file = concat({blobs[0], blobs[1]});
    for (int i = 0; i < 1000; ++i) file.insert(file.end(), empty.begin(), empty.end());
    const size_t second_at = file.size();
    file.insert(file.end(), blobs[2].begin(), blobs[2].end());

    // Each item's positions count from its keyblock's start.
    MemorySource raw(file.data(), file.size());
    KeyboxSource keybox(raw, false);
    ASSERT_TRUE(keybox.next_item());
    EXPECT_EQ(keybox.file_offset(0), blobs[0].size() + be32_at(blobs[1], 8));
    size_t items = 1;
    while (keybox.next_item()) ++items;
    ASSERT_FALSE(keybox.failed());
    EXPECT_EQ(items, 1002u);
    MemorySource again(file.data(), file.size());
    KeyboxSource last(again, false);
    for (size_t i = 0; i < items; ++i) ASSERT_TRUE(last.next_item());
    EXPECT_EQ(last.blob_offset(), second_at);
    EXPECT_EQ(last.blob_number(), 1002u);
    EXPECT_EQ(last.file_offset(5), second_at + be32_at(blobs[2], 8) + 5);

    // A repair copies the blobs with no keyblock as they are, among the
    // rebuilt ones, whatever their number.
    const ScanRun repaired = run_file(file, Mode::DROP);
    ASSERT_EQ(repaired.result, ScanResult::END);
    const std::vector<Bytes> out = keybox_blobs(repaired.output);
    ASSERT_EQ(out.size(), 1003u);
    for (size_t i = 2; i < 1002; ++i) ASSERT_EQ(out[i], empty) << i;
    EXPECT_EQ(out[1], blobs[1]);
    EXPECT_EQ(out[1002], blobs[2]);
}

// Every packet, as the scan reads it, maps to its own place in the file,
// also in and after a blob at gpg's limit, when the reader's window and the
// source's buffer hold far less than the blob.
TEST(Keybox, OffsetsAcrossABlobAtTheLimit) {
    const std::vector<Bytes> blobs = keybox_blobs(read_file(KEYBOX + "clean.kbx"));
    const Bytes& blob = blobs[1];
    const uint32_t offset = be32_at(blob, 8);
    const Bytes keyblock(blob.begin() + offset, blob.begin() + offset + be32_at(blob, 12));
    Bytes large;
    for (size_t fill = KEYBOX_MAX_BLOB - blob.size() - 6;; --fill) {
        const uint8_t length[4] = {static_cast<uint8_t>(fill >> 24), static_cast<uint8_t>(fill >> 16),
                                   static_cast<uint8_t>(fill >> 8), static_cast<uint8_t>(fill)};
        const Bytes photo = concat({{0xd1, 0xff, length[0], length[1], length[2], length[3]}, Bytes(fill, 0x42)});
        if (rebuild_blob(blob, concat({keyblock, photo}), &large)) break;
    }
    ASSERT_GT(large.size(), KEYBOX_MAX_BLOB - 64);
    const Bytes file = concat({blobs[0], blob, large, blob});

    TrickleSource raw(file, 4096);
    KeyboxSource keybox(raw, false);
    PacketReader reader(keybox, TEST_WINDOW_SIZE);
    Packet packet{};
    size_t packets = 0;
    while (keybox.next_item()) {
        reader.restart();
        while (reader.next(&packet) == ReadResult::PACKET) {
            const uint64_t at = keybox.file_offset(packet.offset);
            const ByteView octets = octets_as_read(packet);
            const size_t compared = std::min<size_t>(octets.size, 64);
            ASSERT_LE(at + compared, file.size()) << packets;
            ASSERT_TRUE(std::equal(octets.data, octets.data + compared, file.begin() + static_cast<long>(at)))
                << "packet " << packets << " at " << at;
            ++packets;
        }
        EXPECT_FALSE(reader.cut());
    }
    EXPECT_FALSE(keybox.failed());
    MemorySource alone(keyblock.data(), keyblock.size());
    PacketReader keyblock_reader(alone);
    size_t in_keyblock = 0;
    while (keyblock_reader.next(&packet) == ReadResult::PACKET) ++in_keyblock;
    EXPECT_EQ(packets, 3 * in_keyblock + 1) << "the keyblock's packets, three times over, and the photo";
}

// A blob the repair does not change is copied byte for byte, even where a
// rebuild would write its tables otherwise (gpg's own test keybox holds
// 0xFFFFFFFF in its signature tables; a rebuild writes 0).
TEST(Keybox, UnchangedBlobsAreCopied) {
    const std::vector<Bytes> blobs = keybox_blobs(read_file(KEYBOX + "clean.kbx"));
    ASSERT_EQ(blobs[1][4], 2);
    Bytes blob = blobs[1];
    // The signature table: after the key table, the serial number and the
    // user-ID table.
    size_t at = 16;
    const auto be16_at = [&blob](size_t i) { return size_t{blob[i]} << 8 | blob[i + 1]; };
    at += 4 + be16_at(at) * be16_at(at + 2);
    at += 2 + be16_at(at);
    at += 4 + be16_at(at) * be16_at(at + 2);
    const size_t signatures = be16_at(at);
    const size_t sig_info = be16_at(at + 2);
    ASSERT_GT(signatures, 0u);
    for (size_t i = 0; i < signatures; ++i) std::fill_n(blob.begin() + static_cast<long>(at + 4 + i * sig_info), 4, 0xFF);
    ASSERT_EQ(digest(Digest::SHA1, {{blob.data(), blob.size() - 20}}, blob.data() + blob.size() - 20), 20u);
    const Bytes file = concat({blobs[0], blob});
    for (const Mode kind : {Mode::DROP, Mode::STRIP}) {
        const ScanRun repaired = run_file(file, kind);
        ASSERT_EQ(repaired.result, ScanResult::END);
        EXPECT_EQ(repaired.totals.flagged, 0);
        EXPECT_EQ(repaired.output, file);
    }
    Bytes rebuilt;
    ASSERT_TRUE(rebuild_blob(blob, Bytes(blob.begin() + be32_at(blob, 8), blob.begin() + be32_at(blob, 8) + be32_at(blob, 12)),
                             &rebuilt));
    EXPECT_NE(rebuilt, blob) << "a rebuild would have changed it";
}

}  // namespace
