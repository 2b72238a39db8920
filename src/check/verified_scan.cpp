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
// Keyblocks are handed to the workers in batches of this many, or of this
// many octets.
constexpr size_t BATCH_KEYBLOCKS = 32;
constexpr size_t BATCH_OCTETS = 256 * 1024;

bool is_primary(uint8_t tag) { return tag == TAG_PUBLIC_KEY || tag == TAG_SECRET_KEY; }
bool is_subkey(uint8_t tag) { return tag == TAG_PUBLIC_SUBKEY || tag == TAG_SECRET_SUBKEY; }

// A key packet's key ID; zeros where it has none.
void key_id_of_body(const Packet& key, uint8_t key_id[KEY_ID_SIZE]) {
    // A secret key's body goes on after its public part, so both the parser and the fingerprint
    // must know which kind they are given.
    const bool secret = key.header.tag == TAG_SECRET_KEY || key.header.tag == TAG_SECRET_SUBKEY;
    PublicKey read;
    if (!read_public_key(key.body, secret, &read) || !key_id_of(read, key_fingerprint(key.body, secret), key_id)) {
        memset(key_id, 0, KEY_ID_SIZE);
    }
}

// A bad signature's finding: its class and the issuer it names, else the
// key it was checked with, of `signer_key_id`.
VerifyFinding bad_signature(ByteView body, const uint8_t (&signer_key_id)[KEY_ID_SIZE]) {
    VerifyFinding finding{VerifyFindingKind::BAD_SIGNATURE, body};
    SignatureIssuer issuer;
    if (!read_signature_head(body, &finding.signature_class, &issuer)) {
        finding.signature_class = body.size > 1 ? body.data[1] : 0;
    }
    if (issuer.is_fingerprint || issuer.octets.size == KEY_ID_SIZE) {
        memcpy(finding.key_id, issuer.is_fingerprint ? key_id_of_fingerprint(issuer.octets) : issuer.octets.data,
               KEY_ID_SIZE);
    } else {
        memcpy(finding.key_id, signer_key_id, KEY_ID_SIZE);
    }
    return finding;
}

// Whether the strict policy tells the issuer key ID `cut` takes out as an
// issuer mismatch.
bool tells_issuer_mismatch(const Packet& signature, const Cut& cut) {
    // The critical bit is masked off first, so a critical issuer key ID is recognised as well.
    SignatureAreas areas{};
    if ((cut.type_octet & SUBPACKET_TYPE_MASK) != ISSUER_KEY_ID ||
        find_signature_areas(signature.body, &areas) != AreaResult::FOUND) {
        return false;
    }
    SubpacketWalk walk{areas.unhashed, areas.after};
    Subpacket subpacket{};
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        // A cut's offset counts from the start of the signature body, so the subpacket's address,
        // length field included, is turned into the same measure before comparing.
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
std::string note_text(KeyblockNoteKind kind, const Packet& packet) {
    char text[192];
    uint8_t key_id[KEY_ID_SIZE] = {};
    uint8_t type = 0;
    SignatureIssuer issuer;
    const bool read = read_signature_head(packet.body, &type, &issuer);
    if (read && issuer.octets.size >= KEY_ID_SIZE) {
        memcpy(key_id, issuer.is_fingerprint ? key_id_of_fingerprint(issuer.octets) : issuer.octets.data, KEY_ID_SIZE);
    }
    if (!read) type = 0;
    const std::string by = to_hex(key_id, KEY_ID_SIZE);
    switch (kind) {
        case KeyblockNoteKind::CERTIFICATION_AFTER_SUBKEY:
        case KeyblockNoteKind::CERTIFICATION_BEFORE_USER_ID:
            snprintf(text, sizeof text, "has a certification (0x%02X by %s) %s that fits none of its user IDs: it is kept, unjudged",
                     type, by.c_str(),
                     kind == KeyblockNoteKind::CERTIFICATION_AFTER_SUBKEY ? "after a subkey" : "before any user ID");
            break;
        case KeyblockNoteKind::BINDING_OUTSIDE_SUBKEY:
            snprintf(text, sizeof text, "has a subkey signature (0x%02X by %s) outside any subkey that fits none of its subkeys: it is kept, unjudged",
                     type, by.c_str());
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
    PacketStore store;
    bool verify = false;  // a primary key's keyblock, read to its end: to be judged
    bool failed = false;  // its packets could not be kept, or read back
    KeyblockJudgement verdicts;
    KeyblockLint lint;
    bool done = false;    // judged, or not to be
    bool queued = false;  // handed to the workers

    // Ready for the next keyblock, keeping at most `kept` octets of the
    // store's memory.
    void clear(size_t kept) {
        store.clear(kept);
        verify = false;
        failed = false;
        done = false;
        queued = false;
    }

    void add(const Packet& packet) { failed = !store.add(packet) || failed; }
    void run(const Verification& verification, const std::function<bool(const Packet&)>& repair_drops) {
        failed = !store.seal() || failed;
        if (!verify || failed) return;
        const RepairDrops drops = [&repair_drops](size_t, const Packet& signature) { return repair_drops(signature); };
        if (verification.verify) {
            const KeyIndex* index = verification.index;
            failed = !judge_keyblock(
                store,
                [index](const SignatureIssuer& issuer, const SignerFilter& filter, const CandidateCall& each) {
                    return index != nullptr ? index->find(issuer, filter, each) : Lookup::NONE;
                },
                repair_drops ? &drops : nullptr, nullptr, &verdicts);
        }
        if (verification.lint != nullptr && !failed) {
            failed = !lint_keyblock(store, verification.verify ? &verdicts : nullptr, *verification.lint, &lint,
                                    repair_drops ? &drops : nullptr);
        }
    }
};

// The threads that verify keyblocks while the scan reads and tells.
struct VerifiedScan::Workers {
    std::mutex mutex;
    std::condition_variable work;  // a keyblock to verify, or the end
    std::condition_variable done;  // a keyblock verified
    std::deque<Keyblock*> to_verify;
    Keyblock* awaited = nullptr;  // what the scan waits for, if anything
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
                    if (keyblock == awaited) done.notify_all();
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
        // The scan verifies too, while it waits: jobs - 1 threads beside it.
        workers_ = std::make_unique<Workers>(verification_.jobs - 1, verification_, repair_drops_);
    }
}

// Defined here, where Keyblock and Workers are complete types, as deleting them through a
// unique_ptr requires.
VerifiedScan::~VerifiedScan() = default;

bool VerifiedScan::tell(Keyblock& keyblock, std::span<ScanEvents* const> consumers, Totals* totals, Policy policy,
                        bool* bad) {
    const KeyblockJudgement& verdicts = keyblock.verdicts;
    const bool verified = keyblock.verify && verification_.verify;
    const bool linted = keyblock.verify && verification_.lint != nullptr;
    // The primary, held for what its findings name.
    std::vector<uint8_t> primary_scratch;
    Packet primary{};
    uint8_t primary_key_id[KEY_ID_SIZE] = {};
    uint8_t subkey_key_id[KEY_ID_SIZE] = {};  // the subkey in hand's
    if (keyblock.verify && !keyblock.store.fetch(0, &primary, &primary_scratch)) {
        keyblock.failed = true;
        return false;
    }
    if (verified) key_id_of_body(primary, primary_key_id);
    bool lost = false;
    std::vector<VerifyFinding> findings;
    std::vector<Cut> cuts;
    PacketStore::Cursor cursor(keyblock.store);
    Packet packet{};
    while (cursor.next(&packet)) {
        const size_t i = cursor.position() - 1;
        findings.clear();
        const uint8_t tag = packet.header.tag;
        const PacketVerdict* verdict = verified ? &verdicts.packets[i] : nullptr;
        if (verified && is_subkey(tag)) key_id_of_body(packet, subkey_key_id);
        if (verdict != nullptr && verdict->has(MARK_UNBOUND)) {
            VerifyFinding& finding = findings.emplace_back(VerifyFinding{
                is_subkey(tag) ? VerifyFindingKind::UNBOUND_SUBKEY : VerifyFindingKind::UNBOUND_USER_ID, {}});
            if (is_subkey(tag)) memcpy(finding.key_id, subkey_key_id, KEY_ID_SIZE);
        }
        if (verdict != nullptr && verdict->has(MARK_UNJUDGED)) {
            VerifyFinding& finding = findings.emplace_back(VerifyFinding{
                is_subkey(tag) ? VerifyFindingKind::UNJUDGED_SUBKEY : VerifyFindingKind::UNJUDGED_USER_ID, {}});
            if (is_subkey(tag)) memcpy(finding.key_id, subkey_key_id, KEY_ID_SIZE);
            unjudged_reason(verdict->unjudged_reason(), primary, finding.reason);
        }
        if (verdict != nullptr && verdict->status == SignatureStatus::BAD) {
            findings.push_back(bad_signature(packet.body, primary_key_id));
        }
        if (verdict != nullptr && verdict->back == SignatureStatus::BAD) {
            findings.push_back(bad_signature(embedded_signature(packet.body), subkey_key_id));
        }
        const size_t first_cut_finding = findings.size();
        std::optional<IssuerRestore> restore;
        cuts.clear();
        if (verdict != nullptr) restore = signature_repairs(verdicts, i, packet.body, &cuts);
        for (const Cut& taken : cuts) {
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
        if (restore) restore_issuer(*restore, packet, &findings, first_cut_finding);
        const bool verify_left_out = verdict != nullptr && verdict->has(MARK_LEFT_OUT);
        lost = lost || verify_left_out;
        const bool left_out = verify_left_out || (linted && keyblock.lint.left_out(i));
        if (linted && i == 0) {
            findings.insert(findings.end(), keyblock.lint.key_findings.begin(), keyblock.lint.key_findings.end());
        }
        if (linted && (keyblock.lint.marks[i] & LINT_WEAK) != 0) {
            findings.push_back(weak_digest_finding(packet.body, keyblock.lint.marks[i], verification_.lint->rules));
        }
        if (!tell_packet(packet, consumers, totals, policy, findings, left_out, bad, Malformed::TRIMMED)) return false;
        if (*bad) return true;
        // The verdicts are counted with their packet: a keyblock the scan
        // stops inside counts only what it told.
        if (verdict != nullptr) {
            count_status(verdict->status, &totals->signatures);
            count_status(verdict->back, &totals->signatures);
            if (note_ && verdict->has(MARK_NOTED)) note_(primary, note_text(verdict->note_kind(), packet));
            if (note_ && i == verdicts.over_budget_at) note_(primary, note_text(KeyblockNoteKind::OVER_BUDGET, packet));
        }
    }
    if (cursor.position() != keyblock.store.count()) {
        keyblock.failed = true;
        return false;
    }
    // A key whose repair leaves out what it has of its own, and keeps no
    // good self-signature: the repair copies it all the same.
    if (verified && lost && !keeps_self_signature(verdicts) && repair_drops_ && note_) {
        note_(primary, "is left with no good self-signature");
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
    bool no_room = false;  // a keyblock could not be kept, or read back
    // Keyblocks told, kept for those to come.
    std::vector<std::unique_ptr<Keyblock>> spare;
    const size_t keyblocks_ahead = workers_ ? KEYBLOCKS_AHEAD_PER_JOB * verification_.jobs : 0;
    // One thread holds a keyblock or two at a time: each keeps what memory
    // it had; the many a window holds keep what a common one needs.
    const size_t kept_memory = workers_ ? PacketStore::KEPT_CAPACITY : PacketStore::MEMORY_LIMIT;
    const size_t octets_ahead = workers_ ? OCTETS_AHEAD_PER_JOB * verification_.jobs : 0;
    // Tells the keyblocks read until at most `keep` are ahead, each once
    // it is verified.
    // The keyblocks read and not yet handed to the workers: handed over a
    // batch at a time, so that a worker wakes once for many small ones.
    std::vector<Keyblock*> batch;
    size_t batch_octets = 0;
    const auto hand_over = [&] {
        if (batch.empty()) return;
        {
            const std::lock_guard<std::mutex> lock(workers_->mutex);
            workers_->to_verify.insert(workers_->to_verify.end(), batch.begin(), batch.end());
        }
        for (Keyblock* handed : batch) handed->queued = true;
        if (batch.size() == 1) {
            workers_->work.notify_one();
        } else {
            workers_->work.notify_all();
        }
        batch.clear();
        batch_octets = 0;
    };
    const auto drain = [&](size_t keep) {
        while (!ahead.keyblocks.empty() && (ahead.keyblocks.size() > keep || ahead.octets > octets_ahead)) {
            Keyblock& front = *ahead.keyblocks.front();
            if (workers_) {
                // The batch the front waits in goes now.
                if (front.verify && !front.queued) hand_over();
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
                if (!front.done) {
                    workers_->awaited = &front;
                    workers_->done.wait(lock, [&front] { return front.done; });
                    workers_->awaited = nullptr;
                }
            }
            const bool told = !front.failed && tell(front, consumers, totals, policy, &bad) && !front.failed;
            no_room = no_room || front.failed;
            ahead.octets -= front.store.octets();
            // Told: kept for a keyblock to come, with its memory.
            std::unique_ptr<Keyblock> told_keyblock = std::move(ahead.keyblocks.front());
            ahead.keyblocks.pop_front();
            told_keyblock->clear(kept_memory);
            spare.push_back(std::move(told_keyblock));
            if (!told || bad) return false;
        }
        return true;
    };
    const auto submit = [&](std::unique_ptr<Keyblock> keyblock) {
        ahead.octets += keyblock->store.octets();
        Keyblock* submitted = keyblock.get();
        ahead.keyblocks.push_back(std::move(keyblock));
        if (!workers_ || !submitted->verify) {
            submitted->run(verification_, repair_drops_);
            submitted->done = true;
            return;
        }
        batch.push_back(submitted);
        batch_octets += submitted->store.octets();
        if (batch.size() == BATCH_KEYBLOCKS || batch_octets >= BATCH_OCTETS) hand_over();
    };
    // Whatever is left ahead when the scan ends early waits for its
    // verification, so that no worker holds a keyblock that is gone.
    const auto finish = [&](ScanResult result) {
        if (workers_) {
            std::unique_lock<std::mutex> lock(workers_->mutex);
            for (Keyblock* unclaimed : batch) unclaimed->done = true;
            batch.clear();
            for (Keyblock* unclaimed : workers_->to_verify) unclaimed->done = true;
            workers_->to_verify.clear();
            for (const auto& keyblock : ahead.keyblocks) {
                Keyblock* waited = keyblock.get();
                workers_->awaited = waited;
                workers_->done.wait(lock, [waited] { return waited->done; });
            }
            workers_->awaited = nullptr;
        }
        if (no_room) return ScanResult::NO_ROOM;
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
            if (current->store.count() != 0) submit(std::move(current));
            return finish(drain(0) ? result : ScanResult::STOPPED);
        }
        if (is_primary(packet.header.tag)) {
            if (current->store.count() != 0) {
                submit(std::move(current));
                current = fresh();
                if (!drain(keyblocks_ahead)) return finish(ScanResult::STOPPED);
            }
            current->verify = true;
        }
        current->add(packet);
    }
}
