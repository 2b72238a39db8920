#include "io/spool.hpp"

#include <gtest/gtest.h>

#include "builders.hpp"

namespace {

Bytes counting(size_t n, size_t from) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((from + i) * 7);
    return out;
}

// Octets come out in the order they went in, however they were cut, in
// memory and through the file, with parts taken back before they are out.
TEST(Spool, FirstInFirstOut) {
    for (const size_t piece : {size_t{1}, size_t{1000}, Spool::MEMORY_LIMIT - 1, Spool::MEMORY_LIMIT + 1,
                               3 * Spool::MEMORY_LIMIT}) {
        SCOPED_TRACE(piece);
        Spool spool;
        MemorySink out;
        Bytes expected;
        size_t written = 0;
        for (int round = 0; round < 6; ++round) {
            const Bytes kept = counting(piece, written);
            ASSERT_TRUE(spool.append(kept.data(), kept.size()));
            expected.insert(expected.end(), kept.begin(), kept.end());
            written += piece;
            // A part appended, then taken back.
            const uint64_t mark = spool.end();
            const Bytes dropped = counting(piece / 2 + 1, 999);
            ASSERT_TRUE(spool.append(dropped.data(), dropped.size()));
            ASSERT_TRUE(spool.truncate(mark));
            if (round % 2 == 1) {
                ASSERT_TRUE(spool.write_to(out, spool.end() - piece / 3));
            }
        }
        ASSERT_TRUE(spool.write_to(out, spool.end()));
        EXPECT_EQ(out.bytes(), expected);
        // Taken out into memory from where the writes stopped.
        const Bytes more = counting(piece, 5);
        ASSERT_TRUE(spool.append(more.data(), more.size()));
        Bytes taken;
        ASSERT_TRUE(spool.take(&taken, spool.end()));
        EXPECT_EQ(taken, more);
        EXPECT_FALSE(spool.failed());
    }
}

TEST(Spool, PositionsOutOfRangeAreRefused) {
    Spool spool;
    const Bytes data = counting(10, 0);
    ASSERT_TRUE(spool.append(data.data(), data.size()));
    MemorySink out;
    EXPECT_FALSE(spool.write_to(out, 11));
    ASSERT_TRUE(spool.write_to(out, 4));
    EXPECT_FALSE(spool.truncate(3)) << "already taken out";
    EXPECT_FALSE(spool.write_to(out, 3));
    EXPECT_TRUE(spool.truncate(10));
}

}  // namespace
