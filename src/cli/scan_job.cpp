#include "cli/scan_job.hpp"

#include <memory>
#include <set>

#include "format/container.hpp"
#include "io/read_ahead.hpp"

namespace {

// Tells the container's sink where each packet of the repaired copy falls
// among the input's blocks, before the repair writes it.
class BlockBoundaries final : public ScanEvents {
public:
    explicit BlockBoundaries(ContainerSink& sink) : sink_(sink) {}

    bool packet_done(const Packet& packet, PacketOutcome& outcome) override {
        if (!sink_.packet_at(packet.offset)) return false;
        // The keys the copy keeps: a block left with version-6 keys alone
        // goes without its checksum, as a second repair would write it.
        if (is_key_tag(packet.header.tag) && packet.body.size != 0 && !outcome.left_out) {
            sink_.key_version(packet.body.data[0]);
        }
        return true;
    }

private:
    ContainerSink& sink_;
};

// Keeps the fingerprint of the first key packet.
class FirstKey final : public ScanEvents {
public:
    explicit FirstKey(Fingerprint* fingerprint) : fingerprint_(fingerprint) {}
    void key(const Packet& packet) override {
        // The flag is not reset between items, so the key kept is the first of the whole input,
        // even if its fingerprint comes out empty.
        if (seen_) return;
        seen_ = true;
        *fingerprint_ = key_fingerprint(packet.body, packet.header.tag == TAG_SECRET_KEY);
    }

private:
    // Not owned, and left untouched when the input holds no key.
    Fingerprint* fingerprint_;
    bool seen_ = false;
};


// The consumers of one scan, in their order: the keeper of the first key,
// the container's block boundaries and the repair of the plan, if any, then
// the report.
class Consumers {
public:
    Consumers(Report& report, const RepairPlan* repair, ContainerSink* sink, Policy policy, Fingerprint* first_key) {
        if (first_key != nullptr) consumers_[count_++] = &first_.emplace(first_key);
        if (repair != nullptr) {
            consumers_[count_++] = &boundaries_.emplace(*sink);
            repairing_ = make_repair(repair->kind, *sink, policy);
            consumers_[count_++] = repairing_.get();
        }
        consumers_[count_++] = &report;
    }
    Consumers(const Consumers&) = delete;
    Consumers& operator=(const Consumers&) = delete;

    std::span<ScanEvents* const> wired() const { return {consumers_, count_}; }

private:
    std::optional<FirstKey> first_;
    std::optional<BlockBoundaries> boundaries_;
    std::unique_ptr<ScanEvents> repairing_;
    ScanEvents* consumers_[4] = {};
    size_t count_ = 0;
};

// Where a scan's notes go: told the moment they are made, or kept.
struct NoteTeller {
    const std::function<void(const std::string&)>& tell;
    std::vector<std::string>& kept;

    void operator()(std::string note) const {
        if (tell) {
            tell(note);
        } else {
            kept.push_back(std::move(note));
        }
    }
};

// What the verification says of a key beside its findings, as a note on
// the file: each told once (two certifications alike give one note); only
// the key in hand's are kept.
VerifiedScan::KeyNote key_notes(const std::string& file, const NoteTeller& tell_note) {
    return [&file, tell_note, noted_key = std::string(), noted = std::set<std::string>()](
               const Packet& primary, const std::string& what) mutable {
        const Fingerprint fingerprint = key_fingerprint(primary.body, primary.header.tag == TAG_SECRET_KEY);
        const std::string key = fingerprint.size != 0 ? to_hex(fingerprint.octets, fingerprint.size) : "?";
        if (key != noted_key) {
            noted_key = key;
            noted.clear();
        }
        if (!noted.insert(what).second) return;
        tell_note("Note: key " + key + " in " + file + " " + what);
    };
}

// Whether the repair leaves a signature out for its unhashed area, as the
// verification asks it; none in check mode.
std::function<bool(const Packet&)> repair_drops_of(const RepairPlan* repair, Policy policy) {
    if (repair == nullptr) return nullptr;
    return [kind = repair->kind, policy](const Packet& signature) {
        return repair_leaves_out(signature, kind, policy, Malformed::TRIMMED);
    };
}

// One scan over a container's items, each a keyring of its own, read by a
// reader started anew. An item of a store that does not read to its end is
// told in a note and copied as it was; the others are checked and repaired
// all the same.
class ItemScan {
public:
    ItemScan(Container& container, std::span<ScanEvents* const> wired, VerifiedScan* verifying, Policy policy,
             size_t window_size, const NoteTeller& tell_note, const std::string& file, bool repairs, ScanJobResult* job)
        : container_(container),
          sink_(container.sink()),
          wired_(wired),
          verifying_(verifying),
          policy_(policy),
          reader_(container.source(), window_size),
          tell_note_(tell_note),
          file_(file),
          repairs_(repairs),
          job_(*job) {}

    // Scans every item; the reader then tells where the input was cut.
    const PacketReader& run() {
        while (job_.result == ScanResult::END && container_.next_item()) {
            if (sink_ != nullptr && !sink_->item_begin()) {
                job_.result = ScanResult::STOPPED;
                break;
            }
            // An empty item holds nothing to scan, and leaves nothing behind.
            const char* refused = container_.item_refused();
            if (refused == nullptr && container_.item_empty()) {
                if (sink_ != nullptr && !sink_->item_end(false)) job_.result = ScanResult::STOPPED;
                continue;
            }
            const std::optional<bool> failed = scan_item(refused);
            if (!failed) break;
            if (sink_ != nullptr && !sink_->item_end(*failed)) job_.result = ScanResult::STOPPED;
        }
        return reader_;
    }

    bool reader_used() const { return reader_used_; }

private:
    // Scans the item in hand: whether it failed as a store's item does
    // (told in a note), or none where the run ends with it.
    std::optional<bool> scan_item(const char* refused) {
        if (reader_used_) {
            reader_.restart();
            for (ScanEvents* consumer : wired_) consumer->item_begin();
        }
        reader_used_ = true;
        const int32_t flagged_before = job_.totals.flagged;
        const int32_t unjudged_before = job_.totals.unjudged;
        const ScanResult scanned = refused != nullptr ? ScanResult::BAD_HEADER
                                   : verifying_       ? verifying_->scan(reader_, wired_, &job_.totals, policy_)
                                                      : scan_keyring(reader_, wired_, &job_.totals, policy_);
        // A failed write or read ends the run; anything else a store's item
        // does not read to its end is that item's.
        const bool failed = scanned != ScanResult::STOPPED && scanned != ScanResult::READ_FAILED &&
                            container_.item_name_given() && (scanned != ScanResult::END || reader_.cut());
        if (failed) {
            ++job_.failed_items;
            job_.flagged_in_failed_items += job_.totals.flagged - flagged_before;
            job_.unjudged_in_failed_items += job_.totals.unjudged - unjudged_before;
            tell_note_("Note: " + container_.item_name() + " in " + file_ +
                       (refused == nullptr ? std::string(" does not read as a keyring of its own: ") +
                                                 why_item_failed(reader_.cut() ? ScanResult::END : scanned)
                                           : std::string(" is not read: ") + refused) +
                       (repairs_ ? "; it is copied as it is" : ""));
        } else if (scanned != ScanResult::END) {
            job_.result = scanned;
            return std::nullopt;
        }
        return failed;
    }

    Container& container_;
    ContainerSink* sink_;
    std::span<ScanEvents* const> wired_;
    VerifiedScan* verifying_;
    Policy policy_;
    PacketReader reader_;
    const NoteTeller& tell_note_;
    const std::string& file_;
    bool repairs_;
    ScanJobResult& job_;
    bool reader_used_ = false;
};

// What the container has to say once its items are scanned: where a single
// keyring was cut, its notes, its tampering and failure; and the end of the
// copy.
void finish_job(Container& container, const ItemScan& items, const PacketReader& reader, Report& report,
                const std::string& file, ScanJobResult* job) {
    if (job->result == ScanResult::END && container.source().failed()) job->result = ScanResult::READ_FAILED;
    if (job->result == ScanResult::END && items.reader_used() && !container.item_name_given() && reader.cut()) {
        job->cut = true;
        const OffsetMap* offsets = container.offsets();
        job->cut_offset = offsets != nullptr ? offsets->file_offset(reader.cut_offset()) : reader.cut_offset();
        report.input_cut(job->cut_offset);
    }
    std::vector<std::string> notes = container.notes(file);
    job->notes.insert(job->notes.end(), notes.begin(), notes.end());
    job->tampered = container.tampered();
    if (job->result == ScanResult::READ_FAILED) job->failure = container.failure();
    if (job->result == ScanResult::END && container.sink() != nullptr && !container.sink()->finish()) {
        job->result = ScanResult::STOPPED;
    }
}

}  // namespace

// Why an item's keyring did not read to its end, as its note says; END
// stands for a packet cut by the item's end.
const char* why_item_failed(ScanResult result) {
    switch (result) {
        case ScanResult::BAD_HEADER:
            return "a packet header is malformed";
        case ScanResult::TOO_LARGE:
            return "a packet is longer than any the tool reads";
        case ScanResult::NO_MEMORY:
            return "a packet does not fit in memory";
        case ScanResult::BAD_COMPRESSED:
            return "a compressed packet cannot be expanded";
        case ScanResult::BAD_SIGNATURE:
            return "a signature's subpackets do not fit it";
        case ScanResult::NO_ROOM:
            return "a keyblock fits neither in memory nor in a temporary file";
        case ScanResult::END:
        case ScanResult::READ_FAILED:
        case ScanResult::STOPPED:
            break;
    }
    return "a packet runs past its end";
}

std::string scan_failure_reason(ScanResult result, const Totals& totals) {
    // Comes first, so that input without a single key is told as such, whatever error the reader
    // met in it.
    if (totals.keys == 0) return "no OpenPGP data found";
    if (result == ScanResult::READ_FAILED) return "it could not be read to its end";
    return why_item_failed(result);
}

ScanJobResult scan_job(ByteSource& raw, Report& report, const RepairPlan* repair, Policy policy,
                       const std::string& file, size_t window_size, std::optional<Format> format,
                       const char* path, Fingerprint* first_key,
                       const std::function<void(const std::string&)>& tell, const Verification* verification,
                       const ReadAhead& ahead) {
    ReadAheadSource read_ahead(raw, ahead.threshold, ahead.buffer_size, ahead.may_start, ahead.trial);
    SniffedSource sniffed(read_ahead);
    ScanJobResult job;
    job.format = format.value_or(sniffed.format());
    if (!read_ahead_pays(job.format)) read_ahead.stay_in_line();
    const std::unique_ptr<Container> container =
        open_container(job.format, sniffed, repair != nullptr ? &repair->sink : nullptr, path);
    report.input_opened(format_name(job.format), container->offsets());
    const Consumers consumers(report, repair, container->sink(), policy, first_key);
    const NoteTeller tell_note{.tell = tell, .kept = job.notes};
    std::optional<VerifiedScan> verifying;
    if (verification != nullptr) verifying.emplace(*verification, repair_drops_of(repair, policy), key_notes(file, tell_note));
    ItemScan items(*container, consumers.wired(), verifying ? &*verifying : nullptr, policy, window_size, tell_note,
                   file, repair != nullptr, &job);
    const PacketReader& reader = items.run();
    finish_job(*container, items, reader, report, file, &job);
    return job;
}

ScanResult index_keys(ByteSource& raw, KeyIndex* index, std::optional<Format> format, const char* path,
                      TrustedKeys* trusted) {
    SniffedSource sniffed(raw);
    const std::unique_ptr<Container> container = open_container(format.value_or(sniffed.format()), sniffed, nullptr, path);
    PacketReader reader(container->source());
    ScanResult result = ScanResult::END;
    bool reader_used = false;
    while (container->next_item()) {
        if (container->item_refused() != nullptr || container->item_empty()) continue;
        if (reader_used) reader.restart();
        reader_used = true;
        Packet packet{};
        ReadResult read = ReadResult::PACKET;
        while ((read = reader.next(&packet)) == ReadResult::PACKET) {
            const uint8_t tag = packet.header.tag;
            if (tag != TAG_PUBLIC_KEY && tag != TAG_SECRET_KEY) continue;
            index->add(packet.body, tag == TAG_SECRET_KEY);
            if (trusted != nullptr) trusted->add(key_fingerprint(packet.body, tag == TAG_SECRET_KEY));
        }
        const ScanResult scanned = scan_result_of(read, reader);
        if (scanned == ScanResult::READ_FAILED || (scanned != ScanResult::END && !container->item_name_given())) {
            result = scanned;
            break;
        }
    }
    if (result == ScanResult::END && container->source().failed()) result = ScanResult::READ_FAILED;
    return result;
}
