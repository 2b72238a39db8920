// The properties every input must keep, whatever reader it goes through.
#include "properties.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "check/issuer.hpp"
#include "check/scanner.hpp"
#include "format/keyboxd.hpp"
#include "repair/repair.hpp"
#include "report/report.hpp"
#include "report/brief_report.hpp"
#include "report/json_report.hpp"
#include "report/text_report.hpp"
#include "choices.hpp"
#include "owned_packets.hpp"
#include "scan_run.hpp"
#include "test_files.hpp"

void require(bool property, const char* what) {
    if (property) return;
    fprintf(stderr, "property broken: %s\n", what);
    abort();
}

namespace {

Packet as_signature(const OwnedPacket& packet) {
    return {{0x88, TAG_SIGNATURE, static_cast<uint32_t>(packet.body.size())}, {packet.body.data(), packet.body.size()}};
}

bool is_flagged_signature(const OwnedPacket& packet, Policy policy) {
    if (packet.tag != TAG_SIGNATURE) return false;
    Totals scratch;
    bool flagged = false;
    return check_signature(as_signature(packet), {}, &scratch, policy, &flagged) && flagged;
}

// The output holds the input's packets in order, each with the same tag and
// body, less exactly the flagged signatures and a trust packet right after one.
void require_only_flagged_left_out(const Bytes& input, const Bytes& output, Policy policy) {
    const std::vector<OwnedPacket> in = packets_of(input);
    const std::vector<OwnedPacket> out = packets_of(output);
    size_t next = 0;
    bool after_flagged = false;
    for (const OwnedPacket& packet : in) {
        const bool flagged = is_flagged_signature(packet, policy);
        const bool left_out = flagged || (after_flagged && packet.tag == TAG_TRUST);
        after_flagged = flagged;
        if (left_out) continue;
        require(next < out.size(), "a kept packet is in the output");
        require(out[next].tag == packet.tag && out[next].body == packet.body,
                "a kept packet is copied unchanged");
        ++next;
    }
    require(next == out.size(), "the output holds nothing else");
}

// Tells two reports of the same scan all it is told.
class BothReports final : public Report {
public:
    BothReports(Report& first, Report& second) : first_(first), second_(second) {}
    void item_begin() override { first_.item_begin(), second_.item_begin(); }
    void key(const Packet& packet) override { first_.key(packet), second_.key(packet); }
    void user_id(const Packet& packet) override { first_.user_id(packet), second_.user_id(packet); }
    void flagged(const Packet& signature, const Subpacket* subpacket, Verdict verdict,
                 const ReportedSignature& about) override {
        first_.flagged(signature, subpacket, verdict, about);
        second_.flagged(signature, subpacket, verdict, about);
    }
    void verify_finding(const Packet& packet, const VerifyFinding& finding, const ReportedSignature& about) override {
        first_.verify_finding(packet, finding, about);
        second_.verify_finding(packet, finding, about);
    }
    bool packet_done(const Packet& packet, PacketOutcome& outcome) override {
        return first_.packet_done(packet, outcome) && second_.packet_done(packet, outcome);
    }
    void begin() override { first_.begin(), second_.begin(); }
    void input_opened(const char* format, const OffsetMap* offsets) override {
        first_.input_opened(format, offsets);
        second_.input_opened(format, offsets);
    }
    void input_cut(uint64_t offset) override { first_.input_cut(offset), second_.input_cut(offset); }
    void in_place_done(bool written, const std::string& backup) override {
        first_.in_place_done(written, backup);
        second_.in_place_done(written, backup);
    }
    void summary(const Totals& totals) override { first_.summary(totals), second_.summary(totals); }
    void failed(const Totals& totals, const std::string& message) override {
        first_.failed(totals, message);
        second_.failed(totals, message);
    }
    void note(const std::string& message) override { first_.note(message), second_.note(message); }

private:
    Report& first_;
    Report& second_;
};

}  // namespace

ScanRun check_with_reports(const Bytes& input, std::optional<Format> format, const char* path, Policy policy) {
    MemorySink text_sink;
    TextReport text(text_sink, ReportStyle::CHECK);
    MemorySink json_sink;
    JsonReport json(json_sink, "fuzz", nullptr);
    MemorySink brief_sink;
    BriefReport brief(brief_sink, "fuzz", BriefClosing{"fuzz"}, false);
    BothReports reports(json, brief);
    BothReports all(text, reports);
    MemorySource source(input.data(), input.size());
    ReadAhead in_line;
    in_line.buffer_size = TEST_WINDOW_SIZE;
    const ScanJobResult job =
        scan_job(source, all, nullptr, policy, "file", TEST_WINDOW_SIZE, format, path, nullptr, nullptr, nullptr, in_line);
    if (job.result == ScanResult::END) {
        reports.summary(job.totals);
    } else {
        reports.failed(job.totals, "failed");
    }
    const int64_t brief_lines = std::count(brief_sink.bytes().begin(), brief_sink.bytes().end(), '\n');
    require(brief_lines == job.totals.flagged + job.totals.expired + job.totals.revoked +
                               (job.result == ScanResult::END ? 1 : 0),
            "the brief report names each finding on a line of its own");
    // Every line parsed on one input in four (parsing costs more than the
    // scan); on every input, the lines counted by the type each opens
    // with, which no string inside a line can hold unescaped.
    const std::string json_text(json_sink.bytes().begin(), json_sink.bytes().end());
    const bool parse = sampled(input, 4);
    std::istringstream lines(json_text);
    int32_t findings = 0;
    std::string last_line;
    for (std::string line; std::getline(lines, line);) {
        if (parse) require(nlohmann::json::parse(line, nullptr, false).is_object(), "every JSON line parses");
        if (line.rfind("{\"type\":\"finding\",", 0) == 0) ++findings;
        last_line = std::move(line);
    }
    require(findings == job.totals.flagged, "one finding per flagged subpacket");
    const nlohmann::json last = nlohmann::json::parse(last_line, nullptr, false);
    require(last.is_object() && last["type"] == "summary" && last["findings"] == findings, "the summary counts them");
    const Bytes& report = text_sink.bytes();
    return {job.result, job.totals, std::string(report.begin(), report.end()), {}, job.failed_items,
            job.flagged_in_failed_items, job.unjudged_in_failed_items};
}

namespace {

// A stripped signature is its input but for its unhashed area, which keeps
// the input's subpackets byte for byte and in order, less some that were
// flagged, of length 0, or issuer key IDs naming another key.
bool is_stripped_from(const OwnedPacket& stripped, const OwnedPacket& input, Policy policy) {
    SignatureAreas in{};
    SignatureAreas out{};
    const ByteView in_body{input.body.data(), input.body.size()};
    if (find_signature_areas(in_body, &in) != AreaResult::FOUND ||
        find_signature_areas({stripped.body.data(), stripped.body.size()}, &out) != AreaResult::FOUND) {
        return false;
    }
    const size_t prefix = static_cast<size_t>(in.unhashed.data - in_body.data) - in.area_length_octets;
    if (stripped.body.size() < prefix ||
        !std::equal(input.body.begin(), input.body.begin() + static_cast<long>(prefix), stripped.body.begin()) ||
        Bytes(in.after.data, in.after.data + in.after.size) != Bytes(out.after.data, out.after.data + out.after.size)) {
        return false;
    }
    SubpacketWalk kept{out.unhashed, out.after};
    SubpacketWalk walk{in.unhashed, in.after};
    Subpacket next_kept{};
    bool have_kept = next_subpacket(&kept, &next_kept) == WalkStep::SUBPACKET;
    Subpacket subpacket{};
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        const ByteView& a = subpacket.whole;
        if (have_kept && next_kept.whole.size == a.size && std::equal(a.data, a.data + a.size, next_kept.whole.data) &&
            !subpacket.zero_length) {
            have_kept = next_subpacket(&kept, &next_kept) == WalkStep::SUBPACKET;
            continue;
        }
        const bool issuer = is_issuer_key_id(subpacket) && policy == Policy::STRICT &&
                            HashedIssuers(in).names_another_key(subpacket);
        if (unhashed_verdict(subpacket.type_octet, subpacket.data, policy) == Verdict::ALLOWED && !subpacket.zero_length &&
            !issuer) {
            return false;  // left out, yet nothing was wrong with it
        }
    }
    return !have_kept;
}

// The stripped copy holds the input's packets in order: every one but the
// flagged signatures and a trust packet right after one as it was, each
// flagged signature stripped, or, under the strict policy, left out when its
// area stays too large or does not walk.
void require_only_flagged_stripped(const Bytes& input, const Bytes& output, Policy policy) {
    const std::vector<OwnedPacket> in = packets_of(input);
    const std::vector<OwnedPacket> out = packets_of(output);
    size_t next = 0;
    bool after_flagged = false;
    for (const OwnedPacket& packet : in) {
        const bool flagged = is_flagged_signature(packet, policy);
        const bool trust_left_out = after_flagged && packet.tag == TAG_TRUST && !flagged;
        after_flagged = flagged;
        if (trust_left_out) continue;
        if (flagged && repair_leaves_out(as_signature(packet), RepairKind::STRIP, policy)) {
            require(policy == Policy::STRICT, "only an oversized or malformed signature is left out");
            continue;
        }
        require(next < out.size() && out[next].tag == packet.tag &&
                    (flagged ? is_stripped_from(out[next], packet, policy) : out[next].body == packet.body),
                "every other packet is kept, and a flagged signature stripped");
        ++next;
    }
    require(next == out.size(), "the stripped copy holds nothing else");
}

void require_strip_properties(const Bytes& input, const ScanRun& checked, Policy policy) {
    const ScanRun stripped = run_scan(input, Mode::STRIP, policy);
    require(stripped.result == checked.result, "check and strip end alike");
    require(stripped.totals.flagged == checked.totals.flagged, "check and strip count alike");
    if (checked.result != ScanResult::END) return;
    const ScanRun rechecked = run_scan(stripped.output, Mode::CHECK, policy);
    require(rechecked.result == ScanResult::END, "the stripped copy reads to its end");
    require(rechecked.totals.flagged == 0, "a check of the stripped copy finds nothing");
    require(rechecked.totals.keys == checked.totals.keys, "the stripped copy has every key");
    require(run_scan(stripped.output, Mode::STRIP, policy).output == stripped.output,
            "stripping the stripped copy changes nothing");
    require_only_flagged_stripped(input, stripped.output, policy);
}

}  // namespace

// A check and a repair of a file or store end alike, count alike, and find
// the same items that do not read as keyrings.
void require_items_agree(const ScanRun& checked, const ScanRun& repaired) {
    require(repaired.result == checked.result, "a file's check and repair end alike");
    require(repaired.totals.flagged == checked.totals.flagged, "a file's check and repair count alike");
    require(repaired.failed_items == checked.failed_items, "a file's check and repair fail the same items");
}

// A repaired copy reads to its end, holds every key, and has nothing
// flagged but in the items that did not read, which it holds as they were,
// and the parts bound only by what the tool cannot verify, which it keeps
// (never more of them than the input had).
void require_copy_reads(const ScanRun& checked, const ScanRun& rechecked) {
    require(rechecked.result == ScanResult::END, "the copy reads to its end");
    require(rechecked.failed_items == checked.failed_items, "the copy holds each item that did not read as it was");
    require(rechecked.totals.keys == checked.totals.keys, "the copy has every key");
}

void require_copy_clean(const ScanRun& checked, const ScanRun& rechecked) {
    require_copy_reads(checked, rechecked);
    require(rechecked.totals.unjudged <= checked.totals.unjudged, "a repair makes no part unjudged");
    require(rechecked.totals.flagged - rechecked.totals.unjudged ==
                checked.flagged_in_failed_items - checked.unjudged_in_failed_items,
            "the copy has nothing flagged outside the items that did not read");
}

std::vector<Bytes> keyblocks(const std::string& path) {
    KeyboxdSource source(path.c_str(), false);
    std::vector<Bytes> keyblocks;
    uint8_t chunk[4096];
    while (source.next_item()) {
        Bytes& keyblock = keyblocks.emplace_back();
        for (size_t n = 0; (n = source.read(chunk, sizeof chunk)) != 0;) keyblock.insert(keyblock.end(), chunk, chunk + n);
    }
    if (source.failed()) fprintf(stderr, "%s %s\n", path.c_str(), source.why().c_str());
    require(!source.failed(), "a database the tool wrote reads");
    return keyblocks;
}

namespace {

Format sniffed_format(const Bytes& file) {
    MemorySource source(file.data(), file.size());
    return SniffedSource(source).format();
}

// The same scan read in other sizes gives the same report and copy.
void require_same_scan(const ScanRun& a, const ScanRun& b, const char* what) {
    require(a.result == b.result && a.output == b.output && a.report == b.report && a.failed_items == b.failed_items,
            what);
}

// The buffers a thread reads ahead in: of a size the input chooses, but
// no fewer than a sixteenth of it, so that the hand-offs stay few.
size_t read_ahead_buffer(const Bytes& input) {
    return std::max<size_t>(1 + (input.empty() ? 0 : input.back() % 300), input.size() / 16);
}

}  // namespace

void require_properties(const Bytes& input, Policy policy) {
    const auto scan = [policy](const Bytes& keyring, bool repair) {
        return run_scan(keyring, repair ? Mode::DROP : Mode::CHECK, policy);
    };
    const ScanRun checked = scan(input, false);
    const ScanRun repaired = scan(input, true);
    require(checked.result == repaired.result, "both modes end alike");
    require(checked.totals.keys == repaired.totals.keys, "both modes count keys alike");
    require(checked.totals.flagged == repaired.totals.flagged, "both modes count corruptions alike");
    // The strict policy flags all the classic lists flag, and more.
    const ScanRun other = run_scan(input, Mode::CHECK, other_policy(policy));
    const ScanRun& strict = policy == Policy::STRICT ? checked : other;
    const ScanRun& classic = policy == Policy::STRICT ? other : checked;
    require(strict.totals.flagged >= classic.totals.flagged, "the strict policy flags at least as much");

    // The reader's window and the source's read sizes change nothing.
    const uint8_t last = input.empty() ? 0 : input.back();
    // Read in small pieces into a small window, or lent: one or the other
    // for each input, as its last octet chooses.
    if (last % 2 == 0 || every_property()) {
        TrickleSource trickle(input, 1 + last % 64);
        require_same_scan(run_scan(trickle, Mode::DROP, policy, MAX_HEADER_SIZE + last % 32), repaired,
                          "read sizes change nothing");
    }
    if (last % 2 == 1 || every_property()) {
        LendingSource lending(input, 1 + last % 13, last % 4);
        require_same_scan(run_scan(lending, Mode::DROP, policy), repaired,
                          "octets lent rather than read change nothing");
    }
    const ScanRun file_plain = run_file(input, Mode::DROP, policy, nullptr, Format::BINARY);
    require(file_plain.result == repaired.result && file_plain.output == repaired.output,
            "a file's scan is the keyring's");
    if (sampled(input, 8)) {
        TrickleSource behind(input, 1 + last % 7);
        ReadAheadSource ahead(behind, last % 2 == 0 ? 0 : 100, read_ahead_buffer(input));
        require_same_scan(run_scan(ahead, Mode::DROP, policy), repaired, "reading ahead changes nothing");
        // As the tool reads a file: in line, lent, on a thread after a trial.
        require_same_scan(run_file(input, Mode::DROP, policy, nullptr, Format::BINARY, nullptr, 0,
                                   read_ahead_buffer(input)),
                          file_plain, "reading a file ahead changes nothing");
    }

    const ScanRun reported = check_with_reports(input, Format::BINARY, nullptr, policy);
    require(reported.result == checked.result && reported.report == checked.report,
            "a file's check is the keyring's");
    require_strip_properties(input, checked, policy);
    if (checked.result != ScanResult::END) return;

    const ScanRun rechecked = scan(repaired.output, false);
    require(rechecked.result == ScanResult::END, "the repaired copy reads to its end");
    require(rechecked.totals.flagged == 0, "the repaired copy has no corruptions");
    require(rechecked.totals.keys == checked.totals.keys, "the repaired copy has every key");
    require(scan(repaired.output, true).output == repaired.output, "repair is idempotent");
    require_only_flagged_left_out(input, repaired.output, policy);
}

namespace {

// A database's copy (`repaired`, written at `copy`) repaired again gives the
// same keyblocks; the stripped copy put into the database as --in-place
// puts it leaves the database with the copy's keyblocks.
void require_database_fixed(const Bytes& input, const ScanRun& repaired, Mode kind, Policy policy, const char* path,
                            const std::string& copy) {
    const std::string again = std::string(path) + ".again";
    write_file(again, run_file(repaired.output, kind, policy, nullptr, std::nullopt, copy.c_str()).output);
    require(keyblocks(again) == keyblocks(copy), "repairing the database's copy changes no keyblock");
    unlink(again.c_str());
    if (kind != Mode::STRIP) return;
    const std::string live = std::string(path) + ".live";
    write_file(live, input);
    std::string why;
    // A copy that changed no keyblock writes nothing.
    const bool changed = keyblocks(copy) != keyblocks(path);
    require(apply_repaired_database(live.c_str(), path, copy.c_str(), &why) ==
                (changed ? Applied::DONE : Applied::UNCHANGED),
            "the stripped copy goes into the database it was made from, where it changed a keyblock");
    require(changed || read_file(live) == input, "a copy that changed no keyblock leaves the database as it was");
    require(keyblocks(live) == keyblocks(copy), "the database repaired in place holds the copy's");
    unlink(live.c_str());
}

}  // namespace

void require_file_properties(const Bytes& input, std::optional<Format> format, Policy policy, const char* path) {
    const ScanRun checked = check_with_reports(input, format, path, policy);
    const ScanRun plain = run_file(input, Mode::DROP, policy, nullptr, format, path);
    if (path == nullptr && sampled(input, 8)) {
        // Read ahead on a thread, in buffers of a size the input chooses.
        require_same_scan(run_file(input, Mode::DROP, policy, nullptr, format, nullptr, 0, read_ahead_buffer(input)),
                          plain, "reading ahead changes nothing");
    }
    for (const Mode kind : {Mode::DROP, Mode::STRIP}) {
        const ScanRun repaired = kind == Mode::DROP ? plain : run_file(input, kind, policy, nullptr, format, path);
        require_items_agree(checked, repaired);
        if (checked.result != ScanResult::END) continue;
        if (path == nullptr) {
            require(sniffed_format(repaired.output) == sniffed_format(input), "the copy is told as the input is");
            require_copy_clean(checked, run_file(repaired.output, Mode::CHECK, policy, nullptr, format));
            require(run_file(repaired.output, kind, policy, nullptr, format).output == repaired.output,
                    "repairing the file's copy changes nothing");
            continue;
        }
        const std::string copy = std::string(path) + ".copy";
        write_file(copy, repaired.output);
        require_copy_clean(checked, run_file(repaired.output, Mode::CHECK, policy, nullptr, format, copy.c_str()));
        // Each database opened costs more than a whole binary keyring's
        // properties: what a second repair does, and the repair in place,
        // are seen on one input in four.
        if (sampled(input, 4)) require_database_fixed(input, repaired, kind, policy, path, copy);
        unlink(copy.c_str());
    }
}

namespace {
bool every_input = false;
}  // namespace

bool sampled(const Bytes& input, unsigned every) { return every_input || hash_of(input) % every == 0; }

void sample_every_input() { every_input = true; }

bool every_property() { return every_input; }
