#include "io/buffered_sink.hpp"

#include <gtest/gtest.h>

#include "builders.hpp"

namespace {

// Fails its `failing`-th write (counted from 1) and takes every other one:
// a sink that does not remember its own failure.
class FailsOnce final : public ByteSink {
public:
    explicit FailsOnce(size_t failing) : failing_(failing) {}
    bool write(const uint8_t* data, size_t n) override {
        if (++writes_ == failing_) return false;
        bytes_.insert(bytes_.end(), data, data + n);
        return true;
    }
    bool flush() override { return true; }
    using ByteSink::write;
    Bytes bytes_;

private:
    size_t failing_;
    size_t writes_ = 0;
};

// A write lost below is never reported as written: whether it failed as a
// buffer went out (a small write), straight through (a large one), or while
// flushing, every later write and flush fails, and nothing more goes below.
TEST(BufferedSink, FirstFailureStands) {
    const Bytes small(10, 0x11);
    const Bytes large(64, 0x22);
    struct Case {
        const char* name;
        std::vector<const Bytes*> writes;  // then a flush
        size_t failed_writes;              // of the writes above, those reported as failed
    };
    const Case cases[] = {
        {"a buffer going out", {&small, &small, &small, &small}, 1},  // the fourth pushes out the first three
        {"a large write straight through", {&large, &small}, 2},
        {"the flush", {&small}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FailsOnce below(1);
        BufferedSink sink(below, 32);
        size_t failed = 0;
        for (const Bytes* bytes : c.writes) failed += sink.write(bytes->data(), bytes->size()) ? 0 : 1;
        EXPECT_EQ(failed, c.failed_writes);
        EXPECT_FALSE(sink.flush());
        EXPECT_FALSE(sink.write(small.data(), small.size()));
        EXPECT_FALSE(sink.flush());
        EXPECT_TRUE(below.bytes_.empty());
    }
}

}  // namespace
