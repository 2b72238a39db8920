#include "check/keyblock_verify.hpp"

#include <cstring>
#include <optional>

#include "check/key_fingerprint.hpp"
#include "check/key_index.hpp"
#include "packet/packet_header.hpp"

namespace {

constexpr uint8_t EMBEDDED_SIGNATURE = 32;
constexpr uint8_t V3_SIGNATURE_KEY_ID = 7;  // where a version-3 signature names its issuer

enum SignatureClass : uint8_t {
    CERTIFICATION_FIRST = 0x10,
    CERTIFICATION_LAST = 0x13,
    SUBKEY_BINDING = 0x18,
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

void count(SignatureStatus status, KeyblockVerdicts* verdicts) {
    switch (status) {
        case SignatureStatus::GOOD:
            ++verdicts->good;
            break;
        case SignatureStatus::BAD:
            ++verdicts->bad;
            break;
        case SignatureStatus::NO_KEY:
            ++verdicts->no_key;
            break;
        case SignatureStatus::UNSUPPORTED:
            ++verdicts->unsupported;
            break;
        case SignatureStatus::NOT_A_SIGNATURE:
            break;
    }
}

// A signature's class and the issuer it names.
struct SignatureHead {
    uint8_t type = 0;
    SignatureIssuer issuer;
    SignatureAreas areas{};
    bool has_areas = false;
};

bool read_head(ByteView body, SignatureHead* head) {
    if (body.size < 2) return false;
    if (body.data[0] == 3 || body.data[0] == 2) {
        if (body.size < V3_SIGNATURE_KEY_ID + KEY_ID_SIZE) return false;
        head->type = body.data[2];
        head->issuer = {{body.data + V3_SIGNATURE_KEY_ID, KEY_ID_SIZE}, false};
        return true;
    }
    if (find_signature_areas(body, &head->areas) != AreaResult::FOUND) return false;
    head->has_areas = true;
    head->type = head->areas.type;
    head->issuer = signature_issuer(head->areas);
    return true;
}

// The embedded primary-key binding a subkey binding carries: its hashed
// area first.
ByteView embedded_in(const SignatureAreas& areas) {
    for (const ByteView area : {areas.hashed, areas.unhashed}) {
        SubpacketWalk walk{area, areas.after};
        Subpacket subpacket{};
        while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
            if ((subpacket.type_octet & SUBPACKET_TYPE_MASK) == EMBEDDED_SIGNATURE && subpacket.data.size != 0) {
                return subpacket.data;
            }
        }
    }
    return {};
}

// Whether `issuer` names `key` (of `fingerprint`; a version-3 key by its
// key ID alone), or names none.
bool names_key(const SignatureIssuer& issuer, const PublicKey& key, const Fingerprint& fingerprint) {
    if (issuer.octets.size == 0) return true;
    const ByteView own{fingerprint.octets, fingerprint.size};
    if (issuer.is_fingerprint) {
        return issuer.octets.size == own.size && memcmp(issuer.octets.data, own.data, own.size) == 0;
    }
    uint8_t key_id[KEY_ID_SIZE];
    return key_id_of(key, fingerprint, key_id) && memcmp(issuer.octets.data, key_id, KEY_ID_SIZE) == 0;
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
    bool good_binding = false;   // a subkey's: a good binding
    bool clean_binding = false;  // a good binding whose primary-key binding is not bad
    bool kept = false;           // a good signature that binds it and that a repair keeps
    bool kept_undecided = false;  // an unsupported one of the primary's that a repair keeps
};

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
    return embedded_in(areas);
}

KeyblockVerdicts verify_keyblock(std::span<const KeyblockPacket> packets, const SignerLookup& signers,
                                 std::span<const uint8_t> repair_drops, const PreparedObserver* observe) {
    const auto verify = [observe](ByteView signature, const PublicKey& signer, const PublicKey& primary,
                                                const SignedComponent& component) {
        const PreparedSignature prepared = prepare_signature(signature, signer, primary, component);
        if (observe != nullptr && prepared.verdict == SignatureVerdict::GOOD) (*observe)(prepared);
        return check_prepared(prepared);
    };
    const auto dropped = [&](size_t i) { return i < repair_drops.size() && repair_drops[i] != 0; };
    KeyblockVerdicts verdicts;
    verdicts.signatures.assign(packets.size(), SignatureStatus::NOT_A_SIGNATURE);
    verdicts.back_signature_bad.assign(packets.size(), false);
    verdicts.left_out.assign(packets.size(), false);
    if (packets.empty()) return verdicts;
    const bool secret = packets[0].tag == TAG_SECRET_KEY;
    PublicKey primary;
    const bool primary_read = (packets[0].tag == TAG_PUBLIC_KEY || secret) &&
                              read_public_key(packets[0].body, secret, &primary);
    const Fingerprint primary_fingerprint = key_fingerprint(packets[0].body, secret);

    std::optional<Component> current;
    // The signatures in the component in hand that are about it, as a
    // repair leaves them out with it.
    std::vector<size_t> about_component;
    std::vector<size_t> good_by_primary;
    const auto close = [&] {
        if (!current) return;
        const bool unbound = primary_read && !current->bound && !current->undecided;
        if (unbound) verdicts.unbound.push_back(current->packet);
        // gpg lets no subkey sign whose bindings all carry a broken
        // primary-key binding: what a subkey taken from another key shows.
        const bool taken = current->good_binding && !current->clean_binding;
        // Nothing a repair keeps binds it, or leaves it undecided.
        const bool orphaned = primary_read && !current->kept && !current->kept_undecided;
        if (unbound || taken || orphaned) {
            verdicts.left_out[current->packet] = true;
            for (const size_t i : about_component) verdicts.left_out[i] = true;
        }
        about_component.clear();
    };
    for (size_t i = 1; i < packets.size(); ++i) {
        const KeyblockPacket& packet = packets[i];
        if (packet.tag == TAG_USER_ID || packet.tag == TAG_USER_ATTRIBUTE) {
            close();
            current = Component{i, packet.tag, {packet.tag, packet.body}, {}};
            continue;
        }
        if (packet.tag == TAG_PUBLIC_SUBKEY || packet.tag == TAG_SECRET_SUBKEY) {
            close();
            current = Component{i, TAG_PUBLIC_SUBKEY, {}, {}};
            current->subkey_read = read_public_key(packet.body, packet.tag == TAG_SECRET_SUBKEY, &current->subkey);
            current->signed_part = {TAG_PUBLIC_SUBKEY, current->subkey.public_part};
            continue;
        }
        if (packet.tag != TAG_SIGNATURE) continue;

        SignatureStatus status = SignatureStatus::BAD;
        SignatureHead head;
        const bool on_subkey = current && current->tag == TAG_PUBLIC_SUBKEY;
        const bool on_user = current && current->tag != TAG_PUBLIC_SUBKEY;
        bool by_primary = false;
        if (!primary_read) {
            status = SignatureStatus::UNSUPPORTED;
        } else if (!read_head(packet.body, &head)) {
            status = SignatureStatus::BAD;
        } else if (head.type == DIRECT_KEY || head.type == KEY_REVOCATION) {
            status = status_of(verify(packet.body, primary, primary, {}));
            by_primary = true;
        } else if (head.type == SUBKEY_BINDING || head.type == SUBKEY_REVOCATION) {
            by_primary = true;
            status = on_subkey && current->subkey_read
                         ? status_of(verify(packet.body, primary, primary, current->signed_part))
                         : SignatureStatus::BAD;
            if (head.type == SUBKEY_BINDING && head.has_areas && on_subkey && current->subkey_read) {
                const ByteView back = embedded_in(head.areas);
                if (back.size != 0) {
                    const SignatureStatus back_status =
                        status_of(verify(back, current->subkey, primary, current->signed_part));
                    count(back_status, &verdicts);
                    verdicts.back_signature_bad[i] = back_status == SignatureStatus::BAD;
                }
            }
        } else if (is_certification(head.type)) {
            if (!on_user) {
                status = SignatureStatus::BAD;
            } else if (names_key(head.issuer, primary, primary_fingerprint)) {
                status = status_of(verify(packet.body, primary, primary, current->signed_part));
                by_primary = true;
            } else {
                // A third party's: the first candidate that makes it good
                // wins; another with the same key ID is tried after a failure.
                status = SignatureStatus::NO_KEY;
                signers(head.issuer, [&](const PublicKey& signer) {
                    const SignatureStatus tried =
                        status_of(verify(packet.body, signer, primary, current->signed_part));
                    if (tried == SignatureStatus::GOOD || status != SignatureStatus::BAD) status = tried;
                    return status == SignatureStatus::GOOD;
                });
            }
        } else {
            status = SignatureStatus::UNSUPPORTED;
        }
        verdicts.signatures[i] = status;
        count(status, &verdicts);
        verdicts.left_out[i] = status == SignatureStatus::BAD || verdicts.back_signature_bad[i];
        if (by_primary && status == SignatureStatus::GOOD) good_by_primary.push_back(i);
        const bool about = current && (on_subkey ? head.type == SUBKEY_BINDING || head.type == SUBKEY_REVOCATION
                                                 : is_certification(head.type));
        if (!about) continue;
        about_component.push_back(i);
        if (by_primary && status == SignatureStatus::GOOD) {
            current->bound = true;
            if (head.type == SUBKEY_BINDING) {
                current->good_binding = true;
                current->clean_binding = current->clean_binding || !verdicts.back_signature_bad[i];
            }
            current->kept = current->kept || (!verdicts.left_out[i] && !dropped(i));
        }
        if (by_primary && status == SignatureStatus::UNSUPPORTED) {
            current->undecided = true;
            current->kept_undecided = current->kept_undecided || (!verdicts.left_out[i] && !dropped(i));
        }
    }
    close();
    for (size_t i = 1; i < packets.size(); ++i) {
        if (packets[i].tag == TAG_TRUST && verdicts.left_out[i - 1]) verdicts.left_out[i] = true;
    }
    for (const size_t i : good_by_primary) {
        verdicts.self_signed = verdicts.self_signed || (!verdicts.left_out[i] && !dropped(i));
    }
    return verdicts;
}
