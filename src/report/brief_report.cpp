#include "report/brief_report.hpp"

#include <vector>

#include "check/finding_rules.hpp"
#include "io/hex.hpp"
#include "packet/packet_header.hpp"
#include "report/date_text.hpp"
#include "report/primary_key.hpp"
#include "report/text_report.hpp"

namespace {

std::string fingerprint_text(ByteView fingerprint) {
    return fingerprint.size != 0 ? to_hex(fingerprint.data, fingerprint.size) : std::string("?");
}

std::string fingerprint_text(const Fingerprint& fingerprint) { return fingerprint_text({fingerprint.octets, fingerprint.size}); }

// A signature in words: its class, who it says made it, and when.
std::string signature_words(const ReportedSignature& about) {
    const SignatureDetails& details = about.details();
    if (!details.reads) return "a signature that does not read";
    std::string words = signature_class_words(details.type);
    words += details.issuer.octets.size != 0 ? " by " + to_hex(details.issuer.octets.data, details.issuer.octets.size)
                                             : std::string(" naming no issuer");
    if (details.dated) {
        const std::string date = date_text(details.created);
        if (!date.empty()) words += " of " + date;
    }
    return words;
}

// What a key's state rests on, where its signatures were not verified.
const char* unverified_state(const VerifyFinding& state) {
    return state.unconfirmed ? " (unverified: give --verify to judge it by good signatures only)" : "";
}

std::string plural(uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

const char* signature_class_words(uint8_t type) {
    switch (type) {
        case 0x00:
            return "binary document signature";
        case 0x01:
            return "text document signature";
        case 0x02:
            return "standalone signature";
        case 0x10:
            return "generic certification";
        case 0x11:
            return "persona certification";
        case 0x12:
            return "casual certification";
        case 0x13:
            return "positive certification";
        case 0x16:
            return "attestation";
        case 0x18:
            return "subkey binding";
        case 0x19:
            return "primary key binding";
        case 0x1F:
            return "direct-key signature";
        case 0x20:
            return "key revocation";
        case 0x28:
            return "subkey revocation";
        case 0x30:
            return "certification revocation";
        case 0x40:
            return "timestamp signature";
        case 0x50:
            return "third-party confirmation";
        default:
            return "signature of an unknown class";
    }
}

std::string brief_subpacket_words(uint8_t type_octet, Verdict verdict) {
    const uint8_t type = type_octet & SUBPACKET_TYPE_MASK;
    const char* name = subpacket_name(type);
    std::string what;
    if (verdict == Verdict::ADK) {
        what = "additional decryption key";
    } else if (name != nullptr) {
        what = name;
    } else if (type >= 100 && type <= 110) {
        what = "internal or user-defined subpacket";
    } else {
        what = "unassigned subpacket";
    }
    const std::string subpacket = what + " (type " + std::to_string(type) + ") in the unhashed area";
    switch (verdict) {
        case Verdict::CRITICAL:
            return "critical " + subpacket + ", which gpg cannot handle";
        case Verdict::UNTRUSTED:
            return subpacket + ", where modern implementations do not read it";
        case Verdict::OVERSIZED_AREA:
            return "an unhashed area over 10000 octets, which gpg refuses";
        case Verdict::ISSUER_MISMATCH:
            return "an unhashed issuer key ID that matches no issuer fingerprint";
        case Verdict::MALFORMED:
            return "subpacket areas that cannot be walked";
        case Verdict::ALLOWED:
        case Verdict::MISPLACED:
        case Verdict::ADK:
            break;
    }
    return subpacket;
}

void BriefCounts::add(const BriefCounts& other) {
    files += other.files;
    keys += other.keys;
    findings += other.findings;
    keys_with_findings += other.keys_with_findings;
    unremovable += other.unremovable;
    verified = verified || other.verified;
    signatures.good += other.signatures.good;
    signatures.bad += other.signatures.bad;
    signatures.no_key += other.signatures.no_key;
    signatures.unsupported += other.signatures.unsupported;
    linted = linted || other.linted;
    expired += other.expired;
    revoked += other.revoked;
    if (cut_files == 0) cut_offset = other.cut_offset;
    cut_files += other.cut_files;
    written += other.written;
}

std::string brief_closing_line(const BriefCounts& counts, const BriefClosing& closing) {
    std::string line = terminal_text(closing.name) + ": ";
    if (counts.keys == 0 && counts.findings == 0 && counts.cut_files == 0 && counts.written == 0) {
        return line + "no OpenPGP data found";
    }
    if (counts.files > 1) line += plural(counts.files, "file", "files") + ", ";
    line += plural(counts.keys, "key", "keys") + " read, ";
    line += counts.findings == 0 ? std::string("no findings")
                                 : plural(counts.findings, "finding", "findings") + " in " +
                                       plural(counts.keys_with_findings, "key", "keys");
    if (counts.verified) {
        const SignatureCounts& s = counts.signatures;
        line += ", " + plural(s.good + s.bad + s.no_key + s.unsupported, "signature", "signatures") +
                " verified (" + std::to_string(s.good) + " good, " + std::to_string(s.bad) + " bad, " +
                std::to_string(s.no_key) + " without their key, " + std::to_string(s.unsupported) + " unsupported)";
    }
    if (counts.linted) line += ", " + std::to_string(counts.expired) + " expired, " + std::to_string(counts.revoked) + " revoked";
    if (counts.cut_files == 1 && counts.files <= 1) {
        line += ", cut inside a packet at offset " + std::to_string(counts.cut_offset);
    } else if (counts.cut_files != 0) {
        line += ", " + plural(counts.cut_files, "file", "files") + " cut inside a packet";
    }
    if (closing.in_place) {
        // What the repair did: a file is written only where its repair
        // changes it, and its backup is named.
        if (counts.written == 0 && counts.findings == 0) return line;
        if (counts.written == 0) {
            return line + "; nothing to repair" + (counts.unremovable == counts.findings ? ": no repair removes them" : "");
        }
        line += "; repaired in place";
        if (!closing.backup.empty()) line += ", the file as it was kept as " + terminal_text(closing.backup);
        return line;
    }
    if (counts.findings == 0) return line;
    if (counts.unremovable == counts.findings) return line + "; no repair removes them";
    if (closing.outfile != nullptr) return line + "; repaired copy written to " + terminal_text(closing.outfile);
    // A command to paste: every operand quoted for the shell, after "--".
    line += "; to repair: keyring-check" + closing.options;
    if (closing.store != nullptr) return line + " --in-place -- " + terminal_text(shell_quoted(closing.store));
    return line + " --strip -- " + terminal_text(shell_quoted(closing.name)) + " OUTFILE";
}

void write_brief_closing(ByteSink& sink, const BriefCounts& counts, const BriefClosing& closing, bool colour) {
    std::string lines;
    const std::string name = terminal_text(closing.name);
    const auto state = [&](uint64_t keys, const char* what) {
        if (keys == 0 || closing.list_states) return;
        // Without --verify, what the hashed areas claim, as each key's line says.
        lines += name + ": " + plural(keys, "key", "keys") + " " + what +
                 (counts.verified ? " (" : " (unverified: give --verify to judge by good signatures only; ") +
                 "--list-states names each)\n";
    };
    if (counts.linted) {
        state(counts.expired, "expired");
        state(counts.revoked, "revoked");
    }
    const std::string line = terminal_text(brief_closing_line(counts, closing));
    lines += colour ? (counts.clean() ? COLOUR_GREEN : COLOUR_RED) + line + COLOUR_RESET + "\n" : line + "\n";
    (void)sink.write(lines.data(), lines.size());
}

struct BriefReport::State {
    enum class Target : uint8_t { NONE, KEY, SUBKEY, USER_ID, USER_ATTRIBUTE };
    bool in_key = false;  // a key packet was read: what follows is its
    Fingerprint key;
    Target target = Target::NONE;
    Fingerprint subkey;
    std::string user_id;  // escaped for a terminal
    bool key_has_finding = false;
    uint64_t keys_with_findings = 0;
    uint64_t findings = 0;
    uint64_t unremovable = 0;  // findings no repair removes
    std::vector<std::string> pending;  // the packet in hand's findings, waiting for what the repair did
    std::vector<std::string> states;   // what lint says of the key in hand that is no finding

    // The line's head: the key, and what the finding is on.
    std::string about(Target on) const {
        if (!in_key) return "before any key";
        std::string text = "key " + fingerprint_text(key) + ", ";
        switch (on) {
            case Target::NONE:
            case Target::KEY:
                return text + "the key itself";
            case Target::SUBKEY:
                return text + "subkey " + fingerprint_text(subkey);
            case Target::USER_ID:
                return text + "user ID \"" + user_id + "\"";
            case Target::USER_ATTRIBUTE:
                return text + "user attribute";
        }
        return text;
    }
};

BriefReport::BriefReport(ByteSink& sink, std::string file, BriefClosing closing, bool colour, BriefCounts* store_counts)
    : sink_(sink),
      file_(terminal_text(file)),
      closing_(std::move(closing)),
      colour_(colour),
      store_counts_(store_counts),
      state_(new State) {}

BriefReport::~BriefReport() = default;

// Every line passes the terminal's escaping, whatever its parts were.
void BriefReport::write_line(const std::string& line, const char* colour) {
    const std::string shown = terminal_text(line);
    if (colour_ && colour != nullptr) {
        const std::string coloured = colour + shown + COLOUR_RESET + "\n";
        (void)sink_.write(coloured.data(), coloured.size());
        return;
    }
    (void)sink_.write(shown.data(), shown.size());
    (void)sink_.write("\n", 1);
}

void BriefReport::finding(std::string line) {
    if (!state_->key_has_finding && state_->in_key) {
        state_->key_has_finding = true;
        ++state_->keys_with_findings;
    }
    ++state_->findings;
    state_->pending.push_back(file_ + ": " + std::move(line));
}

void BriefReport::key(const Packet& key) {
    state_->in_key = true;
    state_->key = primary_key_fingerprint(key.body, key.header.tag == TAG_SECRET_KEY);
    state_->target = State::Target::KEY;
    state_->key_has_finding = false;
}

void BriefReport::flagged(const Packet&, const Subpacket* subpacket, Verdict verdict, const ReportedSignature& about) {
    finding(state_->about(state_->target) + ", " + signature_words(about) + ": " +
            brief_subpacket_words(subpacket != nullptr ? subpacket->type_octet : 0, verdict));
}

void BriefReport::verify_finding(const Packet& packet, const VerifyFinding& finding_made,
                                 const ReportedSignature& about) {
    switch (finding_made.kind) {
        case VerifyFindingKind::BAD_SIGNATURE:
            finding(state_->about(state_->target) + ", " + signature_words(about) + ": bad signature");
            return;
        case VerifyFindingKind::UNBOUND_USER_ID:
            if (packet.header.tag == TAG_USER_ID) {
                state_->user_id = terminal_text({reinterpret_cast<const char*>(packet.body.data), packet.body.size});
                finding(state_->about(State::Target::USER_ID) + ": user ID bound by no good self-signature");
            } else {
                finding(state_->about(State::Target::USER_ATTRIBUTE) +
                        ": user attribute bound by no good self-signature");
            }
            return;
        case VerifyFindingKind::UNBOUND_SUBKEY:
            state_->subkey = key_fingerprint(packet.body, packet.header.tag == TAG_SECRET_SUBKEY);
            finding(state_->about(State::Target::SUBKEY) + ": subkey bound by no good binding signature");
            return;
        case VerifyFindingKind::UNJUDGED_USER_ID: {
            const bool user_id = packet.header.tag == TAG_USER_ID;
            if (user_id) {
                state_->user_id = terminal_text({reinterpret_cast<const char*>(packet.body.data), packet.body.size});
            }
            finding(state_->about(user_id ? State::Target::USER_ID : State::Target::USER_ATTRIBUTE) + ": " +
                    (user_id ? "user ID" : "user attribute") +
                    " bound only by signatures the tool cannot verify: " + finding_made.reason);
            return;
        }
        case VerifyFindingKind::UNJUDGED_SUBKEY:
            state_->subkey = key_fingerprint(packet.body, packet.header.tag == TAG_SECRET_SUBKEY);
            finding(state_->about(State::Target::SUBKEY) +
                    ": subkey bound only by signatures the tool cannot verify: " + finding_made.reason);
            return;
        case VerifyFindingKind::ISSUER_MISSING:
            finding(state_->about(state_->target) + ", " + signature_words(about) +
                    ": issuer missing: gpg cannot tell who made it (" + fingerprint_text(about.signer()) + ")");
            return;
        case VerifyFindingKind::MISLEADING_ISSUER:
            finding(state_->about(state_->target) + ", " + signature_words(about) + ": " +
                    brief_subpacket_words(finding_made.subpacket_type_octet, Verdict::ALLOWED) +
                    " names another key than its signer, " + fingerprint_text(about.signer()));
            return;
        case VerifyFindingKind::STRAY_EMBEDDED_SIGNATURE:
            finding(state_->about(state_->target) + ", " + signature_words(about) + ": " +
                    brief_subpacket_words(finding_made.subpacket_type_octet, Verdict::ALLOWED) +
                    " that binds nothing");
            return;
        case VerifyFindingKind::FLOODED:
            finding(state_->about(State::Target::KEY) + ": flooded with " +
                    plural(finding_made.certifications, "third-party certification", "third-party certifications") +
                    " in " + plural(finding_made.octets, "octet", "octets") +
                    (finding_made.kept ? "; no repair removes it: what the key keeps of its own is over the limit"
                                       : ""));
            if (finding_made.kept) ++state_->unremovable;
            return;
        case VerifyFindingKind::WEAK_DIGEST:
            finding(state_->about(state_->target) + ", " + signature_words(about) + ": weak digest, " +
                    weak_digest_name(about.details().digest) +
                    (finding_made.when != 0 ? " made after " + date_text(finding_made.when) : std::string()) +
                    (finding_made.unconfirmed ? "; kept, since only its unhashed area, which anyone may change, "
                                                "says another key made it"
                     : finding_made.kept      ? "; only the key's owner can mend it: re-sign (gpg --quick-set-expire, "
                                                "sq cert lint --fix)"
                                              : ""));
            return;
        // Counted in the closing lines; each named only where asked.
        case VerifyFindingKind::KEY_EXPIRED:
            if (closing_.list_states) {
                state_->states.push_back(file_ + ": key " + fingerprint_text(state_->key) + ": expired on " +
                                         date_text(finding_made.when) + unverified_state(finding_made));
            }
            return;
        case VerifyFindingKind::KEY_REVOKED:
            if (closing_.list_states) {
                state_->states.push_back(file_ + ": key " + fingerprint_text(state_->key) + ": revoked" +
                                         unverified_state(finding_made));
            }
            return;
    }
}

bool BriefReport::packet_done(const Packet& packet, PacketOutcome& outcome) {
    if (!state_->pending.empty()) {
        const char* action = outcome.action == CopyAction::DROPPED    ? "; the signature is left out of the copy"
                             : outcome.action == CopyAction::STRIPPED ? "; stripped in the copy"
                             : outcome.left_out && closing_.outfile != nullptr ? "; left out of the copy"
                                                                              : "";
        for (const std::string& line : state_->pending) write_line(line + action, COLOUR_RED);
        state_->pending.clear();
    }
    for (const std::string& line : state_->states) write_line(line, nullptr);
    state_->states.clear();
    switch (packet.header.tag) {
        case TAG_PUBLIC_SUBKEY:
        case TAG_SECRET_SUBKEY:
            state_->subkey = key_fingerprint(packet.body, packet.header.tag == TAG_SECRET_SUBKEY);
            state_->target = State::Target::SUBKEY;
            break;
        case TAG_USER_ID:
            state_->user_id = terminal_text({reinterpret_cast<const char*>(packet.body.data), packet.body.size});
            state_->target = State::Target::USER_ID;
            break;
        case TAG_USER_ATTRIBUTE:
            state_->target = State::Target::USER_ATTRIBUTE;
            break;
        default:
            break;
    }
    return true;
}

// What is still to be told of a packet that never came to its end: a
// signature an item or the input ended inside, which is not repaired.
void BriefReport::flush() {
    for (const std::string& line : state_->pending) write_line(line, COLOUR_RED);
    state_->pending.clear();
    for (const std::string& line : state_->states) write_line(line, nullptr);
    state_->states.clear();
}

// The next item's keys are its own.
void BriefReport::item_begin() {
    flush();
    state_->in_key = false;
    state_->key = Fingerprint();
    state_->target = State::Target::NONE;
    state_->key_has_finding = false;
}

void BriefReport::input_cut(uint64_t offset) {
    cut_ = offset;
    // A store's closing line counts its files cut short: this one is named.
    if (store_counts_ != nullptr) write_line(file_ + ": cut inside a packet at offset " + std::to_string(offset), COLOUR_RED);
}

void BriefReport::in_place_done(bool written, const std::string& backup) {
    written_ = written;
    closing_.backup = written ? backup : std::string();
}

void BriefReport::summary(const Totals& totals) {
    flush();
    BriefCounts counts;
    counts.files = 1;
    counts.keys = totals.keys < 0 ? 0 : static_cast<uint64_t>(totals.keys);
    counts.findings = totals.flagged < 0 ? 0 : static_cast<uint64_t>(totals.flagged);
    counts.keys_with_findings = state_->keys_with_findings;
    counts.unremovable = state_->unremovable;
    counts.verified = totals.verified;
    counts.signatures = totals.signatures;
    counts.linted = totals.linted;
    counts.expired = totals.expired < 0 ? 0 : static_cast<uint64_t>(totals.expired);
    counts.revoked = totals.revoked < 0 ? 0 : static_cast<uint64_t>(totals.revoked);
    counts.cut_files = cut_ ? 1 : 0;
    counts.cut_offset = cut_.value_or(0);
    counts.written = written_ ? 1 : 0;
    if (store_counts_ != nullptr) {
        store_counts_->add(counts);
        return;
    }
    write_brief_closing(sink_, counts, closing_, colour_);
}

void BriefReport::failed(const Totals&, const std::string&) { flush(); }
