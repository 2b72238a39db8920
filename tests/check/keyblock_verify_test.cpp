#include "check/keyblock_verify.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "builders.hpp"
#include "signature_edit.hpp"
#include "owned_packets.hpp"
#include "packet/key_fingerprint.hpp"
#include "check/key_index.hpp"
#include "check/signature_verify.hpp"
#include "check/signature_walk.hpp"
#include "packet/packet_reader.hpp"
#include "test_files.hpp"

namespace {

const std::filesystem::path DATA = std::filesystem::path(KEYRING_CHECK_SOURCE_DIR) / "tests" / "data";

// The primary keys of `keyrings`, offered to every issuer whose key ID or
// fingerprint they have.
class Signers {
public:
    explicit Signers(std::initializer_list<Bytes> keyrings) {
        for (const Bytes& keyring : keyrings) {
            for (OwnedPacket& packet : packets_of(keyring, false)) {
                if (packet.tag == TAG_PUBLIC_KEY) bodies_.push_back(std::move(packet.body));
            }
        }
    }
    SignerLookup lookup() const {
        return [this](const SignatureIssuer& issuer, const SignerFilter& filter, const CandidateCall& each) {
            Lookup found = Lookup::NONE;
            for (const Bytes& body : bodies_) {
                const Fingerprint fingerprint = key_fingerprint({body.data(), body.size()}, false);
                const ByteView own{fingerprint.octets, fingerprint.size};
                const bool named = issuer.is_fingerprint
                                       ? issuer.octets.size == own.size &&
                                             memcmp(issuer.octets.data, own.data, own.size) == 0
                                       : issuer.octets.size == KEY_ID_SIZE &&
                                             memcmp(issuer.octets.data, key_id_of_fingerprint(own), KEY_ID_SIZE) == 0;
                PublicKey key;
                if (!named || !read_public_key({body.data(), body.size()}, false, &key) || !may_have_made(key, filter)) {
                    continue;
                }
                found = Lookup::ALL;
                if (each(key, fingerprint)) break;
            }
            return found;
        };
    }

private:
    std::vector<Bytes> bodies_;
};

KeyblockVerdicts verify(const std::vector<OwnedPacket>& packets, const Signers& signers,
                        const std::vector<uint8_t>& repair_drops = {}) {
    std::vector<KeyblockPacket> keyblock;
    for (const OwnedPacket& packet : packets) keyblock.push_back({packet.tag, {packet.body.data(), packet.body.size()}});
    return verify_keyblock(keyblock, signers.lookup(), repair_drops);
}

// The packets a repair leaves out, by index.
std::vector<size_t> left_out(const KeyblockVerdicts& verdicts) {
    std::vector<size_t> out;
    for (size_t i = 0; i < verdicts.left_out.size(); ++i) {
        if (verdicts.left_out[i]) out.push_back(i);
    }
    return out;
}

const Signers NONE{};

// Where the embedded signature of a binding's unhashed area ends (gpg puts
// it there); 0 where there is none.
size_t embedded_end(const Bytes& body) {
    SignatureAreas areas{};
    if (find_signature_areas({body.data(), body.size()}, &areas) != AreaResult::FOUND) return 0;
    SubpacketWalk walk{areas.unhashed, areas.after};
    Subpacket subpacket{};
    size_t end = 0;
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        if (subpacket.type_octet == 32) end = static_cast<size_t>(subpacket.data.data - body.data()) + subpacket.data.size;
    }
    return end;
}

// Alice's key, certified by Bob: every signature good with Bob's key at
// hand, his certification without a key without it; nothing unbound.
TEST(KeyblockVerify, CertifiedKey) {
    const std::vector<OwnedPacket> alice = packets_of(read_file(DATA / "alice-certified.gpg"), false);
    const KeyblockVerdicts with_bob = verify(alice, Signers{read_file(DATA / "bob-public.gpg")});
    EXPECT_EQ(with_bob.good, 4u);
    EXPECT_EQ(with_bob.bad + with_bob.no_key + with_bob.unsupported, 0u);
    EXPECT_TRUE(with_bob.unbound.empty());
    const KeyblockVerdicts alone = verify(alice, NONE);
    EXPECT_EQ(alone.good, 3u);
    EXPECT_EQ(alone.no_key, 1u);
    EXPECT_TRUE(alone.unbound.empty()) << "a third party binds nothing";
}

// A subkey binding's embedded primary-key binding is verified with its
// subkey and counted; a broken one is told on the binding.
TEST(KeyblockVerify, BackSignatures) {
    std::vector<OwnedPacket> carol = packets_of(read_file(DATA / "carol-signing-subkeys.gpg"), false);
    const KeyblockVerdicts clean = verify(carol, NONE);
    EXPECT_EQ(clean.good, 5u) << "a certification, two bindings, two back-signatures";
    EXPECT_EQ(clean.bad, 0u);
    // The embedded back-signature's last octet (in its value), changed. gpg
    // puts it in the binding's unhashed area: the binding itself stays good.
    size_t binding = 0;
    for (size_t i = 0; i < carol.size(); ++i) {
        if (carol[i].tag == TAG_SIGNATURE && carol[i].body[1] == 0x18) {
            binding = i;
            break;
        }
    }
    ASSERT_NE(binding, 0u);
    const size_t back_end = embedded_end(carol[binding].body);
    ASSERT_NE(back_end, 0u);
    carol[binding].body[back_end - 1] ^= 0x01;
    const KeyblockVerdicts broken = verify(carol, NONE);
    EXPECT_TRUE(broken.back_signature_bad[binding]);
    EXPECT_EQ(broken.signatures[binding], SignatureStatus::GOOD) << "the binding is judged on its own";
    EXPECT_EQ(broken.good, 4u);
    EXPECT_EQ(broken.bad, 1u);
    EXPECT_TRUE(broken.unbound.empty());
}

// What nothing good of the primary binds: a user ID or subkey added with no
// signature, or with another key's, or one whose signature was changed.
TEST(KeyblockVerify, UnboundComponents) {
    const std::vector<OwnedPacket> alice = packets_of(read_file(DATA / "alice-public.gpg"), false);
    const std::vector<OwnedPacket> bob = packets_of(read_file(DATA / "bob-public.gpg"), false);
    ASSERT_TRUE(verify(alice, NONE).unbound.empty());
    size_t first_user_id = 0;
    while (alice[first_user_id].tag != TAG_USER_ID) ++first_user_id;

    std::vector<OwnedPacket> added_user_id = alice;
    added_user_id.push_back({TAG_USER_ID, from_text("Mallory <mallory@example.org>")});
    EXPECT_EQ(verify(added_user_id, NONE).unbound, std::vector<size_t>{alice.size()});

    // Bob's user ID with Bob's certification, put into Alice's key.
    std::vector<OwnedPacket> bobs_user_id = alice;
    for (size_t i = 0; i < bob.size(); ++i) {
        if (bob[i].tag != TAG_USER_ID) continue;
        bobs_user_id.push_back(bob[i]);
        bobs_user_id.push_back(bob[i + 1]);
        break;
    }
    const KeyblockVerdicts with_bobs = verify(bobs_user_id, Signers{read_file(DATA / "bob-public.gpg")});
    EXPECT_EQ(with_bobs.unbound, std::vector<size_t>{alice.size()});
    EXPECT_EQ(with_bobs.signatures[alice.size() + 1], SignatureStatus::BAD) << "it names Bob, signs Bob's key";

    // Carol's signing subkey and its binding, put into Alice's key.
    const std::vector<OwnedPacket> carol = packets_of(read_file(DATA / "carol-signing-subkeys.gpg"), false);
    std::vector<OwnedPacket> carols_subkey = alice;
    for (size_t i = 0; i < carol.size(); ++i) {
        if (carol[i].tag != TAG_PUBLIC_SUBKEY) continue;
        carols_subkey.push_back(carol[i]);
        carols_subkey.push_back(carol[i + 1]);
        break;
    }
    ASSERT_EQ(carols_subkey.size(), alice.size() + 2);
    const KeyblockVerdicts with_subkey = verify(carols_subkey, NONE);
    EXPECT_EQ(with_subkey.unbound, std::vector<size_t>{alice.size()});
    EXPECT_EQ(with_subkey.signatures[alice.size() + 1], SignatureStatus::BAD);

    // The first user ID's text changed: its certification breaks.
    std::vector<OwnedPacket> changed = alice;
    changed[first_user_id].body[0] ^= 0x20;
    const KeyblockVerdicts tampered = verify(changed, NONE);
    EXPECT_EQ(tampered.unbound, std::vector<size_t>{first_user_id});
    EXPECT_EQ(tampered.bad, 1u);
}

// What a repair leaves out: a bad signature and the trust packet after it;
// an unbound component with what is about it; a subkey whose good binding
// carries a bad primary-key binding; a user ID whose one good binding the
// repair drops for its unhashed area. A signature the tool cannot verify
// leaves its user ID undecided: not unbound, not left out.
TEST(KeyblockVerify, WhatARepairLeavesOut) {
    // Alice: 0 key, 1 user ID, 2 its certification, 3 user ID, 4 its
    // certification, 5 subkey, 6 its binding.
    const std::vector<OwnedPacket> alice = packets_of(read_file(DATA / "alice-public.gpg"), false);
    ASSERT_EQ(alice.size(), 7u);
    const KeyblockVerdicts clean = verify(alice, NONE);
    EXPECT_TRUE(left_out(clean).empty());
    EXPECT_TRUE(clean.self_signed);

    std::vector<OwnedPacket> with_trust = alice;
    with_trust[2].body.back() ^= 0x01;  // the first certification's value
    with_trust.insert(with_trust.begin() + 3, OwnedPacket{TAG_TRUST, from_hex("0000")});
    const KeyblockVerdicts bad = verify(with_trust, NONE);
    EXPECT_EQ(bad.unbound, std::vector<size_t>{1});
    EXPECT_EQ(left_out(bad), (std::vector<size_t>{1, 2, 3})) << "the user ID, its signature, the trust after it";

    std::vector<OwnedPacket> all_bad = alice;
    for (const size_t i : {2, 4, 6}) all_bad[i].body.back() ^= 0x01;
    const KeyblockVerdicts bare = verify(all_bad, NONE);
    EXPECT_EQ(left_out(bare), (std::vector<size_t>{1, 2, 3, 4, 5, 6})) << "never the primary key";
    EXPECT_FALSE(bare.self_signed);

    const KeyblockVerdicts dropped = verify(alice, NONE, {0, 0, 1, 0, 0, 0, 0});
    EXPECT_TRUE(dropped.unbound.empty()) << "what the repair drops is no finding";
    EXPECT_EQ(left_out(dropped), (std::vector<size_t>{1, 2}));

    // An attestation goes with its user ID, though it binds nothing: left
    // behind, the copy would put it with what came before. Ann: 0 key, 1
    // user ID, 2 its self-certification, 3 her good attestation, 4-15
    // certifications by keys the file lacks, 16 subkey, 17 its binding.
    std::vector<OwnedPacket> ann = packets_of(read_file(DATA / "lint" / "approved.gpg"), false);
    ASSERT_EQ(ann.size(), 18u);
    ASSERT_EQ(ann[3].body[1], 0x16);
    ann[2].body.back() ^= 0x01;
    const KeyblockVerdicts unbound_ann = verify(ann, NONE);
    EXPECT_EQ(unbound_ann.signatures[3], SignatureStatus::GOOD);
    EXPECT_EQ(left_out(unbound_ann), (std::vector<size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}))
        << "the user ID, its signatures and its attestation";

    // A hash no one assigned binds nothing: one octet must not hide a graft.
    std::vector<OwnedPacket> unknown_hash = alice;
    unknown_hash[2].body[3] = 99;
    const KeyblockVerdicts unassigned = verify(unknown_hash, NONE);
    EXPECT_EQ(unassigned.signatures[2], SignatureStatus::BAD);
    EXPECT_EQ(unassigned.unbound, std::vector<size_t>{1});
    EXPECT_EQ(left_out(unassigned), (std::vector<size_t>{1, 2}));
}

// Where a good signature's hashed area names no issuer and its unhashed
// area names none or only another key, the repair writes the signer's
// back; a missing one is also told. Whatever its hints say, a signature
// whose hints name only missing keys is tried with the primary where
// nothing else binds what it is about. old-style.gpg: Olga's key (0), her
// user IDs (1, 4) and their self-certifications (2, 5), which name her by
// an unhashed key ID alone; 3 is Carl's certification; Carl's key is 8.
TEST(KeyblockVerify, IssuersTheRepairWritesBack) {
    const std::vector<OwnedPacket> olga = packets_of(read_file(DATA / "verify" / "old-style.gpg"));
    const Signers carl{read_file(DATA / "verify" / "old-style.gpg")};
    const Fingerprint olga_fingerprint = key_fingerprint({olga[0].body.data(), olga[0].body.size()}, false);
    const Bytes olga_key_id = make_subpacket(16, Bytes(olga_fingerprint.octets + 12, olga_fingerprint.octets + 20));
    const Bytes absent_key_id = make_subpacket(16, from_hex("0123456789ABCDEF"));
    const Fingerprint carl_fingerprint = key_fingerprint({olga[8].body.data(), olga[8].body.size()}, false);
    const Bytes carl_key_id = make_subpacket(16, Bytes(carl_fingerprint.octets + 12, carl_fingerprint.octets + 20));
    struct Case {
        const char* name;
        Bytes area;     // the first self-certification's new unhashed area
        size_t cuts;    // issuers taken out of it
        bool restored;  // the signer's issuer written back
        bool unnamed;   // and told as missing
    };
    const Case cases[] = {
        {"as made", olga_key_id, 0, false, false},
        {"renamed to a key the input lacks", absent_key_id, 1, true, false},
        {"renamed to a key the input holds", carl_key_id, 1, true, false},
        {"taken out", {}, 0, true, true},
        {"beside another key's", concat({absent_key_id, olga_key_id}), 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OwnedPacket> edited(olga.begin(), olga.begin() + 8);
        edited[2].body = with_unhashed_area(olga[2].body, c.area);
        const KeyblockVerdicts verdicts = verify(edited, carl);
        EXPECT_EQ(verdicts.signatures[2], SignatureStatus::GOOD);
        EXPECT_TRUE(verdicts.unbound.empty());
        size_t cuts = 0;
        for (const Cut& cut : verdicts.cuts) cuts += cut.packet == 2 && cut.kind == CutKind::MISLEADING_ISSUER;
        EXPECT_EQ(cuts, c.cuts);
        ASSERT_EQ(verdicts.restores.size(), c.restored ? 1u : 0u);
        if (!c.restored) continue;
        const IssuerRestore& restore = verdicts.restores[0];
        EXPECT_EQ(restore.packet, 2u);
        EXPECT_EQ(restore.unnamed, c.unnamed);
        EXPECT_EQ(Bytes(restore.signer_key_id, restore.signer_key_id + 8),
                  Bytes(olga_fingerprint.octets + 12, olga_fingerprint.octets + 20));
    }
    // Carl's certification, its hint renamed to an absent key: the primary
    // does not make it good, and nothing is written back.
    std::vector<OwnedPacket> renamed(olga.begin(), olga.begin() + 8);
    renamed[3].body = with_unhashed_area(olga[3].body, absent_key_id);
    const KeyblockVerdicts third_party = verify(renamed, carl);
    EXPECT_EQ(third_party.signatures[3], SignatureStatus::NO_KEY);
    EXPECT_TRUE(third_party.restores.empty());
}

// A DSA key at the caps (3,072-bit p, 256-bit q, random values): each try
// with it costs about a millisecond by the estimate, more than a small
// signature's octets bring.
Bytes dsa_key_at_caps(uint8_t seed) {
    Bytes body = from_hex("04 5F000000 11");
    for (const size_t bits : {3072u, 256u, 3072u, 3072u}) {
        Bytes value(bits / 8, seed);
        for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(seed * 31 + i * 7);
        value[0] |= 0x80;
        body.push_back(static_cast<uint8_t>(bits >> 8));
        body.push_back(static_cast<uint8_t>(bits));
        body.insert(body.end(), value.begin(), value.end());
    }
    return body;
}

// A DSA certification over `user_id` on `primary`, naming `issuer` in its
// hashed area, with junk values but its hash prefix set right, so that a
// try with a key reaches the public-key operation.
Bytes junk_certification(const Bytes& primary, const Bytes& user_id, const Bytes& issuer) {
    const Bytes hashed = concat({make_subpacket(2, from_hex("5e0be100")), make_subpacket(33, concat({{4}, issuer}))});
    Bytes body = concat({{4, 0x13, 17, 8, 0, static_cast<uint8_t>(hashed.size())}, hashed, {0, 0}, from_hex("0000"),
                         from_hex("0100 01 0100 01")});
    PublicKey key;
    EXPECT_TRUE(read_public_key({primary.data(), primary.size()}, false, &key));
    const PreparedSignature prepared =
        prepare_signature({body.data(), body.size()}, key, key, {TAG_USER_ID, {user_id.data(), user_id.size()}});
    const size_t prefix = 6 + hashed.size() + 2;
    body[prefix] = prepared.digest[0];
    body[prefix + 1] = prepared.digest[1];
    return body;
}

// What the tool cannot judge binds nothing silently: a part whose every
// signature by the primary is unjudged is told, with why, and kept. Work
// asked of the primary past its pool leaves the parts after it unjudged;
// work for what other keys may have made never does.
TEST(KeyblockVerify, UnjudgedPartsAndWhy) {
    const Bytes primary = dsa_key_at_caps(1);
    const Fingerprint fingerprint = key_fingerprint({primary.data(), primary.size()}, false);
    const Bytes self(fingerprint.octets, fingerprint.octets + 20);
    const Bytes other_key = dsa_key_at_caps(2);
    const Fingerprint other_fingerprint = key_fingerprint({other_key.data(), other_key.size()}, false);
    const Bytes other(other_fingerprint.octets, other_fingerprint.octets + 20);
    const SignerLookup others = [&](const SignatureIssuer&, const SignerFilter& filter, const CandidateCall& each) {
        PublicKey key;
        if (!read_public_key({other_key.data(), other_key.size()}, false, &key) || !may_have_made(key, filter)) {
            return Lookup::NONE;
        }
        (void)each(key, other_fingerprint);
        return Lookup::ALL;
    };
    const Bytes first = from_text("First <first@example.org>");
    const Bytes second = from_text("Second <second@example.org>");
    const auto keyblock_of = [&](const Bytes& junk_issuer) {
        std::vector<OwnedPacket> packets{{TAG_PUBLIC_KEY, primary}, {TAG_USER_ID, first}};
        for (int i = 0; i < 100; ++i) packets.push_back({TAG_SIGNATURE, junk_certification(primary, first, junk_issuer)});
        packets.push_back({TAG_USER_ID, second});
        packets.push_back({TAG_SIGNATURE, junk_certification(primary, second, self)});
        return packets;
    };
    const auto run = [&](const std::vector<OwnedPacket>& packets) {
        std::vector<KeyblockPacket> keyblock;
        for (const OwnedPacket& packet : packets) keyblock.push_back({packet.tag, {packet.body.data(), packet.body.size()}});
        return verify_keyblock(keyblock, others);
    };
    // A hundred junk self-certifications spend the primary's pool: the
    // first user ID's signatures past it, and the second's, are unjudged.
    const std::vector<OwnedPacket> drained = keyblock_of(self);
    const KeyblockVerdicts spent = run(drained);
    const size_t second_at = drained.size() - 2;
    EXPECT_EQ(spent.signatures[2], SignatureStatus::BAD);
    EXPECT_EQ(spent.signatures[second_at + 1], SignatureStatus::UNSUPPORTED);
    ASSERT_EQ(spent.unjudged.size(), 2u);
    EXPECT_EQ(spent.unjudged[0].packet, 1u);
    EXPECT_EQ(spent.unjudged[1].packet, second_at);
    EXPECT_EQ(spent.unjudged[1].reason, UnjudgedReason::OVER_BUDGET);
    EXPECT_TRUE(spent.unbound.empty());
    EXPECT_TRUE(left_out(spent).size() < drained.size() - 3) << "what is unjudged is kept";
    ASSERT_FALSE(spent.notes.empty());
    EXPECT_EQ(spent.notes[0].kind, KeyblockNoteKind::OVER_BUDGET);
    // The same junk made by another key spends the other pool: the second
    // user ID's forged self-certification is judged, bad, and it is unbound.
    const KeyblockVerdicts others_spent = run(keyblock_of(other));
    EXPECT_EQ(others_spent.signatures[second_at + 1], SignatureStatus::BAD);
    EXPECT_EQ(others_spent.unbound, (std::vector<size_t>{1, second_at}));
    EXPECT_TRUE(others_spent.unjudged.empty());
    // A primary the tool does not verify with leaves each part it signed
    // unjudged, for its key; one that does not read, for that.
    Bytes large = from_hex("04 5F000000 01 4008");
    large.resize(large.size() + 2049, 0xFF);
    large = concat({large, from_hex("0011 010001")});
    const Fingerprint large_fingerprint = key_fingerprint({large.data(), large.size()}, false);
    Bytes by_large = junk_certification(primary, first, Bytes(large_fingerprint.octets, large_fingerprint.octets + 20));
    by_large[2] = 1;  // RSA
    std::vector<OwnedPacket> unsupported{{TAG_PUBLIC_KEY, large}, {TAG_USER_ID, first}, {TAG_SIGNATURE, by_large},
                                         {TAG_USER_ID, second}};
    const KeyblockVerdicts unverified = run(unsupported);
    ASSERT_EQ(unverified.unjudged.size(), 1u);
    EXPECT_EQ(unverified.unjudged[0].reason, UnjudgedReason::KEY);
    EXPECT_EQ(unverified.unbound, std::vector<size_t>{3}) << "nothing at all binds the second";
    unsupported[0].body = from_hex("07 5F000000 01");
    const KeyblockVerdicts unreadable = run(unsupported);
    ASSERT_EQ(unreadable.unjudged.size(), 1u);
    EXPECT_EQ(unreadable.unjudged[0].reason, UnjudgedReason::UNREADABLE);
}

// A signing subkey whose one good binding carries a broken primary-key
// binding goes, binding and all, as a subkey taken from another key would.
TEST(KeyblockVerify, TakenSubkeyLeftOut) {
    std::vector<OwnedPacket> carol = packets_of(read_file(DATA / "carol-signing-subkeys.gpg"), false);
    size_t binding = 0;
    while (carol[binding].tag != TAG_SIGNATURE || carol[binding].body[1] != 0x18) ++binding;
    const KeyblockVerdicts clean = verify(carol, NONE);
    EXPECT_TRUE(left_out(clean).empty());
    const size_t back_end = embedded_end(carol[binding].body);
    ASSERT_NE(back_end, 0u);
    carol[binding].body[back_end - 1] ^= 0x01;
    const KeyblockVerdicts broken = verify(carol, NONE);
    ASSERT_TRUE(broken.back_signature_bad[binding]);
    EXPECT_TRUE(broken.unbound.empty()) << "the binding itself is good";
    EXPECT_EQ(left_out(broken), (std::vector<size_t>{binding - 1, binding}));
}

// Version-3 keys carrying a certifier's key ID (anyone can choose a
// version-3 key's ID: it is the modulus's low 64 bits) never stand in for
// the certifier of a version-4 signature, however many there are; for a
// version-3 signature they are candidates, and past the cap of candidates
// the signature is unsupported, never bad. old-style.gpg: 3 is Carl's
// certification of Olga, naming him by key ID only; chosen-key-id.gpg: 7 a
// version-3 forgery naming his key ID.
TEST(KeyblockVerify, DecoyVersionThreeKeys) {
    const Bytes old_style = read_file(DATA / "verify" / "old-style.gpg");
    const std::vector<OwnedPacket> olga = packets_of(old_style);
    const std::vector<OwnedPacket> forged = packets_of(read_file(DATA / "verify" / "chosen-key-id.gpg"));
    const OwnedPacket& carl = olga[8];
    const Fingerprint carl_fingerprint = key_fingerprint({carl.body.data(), carl.body.size()}, false);
    const Bytes carl_key_id(carl_fingerprint.octets + 12, carl_fingerprint.octets + 20);
    // A version-3 RSA key (e = 65537) whose modulus ends in Carl's key ID.
    const auto decoy = [&](uint8_t head) {
        Bytes modulus(248, head);
        modulus[0] |= 0x80;
        modulus.insert(modulus.end(), carl_key_id.begin(), carl_key_id.end());
        return concat({from_hex("03 5F000000 0000 01"), {0x08, 0x00}, modulus, from_hex("0011 010001")});
    };
    const std::vector<OwnedPacket> olga_block(olga.begin(), olga.begin() + 8);
    std::vector<OwnedPacket> v3_block(forged.begin(), forged.begin() + 4);
    v3_block.push_back(forged[7]);
    for (const size_t decoys : {7u, 8u, 20u}) {
        SCOPED_TRACE(decoys);
        KeyIndex index;
        for (size_t i = 0; i < decoys; ++i) {
            const Bytes key = decoy(static_cast<uint8_t>(i));
            index.add({key.data(), key.size()}, false);
        }
        index.add({carl.body.data(), carl.body.size()}, false);
        index.seal();
        const SignerLookup lookup = [&](const SignatureIssuer& issuer, const SignerFilter& filter,
                                        const CandidateCall& each) { return index.find(issuer, filter, each); };
        std::vector<KeyblockPacket> keyblock;
        for (const OwnedPacket& packet : olga_block) keyblock.push_back({packet.tag, {packet.body.data(), packet.body.size()}});
        EXPECT_EQ(verify_keyblock(keyblock, lookup).signatures[3], SignatureStatus::GOOD);
        keyblock.clear();
        for (const OwnedPacket& packet : v3_block) keyblock.push_back({packet.tag, {packet.body.data(), packet.body.size()}});
        EXPECT_EQ(verify_keyblock(keyblock, lookup).signatures[4],
                  decoys + 1 > KeyIndex::MAX_CANDIDATES ? SignatureStatus::UNSUPPORTED : SignatureStatus::BAD);
    }
}

// A signature is given MAX_OTHER_OPERATIONS public-key operations with
// the keys its issuer names: a certification that a thousand keys of its
// issuer's key ID fail is unsupported after two, never bad; and work
// spent on what others may have made never starves the primary's own
// signatures. The same keys cost one try where the first makes the
// signature good. alice-bob.gpg: 5 is Bob's certification of Alice, 8 a
// self-certification after it.
TEST(KeyblockVerify, SignaturesTryFewKeysAndNeverStarveTheSelfSignatures) {
    std::vector<OwnedPacket> alice = packets_of(read_file(DATA / "verify" / "alice-bob.gpg"));
    const Bytes bob_key = alice[13].body;
    alice.resize(13);
    size_t offered = 0;
    const auto many_bobs = [&](const SignatureIssuer&, const SignerFilter& filter, const CandidateCall& each) {
        PublicKey key;
        if (!read_public_key({bob_key.data(), bob_key.size()}, false, &key) || !may_have_made(key, filter)) return Lookup::NONE;
        const Fingerprint fingerprint = key_fingerprint({bob_key.data(), bob_key.size()}, false);
        for (int i = 0; i < 1000; ++i) {
            ++offered;
            if (each(key, fingerprint)) break;
        }
        return Lookup::ALL;
    };
    size_t operations = 0;
    const PreparedObserver count_operations = [&](const PreparedSignature&) { ++operations; };
    std::vector<KeyblockPacket> keyblock;
    const auto verify_alice = [&] {
        keyblock.clear();
        offered = operations = 0;
        for (const OwnedPacket& packet : alice) keyblock.push_back({packet.tag, {packet.body.data(), packet.body.size()}});
        return verify_keyblock(keyblock, many_bobs, {}, &count_operations);
    };
    const KeyblockVerdicts clean = verify_alice();
    EXPECT_EQ(clean.signatures[5], SignatureStatus::GOOD);
    EXPECT_TRUE(clean.notes.empty());
    alice[5].body.back() ^= 0x01;
    const KeyblockVerdicts junk = verify_alice();
    EXPECT_EQ(junk.signatures[5], SignatureStatus::UNSUPPORTED);
    EXPECT_LE(offered, MAX_OTHER_OPERATIONS + 1) << "no key is walked past the signature's operations";
    EXPECT_EQ(junk.signatures[8], SignatureStatus::GOOD);
    EXPECT_EQ(junk.bad, 0u);
    EXPECT_TRUE(junk.unbound.empty());
    EXPECT_TRUE(junk.unjudged.empty()) << "a third party's certification binds nothing";
    EXPECT_TRUE(junk.notes.empty());
    // Six self-certifications, one try each; two tries for the junk.
    EXPECT_EQ(operations, clean.good - 1 + MAX_OTHER_OPERATIONS);
}

}  // namespace

namespace {

// A keyblock past what memory holds is read again from its temporary file
// where the judgement must look back: a certification standing before any
// user ID tried over the user IDs after it, a self-certification whose
// hint names an absent key tried with the primary when its user ID ends,
// thousands of certifications apart. Its verdicts are those of the same
// keyblock without the certifications between.
TEST(KeyblockVerify, KeyblockPastMemoryJudgesAsOneInIt) {
    const std::vector<OwnedPacket> olga = packets_of(read_file(DATA / "verify" / "old-style.gpg"));
    const Bytes absent_key_id = make_subpacket(16, from_hex("0123456789ABCDEF"));
    // The key, her first self-certification before any user ID, her first
    // user ID with that certification renamed to an absent key, Carl's
    // certification, her second user ID and what follows it.
    std::vector<OwnedPacket> small{olga[0], olga[2], olga[1]};
    small.push_back({TAG_SIGNATURE, with_unhashed_area(olga[2].body, absent_key_id)});
    small.insert(small.end(), olga.begin() + 3, olga.begin() + 8);
    constexpr size_t PADDED_AFTER = 5;
    const OwnedPacket renamed{TAG_SIGNATURE, with_unhashed_area(olga[3].body, absent_key_id)};
    const size_t copies = PacketStore::MEMORY_LIMIT / renamed.body.size() + 100;
    std::vector<OwnedPacket> padded(small.begin(), small.begin() + PADDED_AFTER);
    padded.insert(padded.end(), copies, renamed);
    padded.insert(padded.end(), small.begin() + PADDED_AFTER, small.end());
    const auto place = [&](size_t i) { return i < PADDED_AFTER ? i : i + copies; };

    const Signers carl{read_file(DATA / "verify" / "old-style.gpg")};
    const KeyblockVerdicts expected = verify(small, carl);
    const KeyblockVerdicts held = verify(padded, carl);
    EXPECT_EQ(expected.signatures[1], SignatureStatus::GOOD) << "the certification before any user ID fits the first";
    EXPECT_EQ(expected.signatures[3], SignatureStatus::GOOD) << "the renamed self-certification";
    ASSERT_EQ(expected.restores.size(), 1u);
    for (size_t i = 0; i < small.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(held.signatures[place(i)], expected.signatures[i]);
        EXPECT_EQ(held.left_out[place(i)], expected.left_out[i]);
        EXPECT_EQ(held.by_primary[place(i)], expected.by_primary[i]);
    }
    for (size_t c = PADDED_AFTER; c < PADDED_AFTER + copies; ++c) {
        ASSERT_EQ(held.signatures[c], SignatureStatus::NO_KEY) << c;
    }
    EXPECT_EQ(held.good, expected.good);
    EXPECT_EQ(held.no_key, expected.no_key + copies);
    ASSERT_EQ(held.cuts.size(), expected.cuts.size());
    for (size_t c = 0; c < expected.cuts.size(); ++c) {
        EXPECT_EQ(held.cuts[c].packet, place(expected.cuts[c].packet));
        EXPECT_EQ(held.cuts[c].offset, expected.cuts[c].offset);
    }
    ASSERT_EQ(held.restores.size(), 1u);
    EXPECT_EQ(held.restores[0].packet, place(expected.restores[0].packet));
    EXPECT_EQ(held.unbound.size(), expected.unbound.size());
    EXPECT_EQ(held.notes.size(), expected.notes.size());
    EXPECT_EQ(held.self_signed, expected.self_signed);
}

}  // namespace
