#include "packet/packet_store.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "builders.hpp"
#include "io/byte_source.hpp"

namespace {

// Packets of every size up to some kilobytes and one of 300,000 octets, as
// a reader hands them out, more of them than memory holds: the store gives each back in order and by
// where it stands, header, body and offset alike, before it spills and after.
TEST(PacketStore, GivesBackWhatItKeeps) {
    Bytes keyring;
    constexpr uint8_t TAGS[] = {6, 13, 2, 2, 14, 2, 12, 2};
    constexpr size_t LIMIT = 64 * 1024;
    for (size_t i = 0; keyring.size() < 6 * LIMIT; ++i) {
        const Bytes packet = make_packet(TAGS[i % 8], Bytes(i * 37 % 9000, static_cast<uint8_t>(i)));
        keyring.insert(keyring.end(), packet.begin(), packet.end());
    }
    // And one larger than what the store reads back at a time.
    const Bytes large = make_packet(11, Bytes(300000, 7));
    keyring.insert(keyring.end(), large.begin(), large.end());
    MemorySource source(keyring.data(), keyring.size());
    PacketReader reader(source);
    PacketStore store(LIMIT);
    struct Seen {
        PacketHeader header;
        Bytes octets;
        uint64_t offset;
    };
    std::vector<Seen> seen;
    Packet packet{};
    while (reader.next(&packet) == ReadResult::PACKET) {
        const ByteView as_read = octets_as_read(packet);
        seen.push_back({packet.header, Bytes(as_read.data, as_read.data + as_read.size), packet.offset});
        ASSERT_TRUE(store.add(packet));
    }
    ASSERT_TRUE(store.seal());
    EXPECT_TRUE(store.spilled()) << seen.size() << " " << store.octets();
    EXPECT_EQ(store.count(), seen.size());
    std::vector<PacketStore::Ref> refs;
    PacketStore::Cursor cursor(store);
    for (const Seen& expected : seen) {
        PacketStore::Ref ref = 0;
        ASSERT_TRUE(cursor.next(&packet, &ref));
        refs.push_back(ref);
        const ByteView as_read = octets_as_read(packet);
        EXPECT_EQ(Bytes(as_read.data, as_read.data + as_read.size), expected.octets);
        EXPECT_EQ(packet.header.tag, expected.header.tag);
        EXPECT_EQ(packet.header.length, expected.header.length);
        EXPECT_EQ(packet.offset, expected.offset);
    }
    EXPECT_FALSE(cursor.next(&packet));
    std::vector<uint8_t> scratch;
    for (size_t i = 0; i < seen.size(); i += 97) {
        ASSERT_TRUE(store.fetch(refs[i], &packet, &scratch));
        const ByteView as_read = octets_as_read(packet);
        EXPECT_EQ(Bytes(as_read.data, as_read.data + as_read.size), seen[i].octets) << i;
    }
    // A cursor from a packet's place on.
    PacketStore::Cursor from(store, refs[seen.size() / 2], seen.size() / 2);
    ASSERT_TRUE(from.next(&packet));
    EXPECT_EQ(packet.offset, seen[seen.size() / 2].offset);
    store.clear();
    EXPECT_EQ(store.count(), 0u);
    EXPECT_FALSE(store.spilled());
    EXPECT_FALSE(PacketStore::Cursor(store).next(&packet));
}

}  // namespace
