#include "format/container.hpp"

#include "format/armor.hpp"
#include "format/keybox.hpp"
#include "format/keyboxd.hpp"

#include <optional>

namespace {

// Packets as they are: the stream is the file, and the copy is written
// straight out.
class BinarySink final : public ContainerSink {
public:
    explicit BinarySink(ByteSink& out) : out_(out) {}
    bool write(const uint8_t* data, size_t n) override { return out_.write(data, n); }
    bool flush() override { return out_.flush(); }
    using ByteSink::write;
    bool packet_at(uint64_t) override { return true; }
    bool finish() override { return true; }

private:
    ByteSink& out_;
};

class BinaryContainer final : public Container {
public:
    BinaryContainer(ByteSource& raw, ByteSink* out) : raw_(raw) {
        if (out != nullptr) sink_.emplace(*out);
    }
    ByteSource& source() override { return raw_; }
    ContainerSink* sink() override { return sink_ ? &*sink_ : nullptr; }

private:
    ByteSource& raw_;
    std::optional<BinarySink> sink_;
};

// A container of blocks: its source decodes them into one stream and, for
// a repair, keeps what the sink needs to write them again.
template <typename Source, typename Sink>
class BlockContainer : public Container {
public:
    BlockContainer(ByteSource& raw, ByteSink* out) : source_(raw, out != nullptr) {
        if (out != nullptr) sink_.emplace(*out, source_);
    }
    ByteSource& source() override { return source_; }
    ContainerSink* sink() override { return sink_ ? &*sink_ : nullptr; }

protected:
    Source source_;
    std::optional<Sink> sink_;
};

class ArmorContainer final : public BlockContainer<ArmorSource, ArmorSink> {
public:
    using BlockContainer::BlockContainer;
    std::vector<std::string> notes(const std::string& file) const override {
        std::vector<std::string> notes;
        for (const size_t block : source_.bad_checksums()) {
            notes.push_back("Note: the armor checksum of block " + std::to_string(block) + " in " + file +
                            " does not match; the block was checked all the same");
        }
        return notes;
    }
};

class KeyboxContainer final : public BlockContainer<KeyboxSource, KeyboxSink> {
public:
    using BlockContainer::BlockContainer;
    const OffsetMap* offsets() const override { return &source_; }
};

class KeyboxdContainer final : public Container {
public:
    KeyboxdContainer(const char* path, ByteSink* out) : source_(path, out != nullptr) {
        if (out != nullptr) sink_.emplace(*out, source_);
    }
    ByteSource& source() override { return source_; }
    ContainerSink* sink() override { return sink_ ? &*sink_ : nullptr; }
    const OffsetMap* offsets() const override { return &source_; }
    std::vector<std::string> notes(const std::string& file) const override {
        if (source_.why().empty()) return {};
        return {"Note: " + file + " " + source_.why()};
    }

private:
    KeyboxdSource source_;
    std::optional<KeyboxdSink> sink_;
};

}  // namespace

std::unique_ptr<Container> open_container(Format format, ByteSource& raw, ByteSink* out, const char* path) {
    switch (format) {
        case Format::KEYBOXD:
            return std::make_unique<KeyboxdContainer>(path, out);
        case Format::ARMOR:
            return std::make_unique<ArmorContainer>(raw, out);
        case Format::KEYBOX:
            return std::make_unique<KeyboxContainer>(raw, out);
        case Format::BINARY:
            break;
    }
    return std::make_unique<BinaryContainer>(raw, out);
}
