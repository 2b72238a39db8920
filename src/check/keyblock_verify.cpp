#include "check/keyblock_verify.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "packet/key_fingerprint.hpp"
#include "check/key_index.hpp"
#include "packet/packet_header.hpp"

namespace {

constexpr uint8_t EMBEDDED_SIGNATURE = 32;
constexpr uint8_t V3_SIGNATURE_KEY_ID = 7;  // where a version-3 signature names its issuer

enum SignatureClass : uint8_t {
    CERTIFICATION_FIRST = 0x10,
    CERTIFICATION_LAST = 0x13,
    ATTESTATION = 0x16,
    SUBKEY_BINDING = 0x18,
    PRIMARY_KEY_BINDING = 0x19,
    DIRECT_KEY = 0x1F,
    KEY_REVOCATION = 0x20,
    SUBKEY_REVOCATION = 0x28,
    CERTIFICATION_REVOCATION = 0x30,
};

bool is_certification(uint8_t type) {
    return (type >= CERTIFICATION_FIRST && type <= CERTIFICATION_LAST) || type == CERTIFICATION_REVOCATION;
}

SignatureStatus status_of(SignatureVerdict verdict) {
    switch (verdict) {
        case SignatureVerdict::GOOD:
            return SignatureStatus::GOOD;
        case SignatureVerdict::BAD:
            return SignatureStatus::BAD;
        case SignatureVerdict::UNSUPPORTED:
            break;
    }
    return SignatureStatus::UNSUPPORTED;
}

// How many unhashed issuer subpackets, and how many embedded signatures
// of one binding, are tried: more are not judged.
constexpr size_t MAX_HINTS = 4;
constexpr size_t MAX_EMBEDDED = 4;
constexpr uint8_t KEY_FLAGS = 27;
constexpr uint8_t KEY_FLAG_SIGN = 0x02;
constexpr uint8_t CREATION_TIME = 2;
constexpr size_t V3_CREATED = 3;

// What only a self-signature says (RFC 9580, 5.2.3): key expiration time,
// preferred symmetric, hash, compression and AEAD algorithms, revocation
// key, key server preferences, preferred key server, primary user ID, key
// flags, features.
bool is_self_signature_subpacket(uint8_t type) {
    switch (type) {
        case 9: case 11: case 12: case 21: case 22: case 23: case 24: case 25: case 27: case 30: case 34: case 39:
            return true;
        default:
            return false;
    }
}

uint32_t big_endian_32(const uint8_t* t) {
    return uint32_t{t[0]} << 24 | uint32_t{t[1]} << 16 | uint32_t{t[2]} << 8 | t[3];
}

// A signature's class, the issuer it names for display, and who it names
// as its maker: the hashed area's issuer fingerprint, else its issuer key
// ID (a version-3 signature's key ID), else the unhashed area's issuers,
// which are only hints; and when it says it was made.
struct SignatureHead {
    uint8_t type = 0;
    // Its hashed area says what only a self-signature says: a key
    // expiration time, key flags, preferences, features, a primary user ID
    // or a revocation key.
    bool says_self = false;
    SignatureIssuer issuer;
    SignatureAreas areas{};
    bool has_areas = false;
    SignerFilter filter;
    SignatureIssuer hashed;
    SignatureIssuer hints[MAX_HINTS];
    size_t hint_count = 0;
    bool hints_left = false;  // more than MAX_HINTS
    uint32_t created = 0;
};

SignatureIssuer issuer_of(const Subpacket& subpacket) {
    const ByteView fingerprint = issuer_fingerprint(subpacket);
    if (fingerprint.size != 0) return {fingerprint, true};
    if (is_issuer_key_id(subpacket) && subpacket.data.size == KEY_ID_SIZE) return {subpacket.data, false};
    return {};
}

bool read_head(ByteView body, SignatureHead* head) {
    if (body.size < 2) return false;
    if (body.data[0] == 3 || body.data[0] == 2) {
        constexpr size_t V3_ALGORITHM = V3_SIGNATURE_KEY_ID + KEY_ID_SIZE;
        if (body.size <= V3_ALGORITHM) return false;
        head->type = body.data[2];
        head->issuer = {{body.data + V3_SIGNATURE_KEY_ID, KEY_ID_SIZE}, false};
        head->hashed = head->issuer;
        head->filter = {body.data[0], body.data[V3_ALGORITHM]};
        head->created = big_endian_32(body.data + V3_CREATED);
        return true;
    }
    if (find_signature_areas(body, &head->areas) != AreaResult::FOUND) return false;
    head->has_areas = true;
    head->type = head->areas.type;
    head->issuer = signature_issuer(head->areas);
    head->filter = {head->areas.version, body.data[2]};
    SignatureIssuer hashed_key_id;
    bool dated = false;
    SubpacketWalk walk{head->areas.hashed, head->areas.after};
    Subpacket subpacket{};
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        const uint8_t subpacket_type = subpacket.type_octet & SUBPACKET_TYPE_MASK;
        if (subpacket_type == CREATION_TIME && subpacket.data.size == 4 && !dated) {
            dated = true;
            head->created = big_endian_32(subpacket.data.data);
        }
        head->says_self = head->says_self || is_self_signature_subpacket(subpacket_type);
        const SignatureIssuer named = issuer_of(subpacket);
        if (named.is_fingerprint && !head->hashed.is_fingerprint) head->hashed = named;
        if (named.octets.size != 0 && !named.is_fingerprint && hashed_key_id.octets.size == 0) hashed_key_id = named;
    }
    if (head->hashed.octets.size == 0) head->hashed = hashed_key_id;
    walk = {head->areas.unhashed, head->areas.after};
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        const SignatureIssuer named = issuer_of(subpacket);
        if (named.octets.size == 0) continue;
        if (head->hint_count == MAX_HINTS) {
            head->hints_left = true;
            break;
        }
        head->hints[head->hint_count++] = named;
    }
    return true;
}

// Whether `issuer` names `key` (of `fingerprint`, `key_id`).
bool names_key(const SignatureIssuer& issuer, const Fingerprint& fingerprint, const uint8_t* key_id) {
    if (issuer.is_fingerprint) {
        return issuer.octets.size == fingerprint.size && memcmp(issuer.octets.data, fingerprint.octets, fingerprint.size) == 0;
    }
    return issuer.octets.size == KEY_ID_SIZE && key_id != nullptr && memcmp(issuer.octets.data, key_id, KEY_ID_SIZE) == 0;
}

bool same_fingerprint(const Fingerprint& a, const Fingerprint& b) {
    return a.size != 0 && a.size == b.size && memcmp(a.octets, b.octets, a.size) == 0;
}

// Whether a subkey its binding binds can sign: its key flags, else its
// algorithm.
bool can_sign(const SignatureAreas& binding, const PublicKey& subkey) {
    SubpacketWalk walk{binding.hashed, binding.after};
    Subpacket subpacket{};
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        if ((subpacket.type_octet & SUBPACKET_TYPE_MASK) == KEY_FLAGS && subpacket.data.size != 0) {
            return (subpacket.data.data[0] & KEY_FLAG_SIGN) != 0;
        }
    }
    switch (subkey.algorithm) {
        case 1: case 3: case 17: case 19: case 22: case 27: case 28:
            return true;
        default:
            return false;
    }
}

// What a component is, for what binds it.
struct Component {
    size_t packet = 0;
    uint8_t tag = 0;  // 0: none yet
    SignedComponent signed_part;
    PublicKey subkey;  // a subkey's
    bool subkey_read = false;
    bool bound = false;
    bool undecided = false;      // a signature of the primary over it could not be judged
    UnjudgedReason undecided_why = UnjudgedReason::KEY;
    bool good_binding = false;   // a subkey's: a good binding
    bool clean_binding = false;  // a good binding whose primary-key binding is not bad
    bool kept = false;           // a good signature that binds it and that a repair keeps
    bool kept_undecided = false;  // an unsupported one of the primary's that a repair keeps
    uint32_t newest_self = 0;    // when its newest good self-certification was made
};

// A verdict and, where it is good, who made the signature; where the
// primary could not judge it, why.
struct Judged {
    SignatureStatus status = SignatureStatus::NO_KEY;
    bool by_primary = false;
    bool deferred = false;  // the primary is yet to be tried
    UnjudgedReason why = UnjudgedReason::KEY;
    Fingerprint signer;
    uint8_t signer_key_id[KEY_ID_SIZE] = {};
};

// The keys a try is charged to: the primary's own signatures, or what
// other keys may have made.
enum class Pool : uint8_t { SELF, OTHERS };

// Work granted and spent in one pool.
struct Budget {
    uint64_t granted = 0;
    uint64_t spent = 0;
};

// Judges a keyblock's signatures, each with the keys that may have made
// it, within the keyblock's budget of work: each octet read grants its
// share to both pools, and each try spends from the pool of its key.
class Judge {
public:
    Judge(const PublicKey& primary, const Fingerprint& fingerprint, const SignerLookup& signers,
          const PreparedObserver* observe)
        : primary_(primary), fingerprint_(fingerprint), signers_(signers), observe_(observe) {
        has_key_id_ = primary.version != 0 && key_id_of(primary, fingerprint, key_id_);
    }

    // The octets of a packet read: their share of work in each pool.
    void grant(size_t octets) {
        self_.granted += octets * SELF_WORK_PER_OCTET;
        others_.granted += octets * OTHERS_WORK_PER_OCTET;
    }
    // However small the key, the primary can judge one signature of its own:
    // what its octets bring is topped up to one operation.
    void grant_one_self_signature() { self_.granted = std::max(self_.granted, verification_cost(primary_)); }
    // A new signature: the operations it may ask with other keys start anew.
    void begin_signature() { other_operations_ = 0; }

    // One try: `signature` as made by `signer`. Where it is unsupported,
    // why() says why.
    SignatureStatus verify(ByteView signature, const PublicKey& signer, const SignedComponent& component, Pool pool) {
        Budget& budget = pool == Pool::SELF ? self_ : others_;
        if (pool == Pool::OTHERS && other_operations_ == MAX_OTHER_OPERATIONS) return unsupported(UnjudgedReason::CAPPED);
        const uint64_t hashing = hashing_cost(primary_.public_part.size + component.body.size + signature.size);
        if (!spend(&budget, hashing)) return unsupported(UnjudgedReason::OVER_BUDGET);
        const PreparedSignature prepared = prepare_signature(signature, signer, primary_, component);
        if (prepared.verdict == SignatureVerdict::UNSUPPORTED) return unsupported(UnjudgedReason::KEY);
        if (prepared.verdict != SignatureVerdict::GOOD) return status_of(prepared.verdict);
        if (!spend(&budget, verification_cost(signer))) return unsupported(UnjudgedReason::OVER_BUDGET);
        if (pool == Pool::OTHERS) ++other_operations_;
        if (observe_ != nullptr) (*observe_)(prepared);
        const SignatureStatus status = status_of(check_prepared(prepared));
        if (status == SignatureStatus::UNSUPPORTED) why_ = UnjudgedReason::KEY;
        return status;
    }
    UnjudgedReason why() const { return why_; }

    // The primary's alone.
    Judged by_primary(ByteView signature, const SignedComponent& component) {
        Judged judged;
        judged.status = verify(signature, primary_, component, Pool::SELF);
        judged.by_primary = true;
        judged.why = why_;
        name_primary(&judged);
        return judged;
    }

    // A signature the primary or another key may have made: judged with
    // the key its hashed area names, or, where it names none, with every
    // key its unhashed area names and the primary (first where a hint
    // names it, else last: the hash prefix does not tell the signer, so
    // each try costs an operation). Bad only where every key that may
    // have made it was tried and failed. Where `may_defer` and the hints
    // name only keys the input lacks, the primary is not tried: the
    // verdict is NO_KEY and `deferred`, for the caller to try the primary
    // where it may bind what the signature is about.
    Judged judge(ByteView signature, const SignatureHead& head, const SignedComponent& component,
                 bool may_defer = false) {
        Judged judged;
        bool tried = false;
        bool undecided = head.hints_left && head.hashed.octets.size == 0;
        bool missing = false;
        bool primary_tried = false;
        bool primary_undecided = false;
        UnjudgedReason primary_why = UnjudgedReason::KEY;
        const auto try_primary = [&] {
            if (primary_tried) return false;
            primary_tried = tried = true;
            const SignatureStatus status = verify(signature, primary_, component, Pool::SELF);
            if (status == SignatureStatus::GOOD) {
                judged.status = status;
                judged.by_primary = true;
                name_primary(&judged);
                return true;
            }
            primary_undecided = status == SignatureStatus::UNSUPPORTED;
            primary_why = why_;
            undecided = undecided || primary_undecided;
            return false;
        };
        const auto names_primary = [&](const SignatureIssuer& issuer) {
            return names_key(issuer, fingerprint_, has_key_id_ ? key_id_ : nullptr);
        };
        const auto try_named = [&](const SignatureIssuer& issuer) {
            const bool primary_named = names_primary(issuer);
            if (primary_named) {
                if (try_primary()) return true;
                if (issuer.is_fingerprint) return false;
            }
            const Lookup found = signers_(issuer, head.filter, [&](const PublicKey& key, const Fingerprint& fingerprint) {
                if (same_fingerprint(fingerprint, fingerprint_)) return false;
                tried = true;
                const SignatureStatus status = verify(signature, key, component, Pool::OTHERS);
                if (status == SignatureStatus::GOOD) {
                    judged.status = status;
                    judged.signer = fingerprint;
                    if (!key_id_of(key, fingerprint, judged.signer_key_id)) memset(judged.signer_key_id, 0, KEY_ID_SIZE);
                    return true;
                }
                undecided = undecided || status == SignatureStatus::UNSUPPORTED;
                // Past its operations, a signature tries no more keys.
                return status == SignatureStatus::UNSUPPORTED && why_ == UnjudgedReason::CAPPED;
            });
            undecided = undecided || found == Lookup::CAPPED;
            missing = missing || (found == Lookup::NONE && !primary_named);
            return judged.status == SignatureStatus::GOOD;
        };
        if (head.hashed.octets.size != 0) {
            if (try_named(head.hashed)) return judged;
        } else {
            bool hinted = false;
            for (size_t i = 0; i < head.hint_count; ++i) hinted = hinted || names_primary(head.hints[i]);
            if (hinted && try_primary()) return judged;
            for (size_t i = 0; i < head.hint_count; ++i) {
                if (try_named(head.hints[i])) return judged;
            }
            if (may_defer && !tried && missing && !undecided) {
                judged.deferred = true;
                return judged;  // NO_KEY
            }
            if (try_primary()) return judged;
        }
        judged.status = undecided ? SignatureStatus::UNSUPPORTED
                        : !tried || missing ? SignatureStatus::NO_KEY
                                            : SignatureStatus::BAD;
        // Where the primary could not judge it, it may be the primary's.
        judged.by_primary = primary_undecided;
        judged.why = primary_why;
        return judged;
    }

    // Whether a pool ran out, and at which signature first.
    bool over_budget() const { return over_budget_; }

private:
    SignatureStatus unsupported(UnjudgedReason why) {
        why_ = why;
        if (why == UnjudgedReason::OVER_BUDGET) over_budget_ = true;
        return SignatureStatus::UNSUPPORTED;
    }
    static bool spend(Budget* budget, uint64_t cost) {
        if (cost > budget->granted - budget->spent) return false;
        budget->spent += cost;
        return true;
    }
    void name_primary(Judged* judged) const {
        judged->signer = fingerprint_;
        if (has_key_id_) memcpy(judged->signer_key_id, key_id_, KEY_ID_SIZE);
    }

    const PublicKey& primary_;
    const Fingerprint& fingerprint_;
    const SignerLookup& signers_;
    Budget self_;
    Budget others_;
    size_t other_operations_ = 0;
    UnjudgedReason why_ = UnjudgedReason::KEY;
    bool over_budget_ = false;
    const PreparedObserver* observe_;
    uint8_t key_id_[KEY_ID_SIZE] = {};
    bool has_key_id_ = false;
};

// An embedded signature of a binding's areas.
struct Embedded {
    ByteView body;
    size_t offset;  // of the subpacket, in the binding's body
    uint8_t type_octet;
    bool unhashed;
};

// The first MAX_EMBEDDED embedded signatures of a binding, hashed area
// first; how many.
size_t embedded_signatures(ByteView body, const SignatureAreas& areas, Embedded (&embedded)[MAX_EMBEDDED]) {
    size_t count = 0;
    for (const bool unhashed : {false, true}) {
        SubpacketWalk walk{unhashed ? areas.unhashed : areas.hashed, areas.after};
        Subpacket subpacket{};
        while (count < MAX_EMBEDDED && next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
            if ((subpacket.type_octet & SUBPACKET_TYPE_MASK) != EMBEDDED_SIGNATURE || subpacket.data.size == 0) continue;
            embedded[count++] = {subpacket.data, static_cast<size_t>(subpacket.whole.data - body.data),
                                 subpacket.type_octet, unhashed};
        }
    }
    return count;
}

constexpr uint8_t NO_EMBEDDED = 7;
constexpr uint8_t DETAIL_NOTE_SHIFT = 2;
constexpr uint8_t DETAIL_CHOSEN_SHIFT = 4;

// The makers of a keyblock's good signatures, each named once.
class Signers {
public:
    explicit Signers(std::vector<SignerKey>* keys) : keys_(keys) {}
    // 1 + where the maker of `judged` stands.
    uint32_t place(const Judged& judged) {
        const Fingerprint& wanted = judged.signer;
        if (last_ != 0 && same_fingerprint((*keys_)[last_ - 1].fingerprint, wanted)) return last_;
        std::string key(reinterpret_cast<const char*>(wanted.octets), wanted.size);
        const auto [it, added] = places_.try_emplace(std::move(key), static_cast<uint32_t>(keys_->size() + 1));
        if (added) {
            SignerKey& signer = keys_->emplace_back();
            signer.fingerprint = wanted;
            memcpy(signer.key_id, judged.signer_key_id, KEY_ID_SIZE);
        }
        return last_ = it->second;
    }

private:
    std::vector<SignerKey>* keys_;
    std::map<std::string, uint32_t> places_;
    uint32_t last_ = 0;
};

// Where a vector that grew for a large keyblock gives its memory back.
template <typename T>
void clear_keeping_little(std::vector<T>* vector) {
    constexpr size_t KEPT = 64 * 1024;
    if (vector->capacity() * sizeof(T) > KEPT) {
        std::vector<T>().swap(*vector);
    } else {
        vector->clear();
    }
}

}  // namespace

bool read_signature_head(ByteView body, uint8_t* type, SignatureIssuer* issuer) {
    SignatureHead head;
    if (!read_head(body, &head)) return false;
    *type = head.type;
    *issuer = head.issuer;
    return true;
}

ByteView embedded_signature(ByteView binding) {
    SignatureAreas areas{};
    if (find_signature_areas(binding, &areas) != AreaResult::FOUND) return {};
    for (const ByteView area : {areas.hashed, areas.unhashed}) {
        SubpacketWalk walk{area, areas.after};
        Subpacket subpacket{};
        while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
            SignatureHead back;
            if ((subpacket.type_octet & SUBPACKET_TYPE_MASK) == EMBEDDED_SIGNATURE && read_head(subpacket.data, &back) &&
                back.type == PRIMARY_KEY_BINDING) {
                return subpacket.data;
            }
        }
    }
    return {};
}

void KeyblockJudgement::clear() {
    clear_keeping_little(&packets);
    clear_keeping_little(&signers);
    over_budget_at = SIZE_MAX;
    good = bad = no_key = unsupported = 0;
}

bool judge_keyblock(const PacketStore& store, const SignerLookup& signers, const RepairDrops* drops,
                    const PreparedObserver* observe, KeyblockJudgement* judgement) {
    KeyblockJudgement& verdicts = *judgement;
    verdicts.clear();
    const size_t count = store.count();
    if (count == 0) return true;
    verdicts.packets.resize(count);
    std::vector<PacketVerdict>& packets = verdicts.packets;
    Signers makers(&verdicts.signers);
    const auto mark = [&](size_t i, uint16_t marks) { packets[i].marks |= marks; };
    const auto marked = [&](size_t i, PacketMark one) { return packets[i].has(one); };

    // A first walk: every packet's type, what a repair drops, the primary,
    // and the user IDs, user attributes and subkeys that a signature
    // standing outside them may be over, with where they stand.
    struct Placed {
        size_t packet;
        PacketStore::Ref ref;
    };
    std::vector<Placed> user_ids;
    std::vector<Placed> subkeys;  // those that read
    std::vector<uint8_t> primary_body;
    {
        PacketStore::Cursor cursor(store);
        Packet packet{};
        PacketStore::Ref ref = 0;
        while (cursor.next(&packet, &ref)) {
            const size_t i = cursor.position() - 1;
            const uint8_t tag = packet.header.tag;
            packets[i].tag = tag;
            if (i == 0) primary_body.assign(packet.body.data, packet.body.data + packet.body.size);
            if (i != 0 && (tag == TAG_USER_ID || tag == TAG_USER_ATTRIBUTE)) {
                user_ids.push_back({i, ref});
            } else if (i != 0 && (tag == TAG_PUBLIC_SUBKEY || tag == TAG_SECRET_SUBKEY)) {
                PublicKey subkey;
                if (read_public_key(packet.body, tag == TAG_SECRET_SUBKEY, &subkey)) subkeys.push_back({i, ref});
            } else if (tag == TAG_SIGNATURE && drops != nullptr && *drops && (*drops)(i, packet)) {
                mark(i, MARK_DROPPED);
            }
        }
        if (cursor.position() != count) return false;
    }
    const auto dropped = [&](size_t i) { return marked(i, MARK_DROPPED); };
    const ByteView primary_view{primary_body.data(), primary_body.size()};
    const bool secret = packets[0].tag == TAG_SECRET_KEY;
    PublicKey primary{};
    const bool primary_read = (packets[0].tag == TAG_PUBLIC_KEY || secret) && read_public_key(primary_view, secret, &primary);
    // A key that does not read leaves what was read of it behind: nothing
    // of it is looked at.
    if (!primary_read) primary = PublicKey{};
    const Fingerprint primary_fingerprint = key_fingerprint(primary_view, secret);
    Judge judge(primary, primary_fingerprint, signers, observe);
    judge.grant(primary_view.size);
    if (primary_read) judge.grant_one_self_signature();
    bool read_failed = false;

    // The good signatures standing outside what they are about, with the
    // component each fits.
    struct Fit {
        size_t packet;
        size_t fits;
    };
    std::vector<Fit> fits;
    // The component in hand, its body held for its signatures; and where
    // it stands, for a second look at its certifications.
    std::optional<Component> current;
    std::vector<uint8_t> current_body;
    PacketStore::Ref current_ref = 0;
    size_t deferred = 0;  // its certifications the primary is yet to try
    const auto good_signature = [&](size_t i, const Judged& judged) {
        packets[i].signer = judged.signer.size != 0 ? makers.place(judged) : 0;
    };
    // A good signature's issuers, which a repair corrects.
    const auto judge_issuers = [&](size_t i, const SignatureHead& head, const Judged& judged) {
        if (head.has_areas && judged.status == SignatureStatus::GOOD) mark(i, MARK_ISSUERS);
    };
    const auto undecided_by_primary = [&](size_t i, UnjudgedReason why) {
        current->undecided = true;
        current->undecided_why = why;
        current->kept_undecided = current->kept_undecided || (!marked(i, MARK_LEFT_OUT) && !dropped(i));
    };
    // The component in hand ends before the packet `end`.
    const auto close = [&](size_t end) {
        if (!current) return;
        // The primary tries what only missing keys were named for where
        // nothing else binds the component, or where it is newer than the
        // self-certification that binds it and says what only a
        // self-signature says: a renamed newer one would otherwise stand
        // unjudged, and gpg would read the older one. (Certifications by
        // others say none of it, so that they cost no try.)
        PacketStore::Cursor again(store, current_ref, current->packet);
        Packet packet{};
        while (deferred != 0 && again.next(&packet)) {
            const size_t i = again.position() - 1;
            if (!marked(i, MARK_DEFERRED)) continue;
            --deferred;
            SignatureHead head;
            if (!read_head(packet.body, &head)) continue;
            const bool needed = (!current->bound && !current->undecided) ||
                                (current->bound && head.says_self && head.created > current->newest_self);
            if (!needed) continue;
            judge.begin_signature();
            const Judged judged = judge.by_primary(packet.body, current->signed_part);
            if (judged.status == SignatureStatus::NO_KEY || judged.status == SignatureStatus::BAD) continue;
            --verdicts.no_key;
            count_status(judged.status, &verdicts);
            packets[i].status = judged.status;
            if (judged.status == SignatureStatus::GOOD) {
                good_signature(i, judged);
                mark(i, MARK_BY_PRIMARY | MARK_SELF_SIGNATURE);
                current->bound = true;
                current->kept = current->kept || !dropped(i);
                current->newest_self = std::max(current->newest_self, head.created);
                judge_issuers(i, head, judged);
            } else if (!current->bound) {
                undecided_by_primary(i, judged.why);
            }
        }
        read_failed = read_failed || deferred != 0;
        deferred = 0;
        const size_t at = current->packet;
        const bool unbound = !current->bound && !current->undecided;
        if (unbound) mark(at, MARK_UNBOUND);
        if (!current->bound && current->undecided) {
            mark(at, MARK_UNJUDGED);
            packets[at].detail = static_cast<uint8_t>(current->undecided_why);
        }
        // gpg lets no subkey sign whose bindings all carry a broken
        // primary-key binding: what a subkey taken from another key shows.
        const bool taken = current->good_binding && !current->clean_binding;
        // Nothing a repair keeps binds it, or, where nothing good binds it,
        // leaves it undecided: a part bound by good signatures the repair
        // leaves out goes with them, whatever else it has.
        const bool orphaned = !current->kept && !(current->kept_undecided && !current->bound);
        if (unbound || taken || orphaned) {
            mark(at, MARK_LEFT_OUT);
            for (size_t i = at + 1; i < end; ++i) {
                if (marked(i, MARK_ABOUT)) mark(i, MARK_LEFT_OUT);
            }
        }
    };
    // The back-signature of the binding at `i`: the first embedded
    // signature of class 0x19 that the subkey made, hashed area first;
    // required where the subkey can sign. Every other embedded signature
    // of the unhashed area is an addition that a repair takes out.
    const auto back_signature = [&](size_t i, ByteView body, const SignatureHead& head, const PublicKey& subkey,
                                    const SignedComponent& signed_part) {
        Embedded embedded[MAX_EMBEDDED];
        const size_t found = embedded_signatures(body, head.areas, embedded);
        size_t chosen = found;
        SignatureStatus status = SignatureStatus::NOT_A_SIGNATURE;
        for (size_t e = 0; e < found; ++e) {
            SignatureHead back;
            if (!read_head(embedded[e].body, &back) || back.type != PRIMARY_KEY_BINDING) continue;
            const SignatureStatus tried = judge.verify(embedded[e].body, subkey, signed_part, Pool::SELF);
            if (chosen == found || tried == SignatureStatus::GOOD) {
                chosen = e;
                status = tried;
            }
            if (tried == SignatureStatus::GOOD) break;
        }
        const bool required = can_sign(head.areas, subkey);
        if (chosen != found && (required || status == SignatureStatus::GOOD)) {
            packets[i].back = status;
            count_status(status, &verdicts);
        }
        mark(i, MARK_EMBEDDED | (status == SignatureStatus::BAD ? MARK_CHOSEN_BAD : 0));
        packets[i].detail = static_cast<uint8_t>((packets[i].detail & ((1 << DETAIL_CHOSEN_SHIFT) - 1)) |
                                                 (chosen == found ? NO_EMBEDDED : chosen) << DETAIL_CHOSEN_SHIFT);
    };
    const auto back_bad = [&](size_t i) { return packets[i].back == SignatureStatus::BAD; };
    // A signature standing outside what it is about: good where it fits
    // one of the MAX_OUTSIDE_TRIES components of its kind nearest to it,
    // else unjudged, with a note.
    std::vector<uint8_t> outside_scratch;
    const auto judge_outside = [&](size_t i, ByteView body, const SignatureHead& head, KeyblockNoteKind note,
                                   Judged* found) {
        const bool binding = note == KeyblockNoteKind::BINDING_OUTSIDE_SUBKEY;
        mark(i, MARK_OUTSIDE | (binding ? MARK_OUTSIDE_BINDING : 0));
        const std::vector<Placed>& parts = binding ? subkeys : user_ids;
        // The parts stand in packet order: the nearest are found from where
        // the signature would stand among them, outwards.
        const size_t after_first =
            static_cast<size_t>(std::lower_bound(parts.begin(), parts.end(), i,
                                                 [](const Placed& part, size_t at) { return part.packet < at; }) -
                                parts.begin());
        size_t after = after_first;
        size_t before = after_first;
        for (size_t t = 0; t < MAX_OUTSIDE_TRIES && (before > 0 || after < parts.size()); ++t) {
            const bool left = before > 0 && (after == parts.size() || i - parts[before - 1].packet <= parts[after].packet - i);
            const Placed& part = parts[left ? --before : after++];
            Packet fetched{};
            if (!store.fetch(part.ref, &fetched, &outside_scratch)) {
                read_failed = true;
                break;
            }
            PublicKey subkey;
            SignedComponent component{fetched.header.tag, fetched.body};
            if (binding) {
                if (!read_public_key(fetched.body, fetched.header.tag == TAG_SECRET_SUBKEY, &subkey)) continue;
                component = {TAG_PUBLIC_SUBKEY, subkey.public_part};
            }
            const Judged judged = binding ? judge.by_primary(body, component) : judge.judge(body, head, component);
            if (judged.status == SignatureStatus::GOOD) {
                // A binding is judged as it would be after its subkey: its
                // back-signature, and what else its unhashed area embeds.
                if (binding && head.type == SUBKEY_BINDING && head.has_areas) back_signature(i, body, head, subkey, component);
                if (!back_bad(i)) judge_issuers(i, head, judged);
                *found = judged;
                fits.push_back({i, part.packet});
                return SignatureStatus::GOOD;
            }
        }
        mark(i, MARK_NOTED);
        packets[i].detail = static_cast<uint8_t>(packets[i].detail | static_cast<uint8_t>(note) << DETAIL_NOTE_SHIFT);
        return SignatureStatus::UNSUPPORTED;
    };

    PacketStore::Cursor cursor(store);
    Packet packet{};
    PacketStore::Ref ref = 0;
    if (!cursor.next(&packet)) return false;  // the primary
    while (!read_failed && cursor.next(&packet, &ref)) {
        const size_t i = cursor.position() - 1;
        const ByteView body = packet.body;
        const uint8_t tag = packet.header.tag;
        judge.grant(body.size);
        if (tag == TAG_USER_ID || tag == TAG_USER_ATTRIBUTE || tag == TAG_PUBLIC_SUBKEY || tag == TAG_SECRET_SUBKEY) {
            close(i);
            current_body.assign(body.data, body.data + body.size);
            current_ref = ref;
            const ByteView held{current_body.data(), current_body.size()};
            if (tag == TAG_USER_ID || tag == TAG_USER_ATTRIBUTE) {
                current = Component{i, tag, {tag, held}, {}};
            } else {
                current = Component{i, TAG_PUBLIC_SUBKEY, {}, {}};
                current->subkey_read = read_public_key(held, tag == TAG_SECRET_SUBKEY, &current->subkey);
                current->signed_part = {TAG_PUBLIC_SUBKEY, current->subkey.public_part};
            }
            continue;
        }
        if (tag != TAG_SIGNATURE) continue;

        judge.begin_signature();
        SignatureStatus status = SignatureStatus::BAD;
        SignatureHead head;
        const bool on_subkey = current && current->tag == TAG_PUBLIC_SUBKEY;
        const bool on_user = current && current->tag != TAG_PUBLIC_SUBKEY;
        bool by_primary = false;
        UnjudgedReason why = UnjudgedReason::KEY;
        Judged judged;
        if (!read_head(body, &head)) {
            status = SignatureStatus::BAD;
        } else if (!primary_read) {
            // Any signature may be the primary's, which does not read.
            status = SignatureStatus::UNSUPPORTED;
            by_primary = true;
            why = UnjudgedReason::UNREADABLE;
        } else if (head.type == DIRECT_KEY || head.type == KEY_REVOCATION) {
            // The primary's where it names the primary; a designated
            // revoker's or another key's where it names that key.
            judged = judge.judge(body, head, {});
            status = judged.status;
            by_primary = judged.by_primary;
            judge_issuers(i, head, judged);
        } else if (head.type == SUBKEY_BINDING || head.type == SUBKEY_REVOCATION) {
            if (!on_subkey) {
                status = judge_outside(i, body, head, KeyblockNoteKind::BINDING_OUTSIDE_SUBKEY, &judged);
                if (status == SignatureStatus::GOOD && judged.by_primary) mark(i, MARK_BY_PRIMARY);
            } else if (!current->subkey_read) {
                // A subkey that does not read may be bound all the same.
                status = SignatureStatus::UNSUPPORTED;
                by_primary = true;
                why = UnjudgedReason::UNREADABLE;
            } else {
                // A binding is the primary's alone; a subkey revocation may
                // also be a designated revoker's, and is never deferred.
                judged = head.type == SUBKEY_BINDING ? judge.by_primary(body, current->signed_part)
                                                     : judge.judge(body, head, current->signed_part);
                status = judged.status;
                by_primary = judged.by_primary;
                why = judged.why;
                if (head.type == SUBKEY_BINDING && head.has_areas) {
                    back_signature(i, body, head, current->subkey, current->signed_part);
                }
                if (!back_bad(i)) judge_issuers(i, head, judged);
            }
        } else if (is_certification(head.type)) {
            if (!on_user) {
                status = judge_outside(i, body, head,
                                       current ? KeyblockNoteKind::CERTIFICATION_AFTER_SUBKEY
                                               : KeyblockNoteKind::CERTIFICATION_BEFORE_USER_ID,
                                       &judged);
                if (status == SignatureStatus::GOOD && judged.by_primary) mark(i, MARK_BY_PRIMARY);
            } else {
                // A certification revocation is never deferred.
                judged = judge.judge(body, head, current->signed_part, head.type != CERTIFICATION_REVOCATION);
                status = judged.status;
                by_primary = judged.by_primary;
                why = judged.why;
                if (judged.deferred) {
                    mark(i, MARK_DEFERRED);
                    ++deferred;
                }
                judge_issuers(i, head, judged);
            }
        } else if (head.type == ATTESTATION && on_user) {
            // An attestation of the certifications its owner approves on a
            // user ID: the primary's alone.
            judged = judge.by_primary(body, current->signed_part);
            status = judged.status;
            by_primary = true;
        } else {
            status = SignatureStatus::UNSUPPORTED;
            // An attestation outside a user ID stands outside what it is
            // about, and fits none.
            if (head.type == ATTESTATION) mark(i, MARK_OUTSIDE);
        }
        if (judge.over_budget() && verdicts.over_budget_at == SIZE_MAX) verdicts.over_budget_at = i;
        packets[i].status = status;
        if (status == SignatureStatus::GOOD) good_signature(i, judged);
        count_status(status, &verdicts);
        if (status == SignatureStatus::BAD || back_bad(i)) mark(i, MARK_LEFT_OUT);
        if (by_primary && status == SignatureStatus::GOOD) mark(i, MARK_BY_PRIMARY | MARK_SELF_SIGNATURE);
        const bool about = current && (on_subkey ? head.type == SUBKEY_BINDING || head.type == SUBKEY_REVOCATION
                                                 : on_user && is_certification(head.type));
        // An attestation is about its user ID too, and goes with it, though
        // it binds nothing.
        if (!about && !(on_user && head.type == ATTESTATION)) continue;
        mark(i, MARK_ABOUT);
        if (!about) continue;
        if (by_primary && status == SignatureStatus::GOOD) {
            current->bound = true;
            if (head.type == SUBKEY_BINDING) {
                current->good_binding = true;
                current->clean_binding = current->clean_binding || !back_bad(i);
            }
            if (head.type >= CERTIFICATION_FIRST && head.type <= CERTIFICATION_LAST) {
                current->newest_self = std::max(current->newest_self, head.created);
            }
            current->kept = current->kept || (!marked(i, MARK_LEFT_OUT) && !dropped(i));
        }
        if (by_primary && status == SignatureStatus::UNSUPPORTED) undecided_by_primary(i, why);
    }
    if (!read_failed && cursor.position() != count) read_failed = true;
    if (read_failed) return false;
    close(count);
    if (read_failed) return false;
    // A signature standing outside what it is about goes with what it fits,
    // and where the component in hand goes, with it too when the copy would
    // put it after another component of its kind, which would then judge
    // it: a copy re-checked finds what the input had.
    size_t in_hand = 0;
    size_t kept = 0;  // the last component the copy keeps
    size_t next_fit = 0;
    for (size_t i = 1; i < count; ++i) {
        const uint8_t tag = packets[i].tag;
        if (tag == TAG_USER_ID || tag == TAG_USER_ATTRIBUTE || tag == TAG_PUBLIC_SUBKEY || tag == TAG_SECRET_SUBKEY) {
            in_hand = i;
            if (!marked(i, MARK_LEFT_OUT)) kept = i;
            continue;
        }
        if (!marked(i, MARK_OUTSIDE)) continue;
        const size_t fit = next_fit < fits.size() && fits[next_fit].packet == i ? fits[next_fit++].fits : 0;
        const uint8_t kept_tag = packets[kept].tag;
        const bool lands_on = kept != 0 && (marked(i, MARK_OUTSIDE_BINDING)
                                                ? kept_tag == TAG_PUBLIC_SUBKEY || kept_tag == TAG_SECRET_SUBKEY
                                                : kept_tag == TAG_USER_ID || kept_tag == TAG_USER_ATTRIBUTE);
        if ((fit != 0 && marked(fit, MARK_LEFT_OUT)) ||
            (in_hand != 0 && marked(in_hand, MARK_LEFT_OUT) && lands_on && kept != fit)) {
            mark(i, MARK_LEFT_OUT);
        }
    }
    for (size_t i = 1; i < count; ++i) {
        if (packets[i].tag == TAG_TRUST && marked(i - 1, MARK_LEFT_OUT)) mark(i, MARK_LEFT_OUT);
    }
    return true;
}

std::optional<IssuerRestore> signature_repairs(const KeyblockJudgement& judgement, size_t packet, ByteView body,
                                               std::vector<Cut>* cuts) {
    const PacketVerdict& verdict = judgement.packets[packet];
    const size_t first = cuts->size();
    std::optional<IssuerRestore> restore;
    SignatureHead head;
    if (!verdict.has(MARK_ISSUERS) && !verdict.has(MARK_EMBEDDED)) return restore;
    if (!read_head(body, &head) || !head.has_areas) return restore;
    // Every unhashed embedded signature but the binding's good
    // back-signature; none where the back-signature is bad, since the
    // binding goes whole.
    if (verdict.has(MARK_EMBEDDED) && verdict.back != SignatureStatus::BAD) {
        Embedded embedded[MAX_EMBEDDED];
        const size_t count = embedded_signatures(body, head.areas, embedded);
        for (size_t e = 0; e < count; ++e) {
            const bool kept = e == verdict.chosen_embedded() && !verdict.has(MARK_CHOSEN_BAD);
            if (!embedded[e].unhashed || kept) continue;
            cuts->push_back({packet, embedded[e].offset, embedded[e].type_octet, CutKind::STRAY_EMBEDDED, {}});
        }
    }
    // What a good signature's issuers say: every unhashed issuer naming
    // another key than the one that made it is cut; and where the hashed
    // area names no issuer and nothing left in the unhashed area names the
    // signer, the repair writes the signer's issuer back, as its maker
    // wrote it.
    const SignerKey* signer = judgement.signer(packet);
    if (verdict.has(MARK_ISSUERS) && signer != nullptr) {
        bool named_signer = false;
        bool named_any = false;
        SubpacketWalk walk{head.areas.unhashed, head.areas.after};
        Subpacket subpacket{};
        while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
            const SignatureIssuer named = issuer_of(subpacket);
            if (named.octets.size == 0) continue;
            named_any = true;
            if (names_key(named, signer->fingerprint, signer->key_id)) {
                named_signer = true;
                continue;
            }
            cuts->push_back({packet, static_cast<size_t>(subpacket.whole.data - body.data), subpacket.type_octet,
                             CutKind::MISLEADING_ISSUER, signer->fingerprint});
        }
        if (head.hashed.octets.size == 0 && !named_signer && signer->fingerprint.size != 0) {
            restore = IssuerRestore{packet, signer->fingerprint, {}, !named_any};
            memcpy(restore->signer_key_id, signer->key_id, KEY_ID_SIZE);
        }
    }
    std::sort(cuts->begin() + static_cast<std::ptrdiff_t>(first), cuts->end(),
              [](const Cut& a, const Cut& b) { return a.offset < b.offset; });
    return restore;
}

bool keeps_self_signature(const KeyblockJudgement& judgement) {
    return std::any_of(judgement.packets.begin(), judgement.packets.end(), [](const PacketVerdict& verdict) {
        return verdict.has(MARK_SELF_SIGNATURE) && !verdict.has(MARK_LEFT_OUT) && !verdict.has(MARK_DROPPED);
    });
}

KeyblockVerdicts verify_keyblock(std::span<const KeyblockPacket> packets, const SignerLookup& signers,
                                 std::span<const uint8_t> repair_drops, const PreparedObserver* observe,
                                 size_t memory_limit) {
    KeyblockVerdicts verdicts;
    const size_t count = packets.size();
    verdicts.signatures.assign(count, SignatureStatus::NOT_A_SIGNATURE);
    verdicts.signers.assign(count, Fingerprint{});
    verdicts.by_primary.assign(count, false);
    verdicts.back_signatures.assign(count, SignatureStatus::NOT_A_SIGNATURE);
    verdicts.back_signature_bad.assign(count, false);
    verdicts.left_out.assign(count, false);
    PacketStore store(memory_limit);
    for (const KeyblockPacket& packet : packets) {
        if (!store.add(packet.tag, packet.body)) return verdicts;
    }
    const RepairDrops drops = [&](size_t i, const Packet&) { return i < repair_drops.size() && repair_drops[i] != 0; };
    KeyblockJudgement judgement;
    if (!store.seal() || !judge_keyblock(store, signers, &drops, observe, &judgement)) return verdicts;
    for (size_t i = 0; i < count; ++i) {
        const PacketVerdict& verdict = judgement.packets[i];
        verdicts.signatures[i] = verdict.status;
        if (const SignerKey* signer = judgement.signer(i)) verdicts.signers[i] = signer->fingerprint;
        verdicts.by_primary[i] = verdict.has(MARK_BY_PRIMARY);
        verdicts.back_signatures[i] = verdict.back;
        verdicts.back_signature_bad[i] = verdict.back == SignatureStatus::BAD;
        verdicts.left_out[i] = verdict.has(MARK_LEFT_OUT);
        if (verdict.has(MARK_UNBOUND)) verdicts.unbound.push_back(i);
        if (verdict.has(MARK_UNJUDGED)) verdicts.unjudged.push_back({i, verdict.unjudged_reason()});
        uint8_t type = 0;
        SignatureIssuer issuer;
        if (verdict.has(MARK_NOTED) && read_signature_head(packets[i].body, &type, &issuer)) {
            verdicts.notes.push_back({i, verdict.note_kind(), type});
        }
        if (i == judgement.over_budget_at) verdicts.notes.push_back({i, KeyblockNoteKind::OVER_BUDGET, 0});
        if (const std::optional<IssuerRestore> restore = signature_repairs(judgement, i, packets[i].body, &verdicts.cuts)) {
            verdicts.restores.push_back(*restore);
        }
    }
    verdicts.self_signed = keeps_self_signature(judgement);
    verdicts.good = judgement.good;
    verdicts.bad = judgement.bad;
    verdicts.no_key = judgement.no_key;
    verdicts.unsupported = judgement.unsupported;
    return verdicts;
}
