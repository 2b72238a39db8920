#include "cli/scan_job.hpp"

#include <memory>
#include <optional>

#include "io/armor.hpp"
#include "io/keybox.hpp"
#include "repair/drop_repair.hpp"
#include "repair/framing.hpp"
#include "repair/strip_repair.hpp"

namespace {

std::unique_ptr<Repair> make_repair(RepairKind kind, ByteSink& out, Policy policy) {
    if (kind == RepairKind::STRIP) return std::make_unique<StripRepair>(out, policy);
    return std::make_unique<DropRepair>(out);
}

}  // namespace

ScanJobResult scan_job(ByteSource& raw, Report& report, ByteSink* out, RepairKind repair_kind, Policy policy,
                       size_t window_size, std::optional<Format> format) {
    SniffedSource sniffed(raw);
    ScanJobResult job{ScanResult::END, {}, format.value_or(sniffed.format()), {}};
    report.format_found(format_name(job.format));

    // A source under the reader for the format, and a writer of the same
    // format under the repair, which a framing consumer keeps in step.
    std::optional<ArmorSource> armor;
    std::optional<ArmorSink> armor_out;
    std::optional<Framing<ArmorSink>> armor_framing;
    std::optional<KeyboxSource> keybox;
    std::optional<KeyboxSink> keybox_out;
    std::optional<Framing<KeyboxSink>> keybox_framing;
    ScanEvents* framing = nullptr;
    ByteSource* source = &sniffed;
    ByteSink* repaired = repair_kind != RepairKind::NONE ? out : nullptr;
    if (job.format == Format::ARMOR) {
        armor.emplace(sniffed, repaired != nullptr);
        source = &*armor;
        if (repaired != nullptr) {
            armor_out.emplace(*repaired, *armor);
            framing = &armor_framing.emplace(*armor_out);
            repaired = &*armor_out;
        }
    } else if (job.format == Format::KEYBOX) {
        keybox.emplace(sniffed, repaired != nullptr);
        source = &*keybox;
        report.offsets_in_file(&*keybox);
        if (repaired != nullptr) {
            keybox_out.emplace(*repaired, *keybox);
            framing = &keybox_framing.emplace(*keybox_out);
            repaired = &*keybox_out;
        }
    }
    const std::unique_ptr<Repair> repair =
        repaired != nullptr ? make_repair(repair_kind, *repaired, policy) : nullptr;
    report.repair_is(repair.get());

    // The framing and the repair act on each packet before the report hears
    // it is done.
    ScanEvents* consumers[3] = {};
    size_t count = 0;
    if (framing != nullptr) consumers[count++] = framing;
    if (repair) consumers[count++] = repair.get();
    consumers[count++] = &report;
    PacketReader reader(*source, window_size);
    job.result = scan_keyring(reader, {consumers, count}, &job.totals, policy);

    if (armor) job.bad_checksums = armor->bad_checksums();
    if (job.result == ScanResult::END && ((armor_out && !armor_out->finish()) ||
                                          (keybox_out && !keybox_out->finish()))) {
        job.result = ScanResult::STOPPED;
    }
    return job;
}
