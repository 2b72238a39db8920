// The properties of the verification and of lint.
#include "verify_properties.hpp"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "check/issuer.hpp"
#include "check/keyblock_verify.hpp"
#include "check/lint.hpp"
#include "check/signature_verify.hpp"
#include "repair/repair.hpp"
#include "report/brief_report.hpp"
#include "choices.hpp"
#include "owned_packets.hpp"
#include "properties.hpp"
#include "test_files.hpp"

namespace {

bool is_primary(uint8_t tag) { return tag == TAG_PUBLIC_KEY || tag == TAG_SECRET_KEY; }
bool is_subkey(uint8_t tag) { return tag == TAG_PUBLIC_SUBKEY || tag == TAG_SECRET_SUBKEY; }
bool is_user(uint8_t tag) { return tag == TAG_USER_ID || tag == TAG_USER_ATTRIBUTE; }
bool is_component(uint8_t tag) { return is_subkey(tag) || is_user(tag); }

ByteView view_of(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

// The input's packets cut into keyblocks: each from a primary key up to the
// next; what stands before the first primary is a keyblock of its own.
std::vector<std::vector<KeyblockPacket>> keyblocks_of(const std::vector<OwnedPacket>& packets) {
    std::vector<std::vector<KeyblockPacket>> keyblocks;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i == 0 || is_primary(packets[i].tag)) keyblocks.emplace_back();
        keyblocks.back().push_back({packets[i].tag, view_of(packets[i].body)});
    }
    return keyblocks;
}

// The keyblocks that start with a primary key: a repaired copy holds each
// of the input's, in order.
std::vector<std::vector<KeyblockPacket>> keys_of(const std::vector<OwnedPacket>& packets) {
    std::vector<std::vector<KeyblockPacket>> keyblocks = keyblocks_of(packets);
    if (!keyblocks.empty() && !is_primary(keyblocks[0][0].tag)) keyblocks.erase(keyblocks.begin());
    return keyblocks;
}

// Per packet of a keyblock, the component it is about: the user ID,
// attribute or subkey in hand (its own index for the component itself), 0
// for the primary key and what stands before any component.
std::vector<size_t> components_of(std::span<const KeyblockPacket> keyblock) {
    std::vector<size_t> owner(keyblock.size(), 0);
    size_t current = 0;
    for (size_t i = 1; i < keyblock.size(); ++i) {
        if (is_component(keyblock[i].tag)) current = i;
        owner[i] = current;
    }
    return owner;
}

// What a signature says beyond its unhashed area, which anyone may change
// and a repair may rewrite: the whole body of one that has none.
Bytes signature_identity(ByteView body) {
    SignatureAreas areas{};
    if (find_signature_areas(body, &areas) != AreaResult::FOUND) return Bytes(body.data, body.data + body.size);
    const auto before = static_cast<size_t>(areas.unhashed.data - body.data) - areas.area_length_octets;
    Bytes identity(body.data, body.data + before);
    identity.insert(identity.end(), areas.after.data, areas.after.data + areas.after.size);
    return identity;
}

SignerLookup indexed_signers(const KeyIndex& index) {
    return [&index](const SignatureIssuer& issuer, const SignerFilter& filter, const CandidateCall& each) {
        return index.find(issuer, filter, each);
    };
}

// ---- Keyblock properties ------------------------------------------------
//
// Each takes one keyblock of the input as the case below holds it. A new
// property is a function of this shape and a line in KEYBLOCK_PROPERTIES.

// The work a verification asked, as an observer of it counts it: the
// public-key operations (each at the estimate the budget counts it at),
// the signers' lookups and the keys they offered.
struct Work {
    uint64_t operations = 0;
    uint64_t lookups = 0;
    uint64_t offered = 0;
};

struct KeyblockCase {
    std::span<const KeyblockPacket> packets;  // a primary key first (or what stands before one)
    const std::vector<OwnedPacket>& input;    // every packet of the input
    const SignerLookup& any_signer;           // every primary key of the input, whatever the issuer
    const SignerLookup& indexed;              // as the tool finds signers: by issuer, in the input's index
    const KeyblockVerdicts& verdicts;         // with `any_signer`
    const KeyblockVerdicts& as_the_tool;      // with `indexed`
    const Work& work;                         // what `as_the_tool` asked
    uint64_t choice;                          // from the input's hash and the keyblock's place
};

// `packets` verified as the tool verifies them, with the work it asks counted.
KeyblockVerdicts verify_counted(std::span<const KeyblockPacket> packets, const SignerLookup& indexed, Work* work) {
    const PreparedObserver observe = [work](const PreparedSignature& prepared) {
        PublicKey signer;
        signer.algorithm = prepared.algorithm;
        signer.fields = prepared.fields;
        work->operations += verification_cost(signer);
    };
    const SignerLookup counted = [&](const SignatureIssuer& issuer, const SignerFilter& filter,
                                     const CandidateCall& each) {
        ++work->lookups;
        return indexed(issuer, filter, [&](const PublicKey& key, const Fingerprint& fingerprint) {
            ++work->offered;
            return each(key, fingerprint);
        });
    };
    return verify_keyblock(packets, counted, {}, &observe);
}

bool over_budget(const KeyblockVerdicts& verdicts) {
    return std::any_of(verdicts.notes.begin(), verdicts.notes.end(),
                       [](const KeyblockNote& note) { return note.kind == KeyblockNoteKind::OVER_BUDGET; });
}

size_t signature_count(std::span<const KeyblockPacket> packets) {
    return static_cast<size_t>(std::count_if(packets.begin() + (packets.empty() ? 0 : 1), packets.end(),
                                             [](const KeyblockPacket& p) { return p.tag == TAG_SIGNATURE; }));
}

// A verdict for each signature packet, counts that hold them all, and only
// user IDs, attributes and subkeys unbound.
void every_signature_judged(const KeyblockCase& c) {
    size_t judged = 0;
    for (const SignatureStatus status : c.verdicts.signatures) judged += status != SignatureStatus::NOT_A_SIGNATURE;
    const size_t signatures = signature_count(c.packets);
    require(judged == signatures, "every signature of a keyblock gets a verdict");
    require(c.verdicts.good + c.verdicts.bad + c.verdicts.no_key + c.verdicts.unsupported >= signatures,
            "the counts hold every verdict");
    for (const size_t unbound : c.verdicts.unbound) {
        require(is_component(c.packets[unbound].tag), "only user IDs, attributes and subkeys are unbound");
    }
}

// Keys added to the input never make bad a signature that was good or
// could not be judged without them.
void keys_added_make_nothing_bad(const KeyblockCase& c) {
    const SignerLookup no_signers = [](const SignatureIssuer&, const SignerFilter&, const CandidateCall&) {
        return Lookup::NONE;
    };
    const KeyblockVerdicts alone = verify_keyblock(c.packets, no_signers);
    for (size_t i = 0; i < c.packets.size(); ++i) {
        const SignatureStatus before = alone.signatures[i];
        require(!((before == SignatureStatus::GOOD || before == SignatureStatus::UNSUPPORTED) &&
                  c.verdicts.signatures[i] == SignatureStatus::BAD),
                "no key added makes a good or unjudged signature bad");
    }
}

// Whether a signature names no issuer in either area: it is tried with the
// primary alone, and is bad where another key made it, until a hint names
// that key.
bool names_no_issuer(ByteView body) {
    uint8_t type = 0;
    SignatureIssuer issuer;
    return read_signature_head(body, &type, &issuer) && issuer.octets.size == 0;
}

// An issuer fingerprint added to every unhashed area (version 4 and 5,
// whose area lengths are two octets) never turns a good signature bad nor
// a bad one good: unhashed issuers are hints. It names another primary of
// the input (or the same one, where there is no other).
void unhashed_issuers_are_hints(const KeyblockCase& c) {
    Bytes named(21, 4);
    for (auto it = c.input.rbegin(); it != c.input.rend(); ++it) {
        if (!is_primary(it->tag)) continue;
        const Fingerprint fingerprint = key_fingerprint(view_of(it->body), it->tag == TAG_SECRET_KEY);
        if (fingerprint.size == 20) std::copy(fingerprint.octets, fingerprint.octets + 20, named.begin() + 1);
        break;
    }
    std::vector<Bytes> hinted(c.packets.size());
    std::vector<KeyblockPacket> with_hints(c.packets.begin(), c.packets.end());
    for (size_t i = 0; i < c.packets.size(); ++i) {
        SignatureAreas areas{};
        if (c.packets[i].tag != TAG_SIGNATURE || find_signature_areas(c.packets[i].body, &areas) != AreaResult::FOUND ||
            areas.area_length_octets != 2 || areas.unhashed.size + 23 > 0xFFFF) {
            continue;
        }
        const ByteView& body = c.packets[i].body;
        const size_t at = static_cast<size_t>(areas.unhashed.data - body.data);
        Bytes& edited = hinted[i];
        edited.assign(body.data, body.data + at - 2);
        const size_t length = areas.unhashed.size + 2 + named.size();
        edited.push_back(static_cast<uint8_t>(length >> 8));
        edited.push_back(static_cast<uint8_t>(length));
        edited.insert(edited.end(), areas.unhashed.data, areas.unhashed.data + areas.unhashed.size);
        edited.push_back(static_cast<uint8_t>(named.size() + 1));
        edited.push_back(ISSUER_FINGERPRINT);
        edited.insert(edited.end(), named.begin(), named.end());
        edited.insert(edited.end(), areas.after.data, areas.after.data + areas.after.size);
        with_hints[i].body = view_of(edited);
    }
    const KeyblockVerdicts after_hints = verify_keyblock(with_hints, c.any_signer);
    for (size_t i = 0; i < c.packets.size(); ++i) {
        const SignatureStatus before = c.verdicts.signatures[i];
        const SignatureStatus after = after_hints.signatures[i];
        require(!(before == SignatureStatus::GOOD && after == SignatureStatus::BAD), "an unhashed issuer added turns no good signature bad");
        require(!(before == SignatureStatus::BAD && after == SignatureStatus::GOOD) || names_no_issuer(c.packets[i].body),
                "an unhashed issuer added turns no bad signature good");
    }
}

// Where a keyblock's verdicts may differ for no fault of the component
// they are about: a keyblock over its budget of work leaves signatures
// unjudged wherever the budget ran out, so a signature added in one
// component may leave another's unjudged.
bool verdicts_may_move(const KeyblockVerdicts& before, const KeyblockVerdicts& after) {
    return over_budget(before) || over_budget(after);
}

// Whether the signature at `i` stands outside what it is about: a subkey
// binding or revocation not after a subkey, a certification or an
// attestation not after a user ID. What it fits is found among all the key's components, and it
// goes with what it fits.
bool stands_outside(std::span<const KeyblockPacket> packets, const std::vector<size_t>& owner, size_t i) {
    if (packets[i].tag != TAG_SIGNATURE || packets[i].body.size < 2) return false;
    const uint8_t type = packets[i].body.data[0] >= 4 ? packets[i].body.data[1]
                         : packets[i].body.size > 2 ? packets[i].body.data[2]
                                                    : 0;
    const uint8_t about = packets[owner[i]].tag;
    if (type == 0x18 || type == 0x28) return !is_subkey(about);
    if ((type >= 0x10 && type <= 0x13) || type == 0x30 || type == 0x16) return !is_user(about);
    return false;
}

// A signature added to a keyblock (one of the input's, as it is or with its
// value spoiled, at a place the input chooses) changes nothing about the
// other components: not their signatures' verdicts, not whether nothing
// binds them, not whether a repair leaves them out. A signature standing
// outside what it is about belongs to no component in particular.
void added_signature_binds_nothing_else(const KeyblockCase& c) {
    std::vector<const OwnedPacket*> signatures;
    for (const OwnedPacket& packet : c.input) {
        if (packet.tag == TAG_SIGNATURE) signatures.push_back(&packet);
    }
    if (signatures.empty() || c.packets.empty()) return;
    uint64_t choice = c.choice;
    Bytes added = signatures[choice % signatures.size()]->body;
    choice /= signatures.size();
    if (choice % 2 == 1 && !added.empty()) added.back() ^= 0x01;  // it costs an operation, and is bad
    choice /= 2;
    const size_t at = 1 + choice % c.packets.size();  // before packet `at`, or last
    std::vector<KeyblockPacket> grown(c.packets.begin(), c.packets.end());
    grown.insert(grown.begin() + static_cast<long>(at), KeyblockPacket{TAG_SIGNATURE, view_of(added)});
    const KeyblockVerdicts after = verify_keyblock(grown, c.indexed);
    const KeyblockVerdicts& before = c.as_the_tool;
    if (verdicts_may_move(before, after)) return;
    const std::vector<size_t> owner = components_of(c.packets);
    const size_t joined = owner[at - 1];  // the component the signature joins
    const auto unbound = [](const KeyblockVerdicts& verdicts, size_t packet) {
        return std::find(verdicts.unbound.begin(), verdicts.unbound.end(), packet) != verdicts.unbound.end();
    };
    const auto unjudged = [](const KeyblockVerdicts& verdicts, size_t packet) {
        return std::any_of(verdicts.unjudged.begin(), verdicts.unjudged.end(),
                           [packet](const Unjudged& part) { return part.packet == packet; });
    };
    for (size_t i = 1; i < c.packets.size(); ++i) {
        if (owner[i] == joined || c.packets[i].tag == TAG_TRUST || stands_outside(c.packets, owner, i)) continue;
        const size_t moved = i < at ? i : i + 1;
        require(after.signatures[moved] == before.signatures[i] &&
                    after.back_signatures[moved] == before.back_signatures[i],
                "a signature added changes no other component's verdicts");
        require(after.left_out[moved] == before.left_out[i],
                "a signature added changes what a repair leaves out of other components");
        if (is_component(c.packets[i].tag)) {
            require(unbound(after, moved) == unbound(before, i) && unjudged(after, moved) == unjudged(before, i),
                    "a signature added binds or unbinds no other component");
        }
    }
}

// The work a keyblock asks stays within its budget: the public-key
// operations it is verified with cost at most what its octets grant both
// pools (and one operation of the primary's), and the signers' lookups are
// few per signature: its hashed issuer or up to four unhashed ones, for
// each of the MAX_OUTSIDE_TRIES user IDs a certification outside one is
// tried over; each lookup offers at most MAX_CANDIDATES keys.
void work_within_budget(const KeyblockCase& c) {
    uint64_t octets = 0;
    for (const KeyblockPacket& packet : c.packets) octets += packet.body.size;
    PublicKey primary;
    const uint64_t one = !c.packets.empty() && read_public_key(c.packets[0].body, c.packets[0].tag == TAG_SECRET_KEY, &primary)
                             ? verification_cost(primary)
                             : 0;
    require(c.work.operations <= octets * (SELF_WORK_PER_OCTET + OTHERS_WORK_PER_OCTET) + one,
            "the public-key work of a keyblock stays within its budget");
    constexpr uint64_t LOOKUPS_PER_TRY = 5;
    const uint64_t signatures = signature_count(c.packets);
    require(c.work.lookups <= LOOKUPS_PER_TRY * MAX_OUTSIDE_TRIES * signatures,
            "a signature looks up its signers a few times");
    require(c.work.offered <= c.work.lookups * KeyIndex::MAX_CANDIDATES, "a lookup offers at most MAX_CANDIDATES keys");
}

// The parts of a keyblock, by packet index: each user ID, attribute and
// subkey with where its signatures end.
struct Part {
    size_t at;
    size_t end;
};
std::vector<Part> parts_of(std::span<const KeyblockPacket> keyblock) {
    std::vector<Part> parts;
    for (size_t i = 1; i < keyblock.size(); ++i) {
        if (!is_component(keyblock[i].tag)) continue;
        if (!parts.empty()) parts.back().end = i;
        parts.push_back({i, keyblock.size()});
    }
    return parts;
}

bool bound_in(const KeyblockVerdicts& verdicts, size_t part) {
    if (std::find(verdicts.unbound.begin(), verdicts.unbound.end(), part) != verdicts.unbound.end()) return false;
    return std::none_of(verdicts.unjudged.begin(), verdicts.unjudged.end(),
                        [part](const Unjudged& unjudged) { return unjudged.packet == part; });
}

// A signature of the input added to a keyblock, where the input chooses,
// with every primary of the input offered for it: it never makes a part
// bound but where it is itself good over that part, never turns another
// signature bad to good, nor bad or good to unjudged but where the
// keyblock's work ran out; and the work it all asks stays within what its
// octets grant.
void added_signature_binds_only_where_good(const KeyblockCase& c) {
    if (c.packets.size() < 2) return;
    std::vector<const OwnedPacket*> signatures;
    for (const OwnedPacket& packet : c.input) {
        if (packet.tag == TAG_SIGNATURE) signatures.push_back(&packet);
    }
    if (signatures.empty()) return;
    const OwnedPacket& added = *signatures[c.choice % signatures.size()];
    const size_t at = 1 + c.choice / 7 % (c.packets.size() - 1);  // before packet `at`
    std::vector<KeyblockPacket> grown(c.packets.begin(), c.packets.end());
    grown.insert(grown.begin() + static_cast<long>(at), {TAG_SIGNATURE, view_of(added.body)});
    // The public-key work asked, by the estimate the budget counts.
    uint64_t work = 0;
    const PreparedObserver measured = [&](const PreparedSignature& prepared) {
        work += verification_cost(PublicKey{4, prepared.algorithm, {}, prepared.fields});
    };
    const KeyblockVerdicts after = verify_keyblock(grown, c.any_signer, {}, &measured);
    const auto moved = [at](size_t i) { return i < at ? i : i + 1; };
    for (size_t i = 0; i < c.packets.size(); ++i) {
        const SignatureStatus before = c.verdicts.signatures[i];
        const SignatureStatus now = after.signatures[moved(i)];
        require(!(before == SignatureStatus::BAD && now == SignatureStatus::GOOD),
                "a signature added turns no bad signature good");
        // Past the budget, before or after, which tries are made changes.
        require(!((before == SignatureStatus::BAD || before == SignatureStatus::GOOD) &&
                  now == SignatureStatus::UNSUPPORTED && !verdicts_may_move(c.verdicts, after)),
                "a signature added leaves no other judged signature unjudged, but past the budget");
    }
    for (const Part& part : parts_of(c.packets)) {
        if (bound_in(c.verdicts, part.at) || !bound_in(after, moved(part.at))) continue;
        const bool about_it = at > part.at && at <= part.end;
        require(about_it && after.signatures[at] == SignatureStatus::GOOD,
                "a signature added binds no part but where it is itself good over it");
    }
    // The work asked: none past what the keyblock's octets grant, and one
    // operation of the primary's.
    uint64_t octets = 0;
    for (const KeyblockPacket& packet : grown) octets += packet.body.size;
    PublicKey primary;
    const uint64_t one =
        read_public_key(grown[0].body, grown[0].tag == TAG_SECRET_KEY, &primary) ? verification_cost(primary) : 0;
    require(work <= octets * (SELF_WORK_PER_OCTET + OTHERS_WORK_PER_OCTET) + one,
            "the work asked stays within the budget per octet");
}

// A keyblock kept past memory, in a temporary file, is judged as one held
// in memory (on one keyblock in sixteen: each costs a file).
void judged_alike_past_memory(const KeyblockCase& c) {
    if (c.choice % 16 != 3 && !every_property()) return;
    const KeyblockVerdicts spilled = verify_keyblock(c.packets, c.indexed, {}, nullptr, 64);
    const KeyblockVerdicts& held = c.as_the_tool;
    require(spilled.signatures == held.signatures && spilled.by_primary == held.by_primary &&
                spilled.back_signatures == held.back_signatures && spilled.left_out == held.left_out &&
                spilled.unbound == held.unbound && spilled.cuts.size() == held.cuts.size() &&
                spilled.restores.size() == held.restores.size() && spilled.self_signed == held.self_signed &&
                spilled.good == held.good && spilled.bad == held.bad && spilled.no_key == held.no_key &&
                spilled.unsupported == held.unsupported,
            "a keyblock past memory is judged as one in it");
}

using KeyblockProperty = void (*)(const KeyblockCase&);
constexpr KeyblockProperty KEYBLOCK_PROPERTIES[] = {
    every_signature_judged, keys_added_make_nothing_bad,        unhashed_issuers_are_hints,
    work_within_budget,     added_signature_binds_nothing_else, added_signature_binds_only_where_good,
    judged_alike_past_memory,
};

// ---- What a repair keeps -------------------------------------------------

// Adds to `kept` the signatures of `keyblock` (the `ordinal`th with a
// primary key) that every repair must keep, by `verdicts` (the tool's).
void add_kept(size_t ordinal, std::span<const KeyblockPacket> keyblock, const KeyblockVerdicts& verdicts,
              MustKeep* kept) {
    const std::vector<size_t> owner = components_of(keyblock);
    // Subkeys with a good binding, and those with one whose back-signature is not bad.
    std::vector<bool> bound(keyblock.size(), false);
    std::vector<bool> cleanly(keyblock.size(), false);
    for (size_t i = 1; i < keyblock.size(); ++i) {
        if (verdicts.signatures[i] != SignatureStatus::GOOD || keyblock[i].body.size < 2 ||
            keyblock[i].body.data[1] != 0x18) {
            continue;
        }
        bound[owner[i]] = true;
        cleanly[owner[i]] = cleanly[owner[i]] || !verdicts.back_signature_bad[i];
    }
    for (size_t i = 1; i < keyblock.size(); ++i) {
        if (verdicts.signatures[i] != SignatureStatus::GOOD || verdicts.back_signature_bad[i]) continue;
        uint8_t type = 0;
        SignatureIssuer issuer;
        if (!read_signature_head(keyblock[i].body, &type, &issuer)) continue;
        const uint8_t about = keyblock[owner[i]].tag;
        if (is_user(about) && ((type >= 0x10 && type <= 0x13) || type == 0x30)) {
            // a self-certification or its revocation
        } else if (is_subkey(about) && (type == 0x18 || type == 0x28)) {
            if (bound[owner[i]] && !cleanly[owner[i]]) continue;
        } else if (type != 0x1F && type != 0x20) {
            continue;
        }
        if (!verdicts.by_primary[i] && type != 0x20) continue;
        kept->push_back({ordinal, signature_identity(keyblock[i].body),
                         Bytes(keyblock[i].body.data, keyblock[i].body.data + keyblock[i].body.size)});
    }
}

// A repair of kind `kind` keeps each of `kept` in its keyblock of `copy`,
// but what it leaves out for its unhashed area (a flagged or malformed
// signature).
void require_kept(const MustKeep& kept, const Bytes& copy, RepairKind kind, Policy policy) {
    const std::vector<OwnedPacket> packets = packets_of(copy);
    const std::vector<std::vector<KeyblockPacket>> keyblocks = keys_of(packets);
    for (const KeptSignature& signature : kept) {
        const Packet packet{{0x88, TAG_SIGNATURE, static_cast<uint32_t>(signature.body.size())}, view_of(signature.body)};
        // As a verifying or linting run judges it: a signature whose areas
        // do not walk is a finding, and the drop repair leaves it out.
        if (repair_leaves_out(packet, kind, policy, Malformed::TRIMMED)) continue;
        require(signature.keyblock < keyblocks.size(), "a repaired copy holds every keyblock");
        const std::vector<KeyblockPacket>& keyblock = keyblocks[signature.keyblock];
        const bool found = std::any_of(keyblock.begin(), keyblock.end(), [&](const KeyblockPacket& p) {
            return p.tag == TAG_SIGNATURE && signature_identity(p.body) == signature.identity;
        });
        require(found, "a repair keeps every good self-signature and key revocation");
    }
}

RepairKind kind_of(Mode mode) { return mode == Mode::STRIP ? RepairKind::STRIP : RepairKind::DROP; }

}  // namespace

void require_verification_properties(const Bytes& input) {
    // Each signature verified twice on one input in four.
    const bool again = sampled(input, 4);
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
        if (is_primary(tag)) {
            keys.assign({body});
            have_primary = read_public_key(view_of(keys[0]), tag == TAG_SECRET_KEY, &primary);
            have_subkey = false;
            component = {};
        } else if (is_subkey(tag)) {
            keys.resize(1);
            keys.push_back(body);
            have_subkey = read_public_key(view_of(keys[1]), tag == TAG_SECRET_SUBKEY, &subkey);
            component = have_subkey ? SignedComponent{TAG_PUBLIC_SUBKEY, subkey.public_part} : SignedComponent{};
        } else if (is_user(tag)) {
            component_body = body;
            component = {tag, view_of(component_body)};
        } else if (tag == TAG_SIGNATURE && have_primary) {
            const ByteView signature = view_of(body);
            const SignatureVerdict verdict = verify_key_signature(signature, primary, primary, component);
            require(!again || verify_key_signature(signature, primary, primary, component) == verdict,
                    "a signature's verdict is the same each time");
            if (have_subkey) (void)verify_key_signature(signature, subkey, primary, component);
        }
    }
}

MustKeep require_keyblock_properties(const Bytes& input, const KeyIndex& index) {
    const std::vector<OwnedPacket> packets = packets_of(input);
    std::vector<const OwnedPacket*> primaries;
    for (const OwnedPacket& packet : packets) {
        if (is_primary(packet.tag)) primaries.push_back(&packet);
    }
    const SignerLookup any_signer = [&](const SignatureIssuer&, const SignerFilter& filter, const CandidateCall& each) {
        Lookup found = Lookup::NONE;
        for (const OwnedPacket* primary : primaries) {
            PublicKey key;
            const bool secret = primary->tag == TAG_SECRET_KEY;
            if (!read_public_key(view_of(primary->body), secret, &key) || !may_have_made(key, filter)) continue;
            found = Lookup::ALL;
            if (each(key, key_fingerprint(view_of(primary->body), secret))) break;
        }
        return found;
    };
    const SignerLookup indexed = indexed_signers(index);
    const uint64_t hash = hash_of(input);
    const std::vector<std::vector<KeyblockPacket>> keyblocks = keyblocks_of(packets);
    MustKeep kept;
    size_t keys = 0;
    for (size_t k = 0; k < keyblocks.size(); ++k) {
        const KeyblockVerdicts verdicts = verify_keyblock(keyblocks[k], any_signer);
        Work work;
        const KeyblockVerdicts as_the_tool = verify_counted(keyblocks[k], indexed, &work);
        const KeyblockCase c{keyblocks[k], packets,     any_signer, indexed,
                             verdicts,     as_the_tool, work,       hash + k * 0x9E3779B97F4A7C15ULL};
        for (const KeyblockProperty property : KEYBLOCK_PROPERTIES) property(c);
        if (is_primary(keyblocks[k][0].tag)) add_kept(keys++, keyblocks[k], as_the_tool, &kept);
    }
    return kept;
}

ScanRun require_verified_properties(const Bytes& input, std::optional<Format> format, Policy policy, unsigned jobs,
                                    const KeyIndex& index, const MustKeep* kept, const char* path) {
    const auto run = [&](const Bytes& file, Mode mode, const char* at) {
        return run_file(file, mode, policy, nullptr, format, at, jobs, 0, nullptr, nullptr, &index);
    };
    const ScanRun checked = run(input, Mode::CHECK, path);
    const SignatureCounts& counts = checked.totals.signatures;
    const std::string copy = path != nullptr ? std::string(path) + ".verified" : std::string();
    for (const Mode kind : {Mode::DROP, Mode::STRIP}) {
        const ScanRun repaired = run(input, kind, path);
        require_items_agree(checked, repaired);
        const SignatureCounts& again = repaired.totals.signatures;
        require(again.good == counts.good && again.bad == counts.bad && again.no_key == counts.no_key &&
                    again.unsupported == counts.unsupported,
                "a verifying check and repair give every signature the same verdict");
        if (checked.result != ScanResult::END) continue;
        if (kept != nullptr) require_kept(*kept, repaired.output, kind_of(kind), policy);
        // The copy verified again costs as much as the input: one repair's
        // copy an input, each repair's in turn.
        if (kind != (hash_of(input) % 2 == 0 ? Mode::DROP : Mode::STRIP) && !every_property()) continue;
        if (path != nullptr) write_file(copy, repaired.output);
        const char* copy_path = path != nullptr ? copy.c_str() : nullptr;
        // The copy holds the input's primary keys, and so its index.
        const ScanRun rechecked = run(repaired.output, Mode::CHECK, copy_path);
        // A signature the input kept unplaced (outside what it is about, and
        // fitting none of the nearest components tried) may fit one the copy
        // brings within reach, by leaving out the parts between: the copy's
        // re-check then judges it, and a second repair mends what it finds.
        if (checked.unplaced != 0) {
            require_copy_reads(checked, rechecked);
            continue;
        }
        require_copy_clean(checked, rechecked);
        // Items that did not read are copied as they were, issuers and all.
        require(checked.failed_items != 0 ||
                    (rechecked.findings_of(VerifyFindingKind::MISLEADING_ISSUER) == 0 &&
                     rechecked.findings_of(VerifyFindingKind::ISSUER_MISSING) == 0),
                "a verifying repair leaves no misleading or missing issuer");
        const ScanRun twice = run(repaired.output, kind, copy_path);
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
    return checked;
}

namespace {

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

}  // namespace

void require_lint_properties(const Bytes& input, std::optional<Format> format, Policy policy, unsigned jobs,
                             const ScanRun& plain, const KeyIndex& index, const MustKeep* kept) {
    // Small limits, so that small inputs reach them.
    LintRules rules;
    rules.max_certifications = input.empty() ? 1 : input[0] % 4;
    rules.max_keyblock_octets = 2048;
    rules.now = 1700000000;
    // Trusted certifiers (--keyring): the input's primary keys but its
    // first, for one input in two.
    TrustedKeys trusted;
    if (hash_of(input) % 2 == 0) {
        bool first = true;
        for (const OwnedPacket& packet : packets_of(input)) {
            if (!is_primary(packet.tag)) continue;
            if (!first) trusted.add(key_fingerprint(view_of(packet.body), packet.tag == TAG_SECRET_KEY));
            first = false;
        }
    }
    trusted.seal();
    const auto run = [&](const Bytes& file, Mode mode) {
        return run_file(file, mode, policy, nullptr, format, nullptr, jobs, 0, &rules, &trusted, &index);
    };
    const ScanRun checked = run(input, Mode::CHECK);
    require(checked.totals.flagged >= plain.totals.flagged, "lint adds findings, and takes none away");
    require_brief_states(input, format, policy, rules);
    for (const Mode kind : {Mode::DROP, Mode::STRIP}) {
        const ScanRun repaired = run(input, kind);
        require_items_agree(checked, repaired);
        require(repaired.totals.expired == checked.totals.expired && repaired.totals.revoked == checked.totals.revoked,
                "a linting check and repair name the same expired and revoked keys");
        if (checked.result != ScanResult::END || checked.failed_items != 0) continue;
        if (kept != nullptr) require_kept(*kept, repaired.output, kind_of(kind), policy);
        // The copy keeps only what its key's owner must mend (and the
        // certifications of the keys it holds): a re-check finds no more.
        const ScanRun rechecked = run(repaired.output, Mode::CHECK);
        if (checked.unplaced != 0) {  // as for the verifying repair
            require_copy_reads(checked, rechecked);
            continue;
        }
        require(rechecked.result == ScanResult::END && rechecked.totals.flagged <= checked.totals.flagged,
                "a re-check of a linting repair finds no more than the check");
        const ScanRun twice = run(repaired.output, kind);
        require(twice.output == repaired.output, "a second linting repair changes nothing");
    }
}
