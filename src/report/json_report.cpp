#include "report/json_report.hpp"

#include <nlohmann/json.hpp>

#include "check/finding_rules.hpp"
#include "io/utf8.hpp"
#include "packet/packet_header.hpp"
#include "report/date_text.hpp"
#include "report/primary_key.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Octets in hexadecimal; null where there are none.
Json hex_json(ByteView octets) {
    if (octets.size == 0) return nullptr;
    return to_hex(octets.data, octets.size);
}

Json fingerprint_json(const Fingerprint& fingerprint) { return hex_json({fingerprint.octets, fingerprint.size}); }

// A user ID's octets as JSON carries them: "text", valid UTF-8 for display
// with every octet that is not part of a valid UTF-8 sequence shown as
// U+FFFD, and "hex", the octets exactly, in uppercase hexadecimal.
std::string user_id_display_text(ByteView octets) {
    std::string text;
    text.reserve(octets.size);
    for (size_t i = 0; i < octets.size;) {
        const size_t length = utf8_sequence_length(octets.data + i, octets.size - i);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        text.append(reinterpret_cast<const char*>(octets.data + i), length);
        i += length;
    }
    return text;
}

Json user_id_json(ByteView octets) {
    return Json{{"kind", "user_id"}, {"text", user_id_display_text(octets)}, {"hex", to_hex(octets.data, octets.size)}};
}

// A signature's version, class and the issuer it names (a version-3
// signature's key ID among them); null where its body does not read.
Json signature_json(const ReportedSignature& about) {
    const SignatureDetails& details = about.details();
    if (!details.reads) return nullptr;
    return Json{{"version", details.version}, {"type", details.type}, {"issuer", hex_json(details.issuer.octets)}};
}

// A file name that is not valid UTF-8 is also given exactly, in hexadecimal;
// empty for one that is.
std::string file_hex_of(const std::string& file) {
    const ByteView octets{reinterpret_cast<const uint8_t*>(file.data()), file.size()};
    return user_id_display_text(octets) != file ? to_hex(octets.data, octets.size) : std::string();
}

}  // namespace

struct JsonReport::Pending {
    std::vector<Json> findings;

    // What the signature in hand is about.
    static Json target(const JsonReport& report);
    // A finding record.
    static Json record(const JsonReport& report, uint64_t offset, Json target, Json signature, Json subpacket,
                       const char* verdict);
};

Json JsonReport::Pending::target(const JsonReport& report) {
    switch (report.target_) {
        case TargetKind::NONE:
            break;
        case TargetKind::KEY:
            return Json{{"kind", "key"}, {"fingerprint", fingerprint_json(report.key_.fingerprint())}};
        case TargetKind::SUBKEY:
            return Json{{"kind", "subkey"}, {"fingerprint", fingerprint_json(report.subkey_.fingerprint())}};
        case TargetKind::USER_ID:
            return user_id_json({reinterpret_cast<const uint8_t*>(report.user_id_.data()), report.user_id_.size()});
        case TargetKind::USER_ATTRIBUTE:
            return Json{{"kind", "user_attribute"}};
    }
    return nullptr;
}

Json JsonReport::Pending::record(const JsonReport& report, uint64_t offset, Json target, Json signature,
                                 Json subpacket, const char* verdict) {
    Json finding{{"type", "finding"}, {"file", report.file_}};
    if (!report.file_hex_.empty()) finding["file_hex"] = report.file_hex_;
    finding.update(Json{{"offset", report.offsets_ != nullptr ? report.offsets_->file_offset(offset) : offset},
                        {"key", fingerprint_json(report.key_.fingerprint())},
                        {"target", std::move(target)},
                        {"signature", std::move(signature)},
                        {"subpacket", std::move(subpacket)},
                        {"verdict", verdict}});
    return finding;
}

JsonReport::JsonReport(ByteSink& sink, std::string file, const char* output)
    : sink_(sink),
      file_(std::move(file)),
      file_hex_(file_hex_of(file_)),
      output_(output),
      pending_(new Pending) {}

JsonReport::~JsonReport() = default;

// Findings wait for their signature's end, when the repair has acted on it.
void JsonReport::write_pending(const char* action) {
    for (Json& finding : pending_->findings) {
        if (output_ != nullptr) finding["action"] = action != nullptr ? Json(action) : Json(nullptr);
        write_line(finding.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    pending_->findings.clear();
}


void JsonReport::write_line(const std::string& line) {
    (void)sink_.write(line.data(), line.size());
    (void)sink_.write("\n", 1);
}

void JsonReport::flagged(const Packet& signature, const Subpacket* subpacket, Verdict verdict,
                         const ReportedSignature& about) {
    const Json about_subpacket =
        subpacket == nullptr ? Json(nullptr)
                             : Json{{"type", subpacket->type_octet & SUBPACKET_TYPE_MASK},
                                    {"critical", (subpacket->type_octet & SUBPACKET_CRITICAL_BIT) != 0}};
    pending_->findings.push_back(Pending::record(*this, signature.offset, Pending::target(*this),
                                                 signature_json(about), about_subpacket,
                                                 verdict_name(verdict)));
}

void JsonReport::verify_finding(const Packet& packet, const VerifyFinding& finding, const ReportedSignature& about) {
    Json target = nullptr;
    Json signature = nullptr;
    const char* verdict = finding_words(finding.kind).name;
    switch (finding.kind) {
        case VerifyFindingKind::BAD_SIGNATURE:
            target = Pending::target(*this);
            signature = signature_json(about);
            break;
        case VerifyFindingKind::UNBOUND_USER_ID:
        case VerifyFindingKind::UNJUDGED_USER_ID:
            target = packet.header.tag == TAG_USER_ID ? user_id_json(packet.body) : Json{{"kind", "user_attribute"}};
            break;
        case VerifyFindingKind::UNBOUND_SUBKEY:
        case VerifyFindingKind::UNJUDGED_SUBKEY: {
            const Fingerprint subkey = key_fingerprint(packet.body, packet.header.tag == TAG_SECRET_SUBKEY);
            target = Json{{"kind", "subkey"}, {"fingerprint", fingerprint_json(subkey)}};
            break;
        }
        case VerifyFindingKind::ISSUER_MISSING: {
            Json record = Pending::record(*this, packet.offset, Pending::target(*this), signature_json(about), nullptr,
                                          verdict);
            record["signer"] = hex_json(about.signer());
            pending_->findings.push_back(std::move(record));
            return;
        }
        case VerifyFindingKind::MISLEADING_ISSUER:
        case VerifyFindingKind::STRAY_EMBEDDED_SIGNATURE: {
            target = Pending::target(*this);
            signature = signature_json(about);
            const Json subpacket{{"type", finding.subpacket_type_octet & SUBPACKET_TYPE_MASK},
                                 {"critical", (finding.subpacket_type_octet & SUBPACKET_CRITICAL_BIT) != 0}};
            Json record = Pending::record(*this, packet.offset, std::move(target), std::move(signature), subpacket, verdict);
            if (finding.kind == VerifyFindingKind::MISLEADING_ISSUER) record["signer"] = hex_json(about.signer());
            pending_->findings.push_back(std::move(record));
            return;
        }
        case VerifyFindingKind::FLOODED: {
            const Fingerprint key = primary_key_fingerprint(packet.body, packet.header.tag == TAG_SECRET_KEY);
            Json record = Pending::record(*this, packet.offset, Json{{"kind", "key"}, {"fingerprint", fingerprint_json(key)}},
                                          nullptr, nullptr, verdict);
            record["key"] = fingerprint_json(key);
            record["certifications"] = finding.certifications;
            record["octets"] = finding.octets;
            record["removable"] = !finding.kept;
            pending_->findings.push_back(std::move(record));
            return;
        }
        case VerifyFindingKind::WEAK_DIGEST: {
            Json record =
                Pending::record(*this, packet.offset, Pending::target(*this), signature_json(about), nullptr, verdict);
            record["digest"] = weak_digest_name(about.details().digest);
            record["kept"] = finding.kept;
            record["unconfirmed_issuer"] = finding.unconfirmed;
            pending_->findings.push_back(std::move(record));
            return;
        }
        case VerifyFindingKind::KEY_EXPIRED:
        case VerifyFindingKind::KEY_REVOKED: {
            // A state of the key, not a finding: a record of its own.
            const Fingerprint key = primary_key_fingerprint(packet.body, packet.header.tag == TAG_SECRET_KEY);
            Json record{{"type", "key"}, {"file", file_}};
            if (!file_hex_.empty()) record["file_hex"] = file_hex_;
            record["key"] = fingerprint_json(key);
            const bool expired = finding.kind == VerifyFindingKind::KEY_EXPIRED;
            record["state"] = expired ? "expired" : "revoked";
            if (expired) record["since"] = date_text(finding.when);
            record["verified"] = !finding.unconfirmed;
            write_line(record.dump(-1, ' ', false, Json::error_handler_t::replace));
            return;
        }
    }
    Json record = Pending::record(*this, packet.offset, std::move(target), std::move(signature), nullptr, verdict);
    if (finding.is_unjudged()) record["reason"] = finding.reason;
    pending_->findings.push_back(std::move(record));
}

bool JsonReport::packet_done(const Packet& packet, PacketOutcome& outcome) {
    if (!pending_->findings.empty()) {
        write_pending(outcome.action == CopyAction::DROPPED    ? "dropped"
                      : outcome.action == CopyAction::STRIPPED ? "stripped"
                                                               : nullptr);
    }
    switch (packet.header.tag) {
        case TAG_PUBLIC_KEY:
        case TAG_SECRET_KEY:
            key_.hold(packet, true);
            target_ = TargetKind::KEY;
            break;
        case TAG_PUBLIC_SUBKEY:
        case TAG_SECRET_SUBKEY:
            subkey_.hold(packet, false);
            target_ = TargetKind::SUBKEY;
            break;
        case TAG_USER_ID:
            user_id_.assign(reinterpret_cast<const char*>(packet.body.data), packet.body.size);
            target_ = TargetKind::USER_ID;
            break;
        case TAG_USER_ATTRIBUTE:
            target_ = TargetKind::USER_ATTRIBUTE;
            break;
        default:
            break;
    }
    return true;
}

void JsonReport::write_summary(const Totals& totals, const char* result, const std::string* error) {
    Json record{{"type", "summary"}, {"file", file_}};
    if (!file_hex_.empty()) record["file_hex"] = file_hex_;
    record.update(Json{{"format", format_},
                      {"keys", totals.keys},
                      {"findings", totals.flagged}});
    if (totals.verified) {
        record["signatures"] = Json{{"good", totals.signatures.good},
                                    {"bad", totals.signatures.bad},
                                    {"no_key", totals.signatures.no_key},
                                    {"unsupported", totals.signatures.unsupported}};
    }
    if (totals.linted) {
        record["expired"] = totals.expired;
        record["revoked"] = totals.revoked;
    }
    if (cut_) record["cut_at"] = *cut_;
    // In place, nothing is output where the repair changed nothing.
    const bool output = output_ != nullptr && in_place_ != InPlace::NOTHING_TO_REPAIR;
    record.update(Json{
                      {"result", result},
                      {"error", error != nullptr ? Json(*error) : Json(nullptr)},
                      {"output", output ? Json(output_) : Json(nullptr)}});
    if (in_place_ != InPlace::NOT) {
        record["in_place"] = in_place_ == InPlace::WRITTEN ? "repaired" : "nothing to repair";
        record["backup"] = backup_.empty() ? Json(nullptr) : Json(backup_);
    }
    write_line(record.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A file with no key and no finding holds no OpenPGP data; one cut short
// inside a packet is not clean, findings or not.
void JsonReport::summary(const Totals& totals) {
    write_pending(nullptr);  // a signature the last item ended inside is not repaired
    const char* result = totals.flagged != 0 ? "corrupt"
                         : cut_              ? "cut"
                         : totals.keys == 0  ? "no-data"
                                             : "clean";
    write_summary(totals, result, nullptr);
}

void JsonReport::failed(const Totals& totals, const std::string& message) {
    write_pending(nullptr);  // a signature the scan could not finish is not repaired
    write_message("error", message);
    write_summary(totals, "error", &message);
}

void JsonReport::note(const std::string& message) { write_message("note", message); }

// A signature an item ended inside is not repaired; the next item's
// findings are about its own keys.
void JsonReport::item_begin() {
    write_pending(nullptr);
    key_.clear();
    subkey_.clear();
    user_id_.clear();
    target_ = TargetKind::NONE;
}

void JsonReport::write_message(const char* type, const std::string& message) {
    Json record{{"type", type}, {"file", file_}};
    if (!file_hex_.empty()) record["file_hex"] = file_hex_;
    record["message"] = message;
    write_line(record.dump(-1, ' ', false, Json::error_handler_t::replace));
}

