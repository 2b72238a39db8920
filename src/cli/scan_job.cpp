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

    bool packet_done(const Packet& packet, PacketOutcome&) override {
        if (!sink_.packet_at(packet.offset)) return false;
        if (is_key_tag(packet.header.tag) && packet.body.size != 0) sink_.key_version(packet.body.data[0]);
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
        if (seen_) return;
        seen_ = true;
        *fingerprint_ = key_fingerprint(packet.body, packet.header.tag == TAG_SECRET_KEY);
    }

private:
    Fingerprint* fingerprint_;
    bool seen_ = false;
};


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

    std::optional<BlockBoundaries> boundaries;
    std::unique_ptr<ScanEvents> repairing;
    std::optional<FirstKey> first;
    ScanEvents* consumers[4] = {};
    size_t count = 0;
    ContainerSink* sink = container->sink();
    if (first_key != nullptr) consumers[count++] = &first.emplace(first_key);
    if (repair != nullptr) {
        consumers[count++] = &boundaries.emplace(*sink);
        repairing = make_repair(repair->kind, *sink, policy);
        consumers[count++] = repairing.get();
    }
    consumers[count++] = &report;
    const std::span<ScanEvents* const> wired{consumers, count};

    const auto tell_note = [&](std::string note) {
        if (tell) {
            tell(note);
        } else {
            job.notes.push_back(std::move(note));
        }
    };
    std::optional<VerifiedScan> verifying;
    if (verification != nullptr) {
        std::function<bool(const Packet&)> repair_drops;
        if (repair != nullptr) {
            repair_drops = [kind = repair->kind, policy](const Packet& signature) {
                return repair_leaves_out(signature, kind, policy, Malformed::TRIMMED);
            };
        }
        // A key's notes, each told once (two certifications alike give one
        // note); only the key in hand's are kept.
        const auto note = [&, noted_key = std::string(), noted = std::set<std::string>()](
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
        verifying.emplace(*verification, std::move(repair_drops), note);
    }

    // Each item is a keyring of its own, read by a reader started anew. An
    // item of a store that does not read to its end is told in a note and
    // copied as it was; the others are checked and repaired all the same.
    PacketReader reader(container->source(), window_size);
    bool reader_used = false;
    while (job.result == ScanResult::END && container->next_item()) {
        if (sink != nullptr && !sink->item_begin()) {
            job.result = ScanResult::STOPPED;
            break;
        }
        // An empty item holds nothing to scan, and leaves nothing behind.
        const char* refused = container->item_refused();
        if (refused == nullptr && container->item_empty()) {
            if (sink != nullptr && !sink->item_end(false)) job.result = ScanResult::STOPPED;
            continue;
        }
        if (reader_used) {
            reader.restart();
            for (ScanEvents* consumer : wired) consumer->item_begin();
        }
        reader_used = true;
        const int32_t flagged_before = job.totals.flagged;
        const int32_t unjudged_before = job.totals.unjudged;
        const ScanResult scanned = refused != nullptr ? ScanResult::BAD_HEADER
                                   : verifying        ? verifying->scan(reader, wired, &job.totals, policy)
                                                      : scan_keyring(reader, wired, &job.totals, policy);
        // A failed write or read ends the run; anything else a store's item
        // does not read to its end is that item's.
        const bool failed = scanned != ScanResult::STOPPED && scanned != ScanResult::READ_FAILED &&
                            container->item_name_given() && (scanned != ScanResult::END || reader.cut());
        if (failed) {
            ++job.failed_items;
            job.flagged_in_failed_items += job.totals.flagged - flagged_before;
            job.unjudged_in_failed_items += job.totals.unjudged - unjudged_before;
            std::string note = "Note: " + container->item_name() + " in " + file +
                                (refused == nullptr ? std::string(" does not read as a keyring of its own: ") +
                                                          why_item_failed(reader.cut() ? ScanResult::END : scanned)
                                                    : std::string(" is not read: ") + refused) +
                               (repair != nullptr ? "; it is copied as it is" : "");
            tell_note(std::move(note));
        } else if (scanned != ScanResult::END) {
            job.result = scanned;
            break;
        }
        if (sink != nullptr && !sink->item_end(failed)) job.result = ScanResult::STOPPED;
    }
    if (job.result == ScanResult::END && container->source().failed()) job.result = ScanResult::READ_FAILED;
    if (job.result == ScanResult::END && reader_used && !container->item_name_given() && reader.cut()) {
        job.cut = true;
        const OffsetMap* offsets = container->offsets();
        job.cut_offset = offsets != nullptr ? offsets->file_offset(reader.cut_offset()) : reader.cut_offset();
        report.input_cut(job.cut_offset);
    }

    std::vector<std::string> notes = container->notes(file);
    job.notes.insert(job.notes.end(), notes.begin(), notes.end());
    job.tampered = container->tampered();
    if (job.result == ScanResult::READ_FAILED) job.failure = container->failure();
    if (job.result == ScanResult::END && sink != nullptr && !sink->finish()) {
        job.result = ScanResult::STOPPED;
    }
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
