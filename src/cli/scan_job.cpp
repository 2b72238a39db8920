#include "cli/scan_job.hpp"

#include <memory>

#include "format/container.hpp"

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

ScanJobResult scan_job(ByteSource& raw, Report& report, const RepairPlan* repair, Policy policy,
                       const std::string& file, size_t window_size, std::optional<Format> format,
                       const char* path, Fingerprint* first_key) {
    SniffedSource sniffed(raw);
    ScanJobResult job{ScanResult::END, {}, format.value_or(sniffed.format()), {}};
    const std::unique_ptr<Container> container =
        open_container(job.format, sniffed, repair != nullptr ? &repair->sink : nullptr, path);
    report.input_opened(format_name(job.format), container->offsets());

    std::optional<BlockBoundaries> boundaries;
    std::unique_ptr<ScanEvents> repairing;
    std::optional<FirstKey> first;
    ScanEvents* consumers[4] = {};
    size_t count = 0;
    if (first_key != nullptr) consumers[count++] = &first.emplace(first_key);
    if (repair != nullptr) {
        consumers[count++] = &boundaries.emplace(*container->sink());
        repairing = make_repair(repair->kind, *container->sink(), policy);
        consumers[count++] = repairing.get();
    }
    consumers[count++] = &report;
    PacketReader reader(container->source(), window_size);
    job.result = scan_keyring(reader, {consumers, count}, &job.totals, policy);

    job.notes = container->notes(file);
    if (job.result == ScanResult::END && repair != nullptr && !container->sink()->finish()) {
        job.result = ScanResult::STOPPED;
    }
    return job;
}
