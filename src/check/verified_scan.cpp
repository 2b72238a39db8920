#include "check/verified_scan.hpp"

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "check/keyblock_verify.hpp"
#include "check/signature_verify.hpp"
#include "io/hex.hpp"

namespace {

// Keyblocks gathered ahead of the one being told, and the octets they may
// hold together (one keyblock, however large, always fits), per job: the
// window grows with the jobs, so that a large keyblock at its head leaves
// the other jobs work.
constexpr size_t KEYBLOCKS_AHEAD_PER_JOB = 64;
constexpr size_t OCTETS_AHEAD_PER_JOB = 1024 * 1024;

bool is_primary(uint8_t tag) { return tag == TAG_PUBLIC_KEY || tag == TAG_SECRET_KEY; }
bool is_subkey(uint8_t tag) { return tag == TAG_PUBLIC_SUBKEY || tag == TAG_SECRET_SUBKEY; }

// A key packet's key ID; zeros where it has none.
void key_id_of_body(const Packet& key, uint8_t key_id[KEY_ID_SIZE]) {
    const bool secret = key.header.tag == TAG_SECRET_KEY || key.header.tag == TAG_SECRET_SUBKEY;
    PublicKey read;
    if (!read_public_key(key.body, secret, &read) || !key_id_of(read, key_fingerprint(key.body, secret), key_id)) {
        memset(key_id, 0, KEY_ID_SIZE);
    }
}

// A bad signature's finding: its class and the issuer it names, else the
// key it was checked with, `signer`.
VerifyFinding bad_signature(ByteView body, const Packet& signer) {
    VerifyFinding finding{VerifyFindingKind::BAD_SIGNATURE, body};
    SignatureIssuer issuer;
    if (!read_signature_head(body, &finding.signature_class, &issuer)) {
        finding.signature_class = body.size > 1 ? body.data[1] : 0;
    }
    if (issuer.is_fingerprint || issuer.octets.size == KEY_ID_SIZE) {
        memcpy(finding.key_id, issuer.is_fingerprint ? key_id_of_fingerprint(issuer.octets) : issuer.octets.data,
               KEY_ID_SIZE);
    } else {
        key_id_of_body(signer, finding.key_id);
    }
    return finding;
}

// Whether the strict policy tells the issuer key ID `cut` takes out as an
// issuer mismatch.
bool tells_issuer_mismatch(const Packet& signature, const Cut& cut) {
    SignatureAreas areas{};
    if ((cut.type_octet & SUBPACKET_TYPE_MASK) != ISSUER_KEY_ID ||
        find_signature_areas(signature.body, &areas) != AreaResult::FOUND) {
        return false;
    }
    SubpacketWalk walk{areas.unhashed, areas.after};
    Subpacket subpacket{};
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        if (static_cast<size_t>(subpacket.whole.data - signature.body.data) == cut.offset) {
            return HashedIssuers(areas).names_another_key(subpacket);
        }
    }
    return false;
}

// Why a component is unjudged, in words for its finding.
void unjudged_reason(UnjudgedReason reason, const Packet& primary, char (&words)[64]) {
    std::string text;
    switch (reason) {
        case UnjudgedReason::KEY: {
            PublicKey key;
            const bool secret = primary.header.tag == TAG_SECRET_KEY;
            text = read_public_key(primary.body, secret, &key) ? unverified_key_words(key) : std::string();
            if (text.empty()) text = "an algorithm it does not verify";
            break;
        }
        case UnjudgedReason::UNREADABLE:
            text = "a key that does not read";
            break;
        case UnjudgedReason::CAPPED:
            text = "more keys to try than a signature is given";
            break;
        case UnjudgedReason::OVER_BUDGET:
            text = "over the work budget";
            break;
    }
    snprintf(words, sizeof words, "%s", text.c_str());
}

// A good signature's finding of its missing issuer, or the mark on its
// first misleading issuer's finding: the repair writes its signer's issuer.
void restore_issuer(const IssuerRestore& restore, const Packet& signature, std::vector<VerifyFinding>* findings,
                    size_t first_of_packet) {
    for (size_t f = first_of_packet; f < findings->size(); ++f) {
        VerifyFinding& misleading = (*findings)[f];
        if (misleading.kind != VerifyFindingKind::MISLEADING_ISSUER) continue;
        misleading.restores_issuer = true;
        memcpy(misleading.key_id, restore.signer_key_id, KEY_ID_SIZE);
        return;
    }
    VerifyFinding& finding = findings->emplace_back(VerifyFinding{VerifyFindingKind::ISSUER_MISSING, signature.body});
    finding.signature_class = signature.body.size > 1 ? signature.body.data[1] : 0;
    memcpy(finding.key_id, restore.signer_key_id, KEY_ID_SIZE);
    finding.signer_size = restore.signer.size;
    memcpy(finding.signer, restore.signer.octets, sizeof finding.signer);
    finding.restores_issuer = true;
}

// What a note says of the signature at `packet`.
std::string note_text(const KeyblockNote& note, const Packet& packet) {
    char text[192];
    uint8_t key_id[KEY_ID_SIZE] = {};
    uint8_t type = 0;
    SignatureIssuer issuer;
    if (read_signature_head(packet.body, &type, &issuer) && issuer.octets.size >= KEY_ID_SIZE) {
        memcpy(key_id, issuer.is_fingerprint ? key_id_of_fingerprint(issuer.octets) : issuer.octets.data, KEY_ID_SIZE);
    }
    const std::string by = to_hex(key_id, KEY_ID_SIZE);
    switch (note.kind) {
        case KeyblockNoteKind::CERTIFICATION_AFTER_SUBKEY:
        case KeyblockNoteKind::CERTIFICATION_BEFORE_USER_ID:
            snprintf(text, sizeof text, "has a certification (0x%02X by %s) %s that fits none of its user IDs: it is kept, unjudged",
                     note.signature_class, by.c_str(),
                     note.kind == KeyblockNoteKind::CERTIFICATION_AFTER_SUBKEY ? "after a subkey" : "before any user ID");
            break;
        case KeyblockNoteKind::BINDING_OUTSIDE_SUBKEY:
            snprintf(text, sizeof text, "has a subkey signature (0x%02X by %s) outside any subkey that fits none of its subkeys: it is kept, unjudged",
                     note.signature_class, by.c_str());
            break;
        case KeyblockNoteKind::OVER_BUDGET:
            snprintf(text, sizeof text, "asks more verification work than its size allows: the signatures past it are counted unsupported and kept");
            break;
    }
    return text;
}

}  // namespace

// One keyblock's packets as read, and what their verification found.
struct VerifiedScan::Keyblock {
    struct Entry {
        PacketHeader header;
        size_t header_size;
        size_t at;  // the header's first octet in `octets`
        size_t body_size;
        uint64_t offset;
    };
    std::vector<uint8_t> octets;
    std::vector<Entry> entries;
    bool verify = false;  // a primary key's keyblock, read to its end: to be judged
    KeyblockVerdicts verdicts;
    KeyblockLint lint;
    bool done = false;  // judged, or not to be
    std::vector<KeyblockPacket> packets;  // the packets as judged, reused

    // Ready for the next keyblock, keeping what was allocated.
    void clear() {
        octets.clear();
        entries.clear();
        verify = false;
        done = false;
    }

    void add(const Packet& packet) {
        const ByteView read = octets_as_read(packet);
        entries.push_back({packet.header, packet.header_size, octets.size(), packet.body.size, packet.offset});
        octets.insert(octets.end(), read.data, read.data + read.size);
    }
    Packet packet(size_t i) const {
        const Entry& e = entries[i];
        return {e.header, {octets.data() + e.at + e.header_size, e.body_size}, e.header_size, e.offset};
    }
    void run(const Verification& verification, const std::function<bool(const Packet&)>& repair_drops) {
        if (!verify) return;
        packets.clear();
        for (size_t i = 0; i < entries.size(); ++i) packets.push_back({entries[i].header.tag, packet(i).body});
        if (verification.verify) {
            std::vector<uint8_t> drops;
            if (repair_drops) {
                for (size_t i = 0; i < entries.size(); ++i) {
                    const Packet read = packet(i);
                    drops.push_back(read.header.tag == TAG_SIGNATURE && repair_drops(read) ? 1 : 0);
                }
            }
            const KeyIndex* index = verification.index;
            verdicts = verify_keyblock(
                packets,
                [index](const SignatureIssuer& issuer, const SignerFilter& filter, const CandidateCall& each) {
                    return index != nullptr ? index->find(issuer, filter, each) : Lookup::NONE;
                },
                drops);
        }
        if (verification.lint != nullptr) {
            lint = lint_keyblock(packets, verification.verify ? &verdicts : nullptr, *verification.lint);
        }
    }
};

// The threads that verify keyblocks while the scan reads and tells.
struct VerifiedScan::Workers {
    std::mutex mutex;
    std::condition_variable work;  // a keyblock to verify, or the end
    std::condition_variable done;  // a keyblock verified
    std::deque<Keyblock*> to_verify;
    bool ending = false;
    std::vector<std::thread> threads;

    Workers(unsigned jobs, const Verification& verification, const std::function<bool(const Packet&)>& repair_drops) {
        for (unsigned i = 0; i < jobs; ++i) {
            threads.emplace_back([this, &verification, &repair_drops] {
                std::unique_lock<std::mutex> lock(mutex);
                for (;;) {
                    work.wait(lock, [this] { return ending || !to_verify.empty(); });
                    if (to_verify.empty()) return;
                    Keyblock* keyblock = to_verify.front();
                    to_verify.pop_front();
                    lock.unlock();
                    keyblock->run(verification, repair_drops);
                    lock.lock();
                    keyblock->done = true;
                    done.notify_all();
                }
            });
        }
    }
    ~Workers() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ending = true;
        }
        work.notify_all();
        for (std::thread& thread : threads) thread.join();
    }
};

VerifiedScan::VerifiedScan(const Verification& verification, std::function<bool(const Packet&)> repair_drops,
                           KeyNote note)
    : verification_(verification), repair_drops_(std::move(repair_drops)), note_(std::move(note)) {
    if (verification_.jobs > 1) {
        workers_ = std::make_unique<Workers>(verification_.jobs, verification_, repair_drops_);
    }
}

VerifiedScan::~VerifiedScan() = default;

bool VerifiedScan::tell(Keyblock& keyblock, std::span<ScanEvents* const> consumers, Totals* totals, Policy policy,
                        bool* bad) {
    const KeyblockVerdicts& verdicts = keyblock.verdicts;
    const bool verified = keyblock.verify && verification_.verify;
    const bool linted = keyblock.verify && verification_.lint != nullptr;
    size_t lint_finding = 0;
    size_t subkey = 0;  // the subkey in hand, by packet index
    size_t unbound = 0;
    size_t unjudged = 0;
    size_t cut = 0;
    size_t restore = 0;
    size_t note = 0;
    std::vector<VerifyFinding> findings;
    for (size_t i = 0; i < keyblock.entries.size(); ++i) {
        const Packet packet = keyblock.packet(i);
        findings.clear();
        const uint8_t tag = packet.header.tag;
        if (is_subkey(tag)) subkey = i;
        if (verified && unbound < verdicts.unbound.size() && verdicts.unbound[unbound] == i) {
            ++unbound;
            VerifyFinding& finding = findings.emplace_back(VerifyFinding{
                is_subkey(tag) ? VerifyFindingKind::UNBOUND_SUBKEY : VerifyFindingKind::UNBOUND_USER_ID, {}});
            if (is_subkey(tag)) key_id_of_body(packet, finding.key_id);
        }
        if (verified && unjudged < verdicts.unjudged.size() && verdicts.unjudged[unjudged].packet == i) {
            VerifyFinding& finding = findings.emplace_back(VerifyFinding{
                is_subkey(tag) ? VerifyFindingKind::UNJUDGED_SUBKEY : VerifyFindingKind::UNJUDGED_USER_ID, {}});
            if (is_subkey(tag)) key_id_of_body(packet, finding.key_id);
            unjudged_reason(verdicts.unjudged[unjudged++].reason, keyblock.packet(0), finding.reason);
        }
        if (verified && verdicts.signatures[i] == SignatureStatus::BAD) {
            findings.push_back(bad_signature(packet.body, keyblock.packet(0)));
        }
        if (verified && verdicts.back_signature_bad[i]) {
            findings.push_back(bad_signature(embedded_signature(packet.body), keyblock.packet(subkey)));
        }
        const size_t first_cut_finding = findings.size();
        for (; verified && cut < verdicts.cuts.size() && verdicts.cuts[cut].packet == i; ++cut) {
            const Cut& taken = verdicts.cuts[cut];
            // The strict policy's issuer mismatch already takes such an
            // issuer key ID out, and is its one finding.
            if (taken.kind == CutKind::MISLEADING_ISSUER && policy == Policy::STRICT && tells_issuer_mismatch(packet, taken)) {
                continue;
            }
            VerifyFinding& finding = findings.emplace_back(VerifyFinding{
                taken.kind == CutKind::MISLEADING_ISSUER ? VerifyFindingKind::MISLEADING_ISSUER
                                                         : VerifyFindingKind::STRAY_EMBEDDED_SIGNATURE,
                packet.body});
            finding.signature_class = packet.body.size > 1 ? packet.body.data[1] : 0;
            finding.subpacket_offset = taken.offset;
            finding.subpacket_type_octet = taken.type_octet;
            finding.signer_size = taken.signer.size;
            memcpy(finding.signer, taken.signer.octets, sizeof finding.signer);
        }
        for (; verified && restore < verdicts.restores.size() && verdicts.restores[restore].packet == i; ++restore) {
            restore_issuer(verdicts.restores[restore], packet, &findings, first_cut_finding);
        }
        bool left_out = (verified && verdicts.left_out[i]) || (linted && keyblock.lint.left_out[i]);
        for (; linted && lint_finding < keyblock.lint.findings.size() && keyblock.lint.findings[lint_finding].packet == i;
             ++lint_finding) {
            findings.push_back(keyblock.lint.findings[lint_finding].finding);
        }
        if (!tell_packet(packet, consumers, totals, policy, findings, left_out, bad, Malformed::TRIMMED)) return false;
        if (*bad) return true;
        // The verdicts are counted with their packet: a keyblock the scan
        // stops inside counts only what it told.
        if (verified) {
            count_status(verdicts.signatures[i], &totals->signatures);
            count_status(verdicts.back_signatures[i], &totals->signatures);
        }
        for (; verified && note < verdicts.notes.size() && verdicts.notes[note].packet == i; ++note) {
            if (note_) note_(keyblock.packet(0), note_text(verdicts.notes[note], packet));
        }
    }
    // A key whose repair leaves out what it has of its own, and keeps no
    // good self-signature: the repair copies it all the same.
    const bool lost = std::find(verdicts.left_out.begin(), verdicts.left_out.end(), true) != verdicts.left_out.end();
    if (verified && lost && !verdicts.self_signed && repair_drops_ && note_) {
        note_(keyblock.packet(0), "is left with no good self-signature");
    }
    return true;
}

ScanResult VerifiedScan::scan(PacketReader& reader, std::span<ScanEvents* const> consumers, Totals* totals,
                              Policy policy) {
    totals->verified = totals->verified || verification_.verify;
    if (verification_.lint != nullptr) totals->linted = true;
    // The keyblocks read and not yet told, in input order.
    struct {
        std::deque<std::unique_ptr<Keyblock>> keyblocks;
        size_t octets = 0;
    } ahead;
    bool bad = false;
    // Keyblocks told, kept for those to come.
    std::vector<std::unique_ptr<Keyblock>> spare;
    const size_t keyblocks_ahead = workers_ ? KEYBLOCKS_AHEAD_PER_JOB * verification_.jobs : 0;
    const size_t octets_ahead = workers_ ? OCTETS_AHEAD_PER_JOB * verification_.jobs : 0;
    // Tells the keyblocks read until at most `keep` are ahead, each once
    // it is verified.
    const auto drain = [&](size_t keep) {
        while (!ahead.keyblocks.empty() && (ahead.keyblocks.size() > keep || ahead.octets > octets_ahead)) {
            Keyblock& front = *ahead.keyblocks.front();
            if (workers_) {
                // Rather than wait, the scan verifies a keyblock itself.
                std::unique_lock<std::mutex> lock(workers_->mutex);
                while (!front.done && !workers_->to_verify.empty()) {
                    Keyblock* waiting = workers_->to_verify.front();
                    workers_->to_verify.pop_front();
                    lock.unlock();
                    waiting->run(verification_, repair_drops_);
                    lock.lock();
                    waiting->done = true;
                }
                workers_->done.wait(lock, [&front] { return front.done; });
            }
            const bool told = tell(front, consumers, totals, policy, &bad);
            ahead.octets -= front.octets.size();
            // Told: kept for a keyblock to come, with its memory.
            std::unique_ptr<Keyblock> told_keyblock = std::move(ahead.keyblocks.front());
            ahead.keyblocks.pop_front();
            told_keyblock->clear();
            spare.push_back(std::move(told_keyblock));
            if (!told || bad) return false;
        }
        return true;
    };
    const auto submit = [&](std::unique_ptr<Keyblock> keyblock) {
        ahead.octets += keyblock->octets.size();
        Keyblock* submitted = keyblock.get();
        ahead.keyblocks.push_back(std::move(keyblock));
        if (!workers_ || !submitted->verify) {
            submitted->run(verification_, repair_drops_);
            submitted->done = true;
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(workers_->mutex);
            workers_->to_verify.push_back(submitted);
        }
        workers_->work.notify_one();
    };
    // Whatever is left ahead when the scan ends early waits for its
    // verification, so that no worker holds a keyblock that is gone.
    const auto finish = [&](ScanResult result) {
        if (workers_) {
            std::unique_lock<std::mutex> lock(workers_->mutex);
            for (Keyblock* unclaimed : workers_->to_verify) unclaimed->done = true;
            workers_->to_verify.clear();
            for (const auto& keyblock : ahead.keyblocks) {
                Keyblock* waited = keyblock.get();
                workers_->done.wait(lock, [waited] { return waited->done; });
            }
        }
        if (bad) return ScanResult::BAD_SIGNATURE;
        return result;
    };

    const auto fresh = [&spare] {
        if (spare.empty()) return std::make_unique<Keyblock>();
        std::unique_ptr<Keyblock> reused = std::move(spare.back());
        spare.pop_back();
        return reused;
    };
    auto current = fresh();
    Packet packet{};
    for (;;) {
        const ReadResult read = reader.next(&packet);
        if (read != ReadResult::PACKET) {
            // A keyblock the input breaks off inside is told as read.
            const ScanResult result = scan_result_of(read, reader);
            if (result != ScanResult::END) current->verify = false;
            if (!current->entries.empty()) submit(std::move(current));
            return finish(drain(0) ? result : ScanResult::STOPPED);
        }
        if (is_primary(packet.header.tag)) {
            if (!current->entries.empty()) {
                submit(std::move(current));
                current = fresh();
                if (!drain(keyblocks_ahead)) return finish(ScanResult::STOPPED);
            }
            current->verify = true;
        }
        current->add(packet);
    }
}
