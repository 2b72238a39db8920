// The properties every input must keep, whatever reader it goes through.
#include "properties.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "check/issuer.hpp"
#include "check/scanner.hpp"
#include "check/keyblock_verify.hpp"
#include "check/lint.hpp"
#include "check/signature_verify.hpp"
#include "format/keyboxd.hpp"
#include "repair/repair.hpp"
#include "report/brief_report.hpp"
#include "report/json_report.hpp"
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

// The JSON report of the same scan: every line is a JSON object, one finding
// per flagged subpacket, and a last summary that counts them.
void require_json_report(const Bytes& input, const ScanRun& checked, Policy policy) {
    MemorySink sink;
    JsonReport report(sink, "fuzz", nullptr);
    // The brief report of the same scan: a line per finding, and the
    // closing line after a normal end.
    MemorySink brief_sink;
    BriefReport brief(brief_sink, "fuzz", BriefClosing{"fuzz"}, false);
    ScanEvents* consumers[] = {&report, &brief};
    MemorySource source(input.data(), input.size());
    PacketReader reader(source, TEST_WINDOW_SIZE);
    Totals totals;
    const ScanResult result = scan_keyring(reader, consumers, &totals, policy);
    require(result == checked.result, "the JSON report's scan ends alike");
    if (result == ScanResult::END) {
        report.summary(totals);
        brief.summary(totals);
    } else {
        report.failed(totals, "failed");
        brief.failed(totals, "failed");
    }
    const int64_t brief_lines = std::count(brief_sink.bytes().begin(), brief_sink.bytes().end(), '\n');
    require(brief_lines == checked.totals.flagged + checked.totals.expired + checked.totals.revoked +
                               (result == ScanResult::END ? 1 : 0),
            "the brief report names each finding on a line of its own");
    std::istringstream lines(std::string(sink.bytes().begin(), sink.bytes().end()));
    int32_t findings = 0;
    nlohmann::json last;
    for (std::string line; std::getline(lines, line);) {
        last = nlohmann::json::parse(line, nullptr, false);
        require(last.is_object(), "every JSON line parses");
        if (last["type"] == "finding") ++findings;
    }
    require(findings == checked.totals.flagged, "one finding per flagged subpacket");
    require(last["type"] == "summary" && last["findings"] == findings, "the summary counts them");
}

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
void require_copy_clean(const ScanRun& checked, const ScanRun& rechecked) {
    require(rechecked.result == ScanResult::END, "the copy reads to its end");
    require(rechecked.failed_items == checked.failed_items, "the copy holds each item that did not read as it was");
    require(rechecked.totals.unjudged <= checked.totals.unjudged, "a repair makes no part unjudged");
    require(rechecked.totals.flagged - rechecked.totals.unjudged ==
                checked.flagged_in_failed_items - checked.unjudged_in_failed_items,
            "the copy has nothing flagged outside the items that did not read");
    require(rechecked.totals.keys == checked.totals.keys, "the copy has every key");
}

// Every keyblock of the database at `path`, in row order.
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

Format sniffed_format(const Bytes& file) {
    MemorySource source(file.data(), file.size());
    return SniffedSource(source).format();
}

}  // namespace

// Every signature of the input verified with the key before it as signer,
// and with the last subkey: a verdict for each, the same each time, and no
// read out of bounds whatever the key material and values hold.
void require_verification_properties(const Bytes& input) {
    MemorySource source(input.data(), input.size());
    PacketReader reader(source);
    Packet packet{};
    std::vector<Bytes> keys;  // the primary's and the last subkey's bodies, as read
    PublicKey primary;
    PublicKey subkey;
    bool have_primary = false;
    bool have_subkey = false;
    SignedComponent component;
    Bytes component_body;
    while (reader.next(&packet) == ReadResult::PACKET) {
        const uint8_t tag = packet.header.tag;
        const Bytes body(packet.body.data, packet.body.data + packet.body.size);
        if (tag == TAG_PUBLIC_KEY || tag == TAG_SECRET_KEY) {
            keys.assign({body});
            have_primary = read_public_key({keys[0].data(), keys[0].size()}, tag == TAG_SECRET_KEY, &primary);
            have_subkey = false;
            component = {};
        } else if (tag == TAG_PUBLIC_SUBKEY || tag == TAG_SECRET_SUBKEY) {
            keys.resize(1);
            keys.push_back(body);
            have_subkey = read_public_key({keys[1].data(), keys[1].size()}, tag == TAG_SECRET_SUBKEY, &subkey);
            component = have_subkey ? SignedComponent{TAG_PUBLIC_SUBKEY, subkey.public_part} : SignedComponent{};
        } else if (tag == TAG_USER_ID || tag == TAG_USER_ATTRIBUTE) {
            component_body = body;
            component = {tag, {component_body.data(), component_body.size()}};
        } else if (tag == TAG_SIGNATURE && have_primary) {
            const ByteView signature{body.data(), body.size()};
            const SignatureVerdict verdict = verify_key_signature(signature, primary, primary, component);
            require(verify_key_signature(signature, primary, primary, component) == verdict,
                    "a signature's verdict is the same each time");
            if (have_subkey) (void)verify_key_signature(signature, subkey, primary, component);
        }
    }
}

// The parts of a keyblock, by packet index: each user ID, attribute and
// subkey with where its signatures end.
struct Part {
    size_t at;
    size_t end;
};
std::vector<Part> parts_of(const std::vector<KeyblockPacket>& keyblock) {
    std::vector<Part> parts;
    for (size_t i = 1; i < keyblock.size(); ++i) {
        const uint8_t tag = keyblock[i].tag;
        if (tag == TAG_USER_ID || tag == TAG_USER_ATTRIBUTE || tag == TAG_PUBLIC_SUBKEY || tag == TAG_SECRET_SUBKEY) {
            if (!parts.empty()) parts.back().end = i;
            parts.push_back({i, keyblock.size()});
        }
    }
    return parts;
}

bool bound_in(const KeyblockVerdicts& verdicts, size_t part) {
    if (std::find(verdicts.unbound.begin(), verdicts.unbound.end(), part) != verdicts.unbound.end()) return false;
    return std::none_of(verdicts.unjudged.begin(), verdicts.unjudged.end(),
                        [part](const Unjudged& unjudged) { return unjudged.packet == part; });
}

bool over_budget(const KeyblockVerdicts& verdicts) {
    return std::any_of(verdicts.notes.begin(), verdicts.notes.end(),
                       [](const KeyblockNote& note) { return note.kind == KeyblockNoteKind::OVER_BUDGET; });
}

// A signature of the input added to a keyblock, where the input chooses:
// it never makes a part bound but where it is itself good over that part,
// never turns another signature bad to good, nor bad or good to unjudged
// but where the keyblock's work ran out; and the work it all asks stays
// within what its octets grant.
void require_added_signature_properties(const std::vector<KeyblockPacket>& keyblock, const KeyblockVerdicts& verdicts,
                                        const std::vector<OwnedPacket>& packets, size_t choice,
                                        const SignerLookup& signers) {
    if (keyblock.size() < 2) return;
    std::vector<const OwnedPacket*> signatures;
    for (const OwnedPacket& packet : packets) {
        if (packet.tag == TAG_SIGNATURE) signatures.push_back(&packet);
    }
    if (signatures.empty()) return;
    const OwnedPacket& added = *signatures[choice % signatures.size()];
    const size_t at = 1 + choice / 7 % (keyblock.size() - 1);  // before packet `at`
    std::vector<KeyblockPacket> grown = keyblock;
    grown.insert(grown.begin() + static_cast<long>(at), {TAG_SIGNATURE, {added.body.data(), added.body.size()}});
    // The public-key work asked, by the estimate the budget counts.
    uint64_t work = 0;
    const PreparedObserver measured = [&](const PreparedSignature& prepared) {
        work += verification_cost(PublicKey{4, prepared.algorithm, {}, prepared.fields});
    };
    const KeyblockVerdicts after = verify_keyblock(grown, signers, {}, &measured);
    const auto moved = [at](size_t i) { return i < at ? i : i + 1; };
    for (size_t i = 0; i < keyblock.size(); ++i) {
        const SignatureStatus before = verdicts.signatures[i];
        const SignatureStatus now = after.signatures[moved(i)];
        require(!(before == SignatureStatus::BAD && now == SignatureStatus::GOOD),
                "a signature added turns no bad signature good");
        require(!((before == SignatureStatus::BAD || before == SignatureStatus::GOOD) &&
                  now == SignatureStatus::UNSUPPORTED && !over_budget(after)),
                "a signature added leaves no other judged signature unjudged, but past the budget");
    }
    for (const Part& part : parts_of(keyblock)) {
        if (bound_in(verdicts, part.at) || !bound_in(after, moved(part.at))) continue;
        const bool about_it = at > part.at && at <= part.end;
        require(about_it && after.signatures[at] == SignatureStatus::GOOD,
                "a signature added binds no part but where it is itself good over it");
    }
    // The work asked: none past what the keyblock's octets grant, and one
    // operation of the primary's.
    uint64_t octets = 0;
    for (const KeyblockPacket& packet : grown) octets += packet.body.size;
    PublicKey primary;
    const uint64_t one = read_public_key(grown[0].body, grown[0].tag == TAG_SECRET_KEY, &primary)
                             ? verification_cost(primary)
                             : 0;
    require(work <= octets * (SELF_WORK_PER_OCTET + OTHERS_WORK_PER_OCTET) + one,
            "the work asked stays within the budget per octet");
}

// Every keyblock of the input verified whole, with the input's primary keys
// as third-party signers: a verdict for each signature packet, counts that
// hold them all, and only user IDs, attributes and subkeys unbound.
void require_keyblock_properties(const Bytes& input) {
    const std::vector<OwnedPacket> packets = packets_of(input);
    std::vector<const OwnedPacket*> primaries;
    for (const OwnedPacket& packet : packets) {
        if (packet.tag == TAG_PUBLIC_KEY || packet.tag == TAG_SECRET_KEY) primaries.push_back(&packet);
    }
    const SignerLookup signers = [&](const SignatureIssuer&, const SignerFilter& filter, const CandidateCall& each) {
        Lookup found = Lookup::NONE;
        for (const OwnedPacket* primary : primaries) {
            PublicKey key;
            const ByteView body{primary->body.data(), primary->body.size()};
            const bool secret = primary->tag == TAG_SECRET_KEY;
            if (!read_public_key(body, secret, &key) || !may_have_made(key, filter)) continue;
            found = Lookup::ALL;
            if (each(key, key_fingerprint(body, secret))) break;
        }
        return found;
    };
    const SignerLookup no_signers = [](const SignatureIssuer&, const SignerFilter&, const CandidateCall&) {
        return Lookup::NONE;
    };
    // An issuer fingerprint naming another primary of the input (or the
    // same one, where there is no other), to add to unhashed areas.
    Bytes named(21, 4);
    if (!primaries.empty()) {
        const OwnedPacket* other = primaries.back();
        const Fingerprint fingerprint =
            key_fingerprint({other->body.data(), other->body.size()}, other->tag == TAG_SECRET_KEY);
        if (fingerprint.size == 20) std::copy(fingerprint.octets, fingerprint.octets + 20, named.begin() + 1);
    }
    for (size_t start = 0; start < packets.size();) {
        size_t end = start + 1;
        while (end < packets.size() && packets[end].tag != TAG_PUBLIC_KEY && packets[end].tag != TAG_SECRET_KEY) ++end;
        std::vector<KeyblockPacket> keyblock;
        size_t signatures = 0;
        for (size_t i = start; i < end; ++i) {
            keyblock.push_back({packets[i].tag, {packets[i].body.data(), packets[i].body.size()}});
            signatures += i != start && packets[i].tag == TAG_SIGNATURE;
        }
        const KeyblockVerdicts verdicts = verify_keyblock(keyblock, signers);
        size_t judged = 0;
        for (const SignatureStatus status : verdicts.signatures) judged += status != SignatureStatus::NOT_A_SIGNATURE;
        require(judged == signatures, "every signature of a keyblock gets a verdict");
        require(verdicts.good + verdicts.bad + verdicts.no_key + verdicts.unsupported >= signatures,
                "the counts hold every verdict");
        for (const size_t unbound : verdicts.unbound) {
            const uint8_t tag = keyblock[unbound].tag;
            require(tag == TAG_USER_ID || tag == TAG_USER_ATTRIBUTE || tag == TAG_PUBLIC_SUBKEY ||
                        tag == TAG_SECRET_SUBKEY,
                    "only user IDs, attributes and subkeys are unbound");
        }
        // Keys added to the input never make bad a signature that was good
        // or could not be judged without them.
        const KeyblockVerdicts alone = verify_keyblock(keyblock, no_signers);
        for (size_t i = 0; i < keyblock.size(); ++i) {
            const SignatureStatus before = alone.signatures[i];
            require(!((before == SignatureStatus::GOOD || before == SignatureStatus::UNSUPPORTED) &&
                      verdicts.signatures[i] == SignatureStatus::BAD),
                    "no key added makes a good or unjudged signature bad");
        }
        // An issuer fingerprint added to every unhashed area (version 4 and
        // 5, whose area lengths are two octets) never turns a good
        // signature bad nor a bad one good: unhashed issuers are hints.
        std::vector<Bytes> hinted(keyblock.size());
        std::vector<KeyblockPacket> with_hints = keyblock;
        for (size_t i = 0; i < keyblock.size(); ++i) {
            SignatureAreas areas{};
            if (keyblock[i].tag != TAG_SIGNATURE ||
                find_signature_areas(keyblock[i].body, &areas) != AreaResult::FOUND || areas.area_length_octets != 2 ||
                areas.unhashed.size + 23 > 0xFFFF) {
                continue;
            }
            const ByteView& body = keyblock[i].body;
            const size_t at = static_cast<size_t>(areas.unhashed.data - body.data);
            Bytes& edited = hinted[i];
            edited.assign(body.data, body.data + at - 2);
            const size_t length = areas.unhashed.size + 2 + named.size();
            edited.push_back(static_cast<uint8_t>(length >> 8));
            edited.push_back(static_cast<uint8_t>(length));
            edited.insert(edited.end(), areas.unhashed.data, areas.unhashed.data + areas.unhashed.size);
            edited.push_back(static_cast<uint8_t>(named.size() + 1));
            edited.push_back(33);
            edited.insert(edited.end(), named.begin(), named.end());
            edited.insert(edited.end(), areas.after.data, areas.after.data + areas.after.size);
            with_hints[i].body = {edited.data(), edited.size()};
        }
        const KeyblockVerdicts hinted_verdicts = verify_keyblock(with_hints, signers);
        for (size_t i = 0; i < keyblock.size(); ++i) {
            const SignatureStatus before = verdicts.signatures[i];
            const SignatureStatus after = hinted_verdicts.signatures[i];
            require(!(before == SignatureStatus::GOOD && after == SignatureStatus::BAD) &&
                        !(before == SignatureStatus::BAD && after == SignatureStatus::GOOD),
                    "an unhashed issuer added turns no good signature bad and no bad one good");
        }
        require_added_signature_properties(keyblock, verdicts, packets, input.size(), signers);
        start = end;
    }
}

void require_properties(const Bytes& input, Policy policy) {
    const auto scan = [policy](const Bytes& keyring, bool repair) {
        return run_scan(keyring, repair ? Mode::DROP : Mode::CHECK, policy);
    };
    const ScanRun checked = scan(input, false);
    const ScanRun repaired = scan(input, true);
    require(checked.result == repaired.result, "both modes end alike");
    require(checked.totals.keys == repaired.totals.keys, "both modes count keys alike");
    require(checked.totals.flagged == repaired.totals.flagged, "both modes count corruptions alike");

    // The reader's window and the source's read sizes change nothing.
    const uint8_t last = input.empty() ? 0 : input.back();
    TrickleSource trickle(input, 1 + last % 64);
    const ScanRun trickled = run_scan(trickle, Mode::DROP, policy, MAX_HEADER_SIZE + last % 32);
    require(trickled.result == repaired.result && trickled.output == repaired.output &&
                trickled.report == repaired.report,
            "read sizes change nothing");
    TrickleSource behind(input, 1 + last % 7);
    ReadAheadSource ahead(behind, last % 2 == 0 ? 0 : 100, 1 + last % 300);
    const ScanRun read_ahead = run_scan(ahead, Mode::DROP, policy);
    require(read_ahead.result == repaired.result && read_ahead.output == repaired.output &&
                read_ahead.report == repaired.report,
            "reading ahead changes nothing");
    LendingSource lending(input, 1 + last % 13, last % 4);
    const ScanRun lent = run_scan(lending, Mode::DROP, policy);
    require(lent.result == repaired.result && lent.output == repaired.output && lent.report == repaired.report,
            "octets lent rather than read change nothing");
    // As the tool reads a file: in line, lent, on a thread after a trial.
    const ScanRun file_plain = run_file(input, Mode::DROP, policy, nullptr, Format::BINARY);
    const ScanRun file_ahead = run_file(input, Mode::DROP, policy, nullptr, Format::BINARY, nullptr, 0, 1 + last % 300);
    require(file_ahead.result == file_plain.result && file_ahead.output == file_plain.output &&
                file_ahead.report == file_plain.report,
            "reading a file ahead changes nothing");

    require_json_report(input, checked, policy);
    require_strip_properties(input, checked, policy);
    if (checked.result != ScanResult::END) return;

    const ScanRun rechecked = scan(repaired.output, false);
    require(rechecked.result == ScanResult::END, "the repaired copy reads to its end");
    require(rechecked.totals.flagged == 0, "the repaired copy has no corruptions");
    require(rechecked.totals.keys == checked.totals.keys, "the repaired copy has every key");
    require(scan(repaired.output, true).output == repaired.output, "repair is idempotent");
    require_only_flagged_left_out(input, repaired.output, policy);
}

// Armored and keybox files, read as `format` whatever they start with: the
// check and both repairs agree; a repaired copy is of the same format, reads
// to its end, holds every key and nothing flagged, and a second repair
// changes nothing.
void require_file_properties(const Bytes& input, Format format, Policy policy) {
    const ScanRun checked = run_file(input, Mode::CHECK, policy, nullptr, format);
    // Read ahead on a thread, in buffers of a size the input chooses.
    const size_t buffer = 1 + (input.empty() ? 0 : input.back() % 300);
    const ScanRun ahead = run_file(input, Mode::DROP, policy, nullptr, format, nullptr, 0, buffer);
    const ScanRun plain = run_file(input, Mode::DROP, policy, nullptr, format);
    require(ahead.result == plain.result && ahead.report == plain.report && ahead.output == plain.output &&
                ahead.failed_items == plain.failed_items,
            "reading ahead changes nothing");
    for (const Mode kind : {Mode::DROP, Mode::STRIP}) {
        const ScanRun repaired = run_file(input, kind, policy, nullptr, format);
        require_items_agree(checked, repaired);
        if (checked.result != ScanResult::END) continue;
        require(sniffed_format(repaired.output) == sniffed_format(input), "the copy is told as the input is");
        const ScanRun rechecked = run_file(repaired.output, Mode::CHECK, policy, nullptr, format);
        require_copy_clean(checked, rechecked);
        require(run_file(repaired.output, kind, policy, nullptr, format).output == repaired.output,
                "repairing the file's copy changes nothing");
    }
}

void require_verified_properties(const Bytes& input, std::optional<Format> format, Policy policy, unsigned jobs,
                                 const char* path) {
    const ScanRun checked = run_file(input, Mode::CHECK, policy, nullptr, format, path, jobs);
    const SignatureCounts& counts = checked.totals.signatures;
    const std::string copy = path != nullptr ? std::string(path) + ".verified" : std::string();
    for (const Mode kind : {Mode::DROP, Mode::STRIP}) {
        const ScanRun repaired = run_file(input, kind, policy, nullptr, format, path, jobs);
        require_items_agree(checked, repaired);
        const SignatureCounts& again = repaired.totals.signatures;
        require(again.good == counts.good && again.bad == counts.bad && again.no_key == counts.no_key &&
                    again.unsupported == counts.unsupported,
                "a verifying check and repair give every signature the same verdict");
        if (checked.result != ScanResult::END) continue;
        if (path != nullptr) write_file(copy, repaired.output);
        const char* copy_path = path != nullptr ? copy.c_str() : nullptr;
        const ScanRun rechecked = run_file(repaired.output, Mode::CHECK, policy, nullptr, format, copy_path, jobs);
        require_copy_clean(checked, rechecked);
        require(rechecked.report.find("Misleading unhashed issuer") == std::string::npos &&
                    rechecked.report.find("Signature without an issuer") == std::string::npos,
                "a verifying repair leaves no misleading or missing issuer");
        const ScanRun twice = run_file(repaired.output, kind, policy, nullptr, format, copy_path, jobs);
        if (path == nullptr) {
            require(twice.output == repaired.output, "a second verifying repair changes nothing");
        } else {
            const std::string again_path = copy + ".again";
            write_file(again_path, twice.output);
            require(keyblocks(again_path) == keyblocks(copy), "a second verifying repair changes no keyblock");
            unlink(again_path.c_str());
        }
    }
    if (path != nullptr) unlink(copy.c_str());
}

// The brief report of a linting check, with and without --list-states: a
// line for each expired and revoked key where asked, else one per state with
// their count before the closing line; every other line alike.
void require_brief_states(const Bytes& input, std::optional<Format> format, Policy policy, const LintRules& rules) {
    const std::regex listed_state("fuzz: key [0-9A-F?]+: (expired on|revoked).*");
    const std::regex counted_state("fuzz: [0-9]+ keys? (expired|revoked) \\(.*names each\\)");
    std::vector<std::string> others[2];
    for (const bool listed : {false, true}) {
        KeyIndex index;
        LintContext lint{rules, nullptr};
        const Verification verification{false, &index, 1, &lint};
        MemorySource source(input.data(), input.size());
        MemorySink sink;
        BriefClosing closing{"fuzz"};
        closing.list_states = listed;
        BriefReport report(sink, "fuzz", closing, false);
        const ScanJobResult job =
            scan_job(source, report, nullptr, policy, "fuzz", TEST_WINDOW_SIZE, format, nullptr, nullptr, nullptr,
                     &verification);
        const bool ended = job.result == ScanResult::END && job.failed_items == 0 && !job.tampered;
        if (ended) {
            report.summary(job.totals);
        } else {
            report.failed(job.totals, "failed");
        }
        int64_t states = 0;
        std::istringstream lines(std::string(sink.bytes().begin(), sink.bytes().end()));
        for (std::string line; std::getline(lines, line);) {
            if (std::regex_match(line, listed ? listed_state : counted_state)) {
                ++states;
            } else {
                others[listed].push_back(line);
            }
        }
        const int64_t expected = listed ? job.totals.expired + job.totals.revoked
                                 : ended ? (job.totals.expired > 0 ? 1 : 0) + (job.totals.revoked > 0 ? 1 : 0)
                                         : 0;
        require(states == expected, listed ? "--list-states names each expired and revoked key"
                                           : "the brief report gives a line per state with its count");
    }
    require(others[0] == others[1], "--list-states changes nothing but the states' lines");
}

void require_lint_properties(const Bytes& input, std::optional<Format> format, Policy policy, unsigned jobs) {
    // Small limits, so that small inputs reach them.
    LintRules rules;
    rules.max_certifications = input.empty() ? 1 : input[0] % 4;
    rules.max_keyblock_octets = 2048;
    rules.now = 1700000000;
    const ScanRun checked = run_file(input, Mode::CHECK, policy, nullptr, format, nullptr, jobs, 0, &rules);
    const ScanRun plain = run_file(input, Mode::CHECK, policy, nullptr, format, nullptr, jobs);
    require(checked.totals.flagged >= plain.totals.flagged, "lint adds findings, and takes none away");
    require_brief_states(input, format, policy, rules);
    for (const Mode kind : {Mode::DROP, Mode::STRIP}) {
        const ScanRun repaired = run_file(input, kind, policy, nullptr, format, nullptr, jobs, 0, &rules);
        require_items_agree(checked, repaired);
        require(repaired.totals.expired == checked.totals.expired && repaired.totals.revoked == checked.totals.revoked,
                "a linting check and repair name the same expired and revoked keys");
        if (checked.result != ScanResult::END || checked.failed_items != 0) continue;
        // The copy keeps only what its key's owner must mend (and the
        // certifications of the keys it holds): a re-check finds no more.
        const ScanRun rechecked = run_file(repaired.output, Mode::CHECK, policy, nullptr, format, nullptr, jobs, 0, &rules);
        require(rechecked.result == ScanResult::END && rechecked.totals.flagged <= checked.totals.flagged,
                "a re-check of a linting repair finds no more than the check");
        const ScanRun twice = run_file(repaired.output, kind, policy, nullptr, format, nullptr, jobs, 0, &rules);
        require(twice.output == repaired.output, "a second linting repair changes nothing");
    }
}

void require_database_properties(const std::string& path, Policy policy) {
    const Bytes file = read_file(path);
    const ScanRun checked = run_file(file, Mode::CHECK, policy, nullptr, std::nullopt, path.c_str());
    const std::string copy = path + ".copy";
    const std::string again = path + ".again";
    const std::string live = path + ".live";
    for (const Mode kind : {Mode::DROP, Mode::STRIP}) {
        const ScanRun repaired = run_file(file, kind, policy, nullptr, std::nullopt, path.c_str());
        require_items_agree(checked, repaired);
        if (checked.result != ScanResult::END) continue;
        write_file(copy, repaired.output);
        require_copy_clean(checked, run_file(repaired.output, Mode::CHECK, policy, nullptr, std::nullopt, copy.c_str()));
        write_file(again, run_file(repaired.output, kind, policy, nullptr, std::nullopt, copy.c_str()).output);
        require(keyblocks(again) == keyblocks(copy), "repairing the database's copy changes no keyblock");
        if (kind != Mode::STRIP) continue;
        // Repaired where it lies, the database holds the copy's keyblocks.
        write_file(live, file);
        std::string why;
        // A copy that changed no keyblock writes nothing.
        const bool changed = keyblocks(copy) != keyblocks(path);
        require(apply_repaired_database(live.c_str(), path.c_str(), copy.c_str(), &why) ==
                    (changed ? Applied::DONE : Applied::UNCHANGED),
                "the stripped copy goes into the database it was made from, where it changed a keyblock");
        require(keyblocks(live) == keyblocks(copy), "the database repaired in place holds the copy's");
        require(changed || read_file(live) == file, "a copy that changed no keyblock leaves the database as it was");
    }
    unlink(copy.c_str());
    unlink(again.c_str());
    unlink(live.c_str());
}
