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
    bool next_item() override { return source_.next_item(); }
    bool item_name_given() const override { return true; }
    std::string item_name() const override {
        return "blob " + std::to_string(source_.blob_number()) + " (offset " + std::to_string(source_.blob_offset()) +
               ")";
    }
    const char* item_refused() const override { return source_.blob_fits() ? nullptr : "its tables do not fit it"; }
    bool item_empty() const override { return source_.keyblock_empty(); }
    const OffsetMap* offsets() const override { return &source_; }
};

class KeyboxdContainer final : public Container {
public:
    KeyboxdContainer(const char* path, ByteSink* out) : source_(path, out != nullptr) {
        if (out != nullptr) sink_.emplace(*out, source_);
    }
    bool next_item() override { return source_.next_item(); }
    bool item_name_given() const override { return true; }
    std::string item_name() const override { return "the row of ubid " + source_.ubid(); }
    const char* item_refused() const override {
        return source_.oversized() ? "its keyblock is over 5 MiB, more than gpg writes" : nullptr;
    }
    bool item_empty() const override { return source_.keyblock().size == 0; }
    ByteSource& source() override { return source_; }
    ContainerSink* sink() override { return sink_ ? &*sink_ : nullptr; }
    const OffsetMap* offsets() const override { return &source_; }
    std::vector<std::string> notes(const std::string& file) const override {
        std::vector<std::string> notes;
        for (const std::string& object : source_.foreign_objects()) {
            notes.push_back("Note: " + file + " holds the " + object +
                            ", which keyboxd does not make: the database was tampered with, and nothing it holds "
                            "is run");
        }
        if (!source_.why().empty()) notes.push_back("Note: " + file + " " + source_.why());
        return notes;
    }
    bool tampered() const override { return !source_.foreign_objects().empty(); }
    std::string failure() const override { return source_.why(); }

private:
    KeyboxdSource source_;
    std::optional<KeyboxdSink> sink_;
};

}  // namespace

bool read_ahead_pays(Format format) { return format == Format::BINARY; }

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
