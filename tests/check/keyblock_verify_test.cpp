#include "check/keyblock_verify.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "builders.hpp"
#include "owned_packets.hpp"
#include "check/key_fingerprint.hpp"
#include "check/key_index.hpp"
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

    // A hash no one assigned binds nothing: one octet must not hide a graft.
    std::vector<OwnedPacket> unknown_hash = alice;
    unknown_hash[2].body[3] = 99;
    const KeyblockVerdicts unassigned = verify(unknown_hash, NONE);
    EXPECT_EQ(unassigned.signatures[2], SignatureStatus::BAD);
    EXPECT_EQ(unassigned.unbound, std::vector<size_t>{1});
    EXPECT_EQ(left_out(unassigned), (std::vector<size_t>{1, 2}));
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

// A keyblock asks at most WORK_PER_OCTET of work per octet of it: a
// certification tried against a thousand keys of its issuer, each a
// public-key operation, runs past it and is left unsupported with a note,
// with what follows it; nothing is called bad for it. The same keys cost
// one try where the first makes the signature good. alice-bob.gpg: 5 is
// Bob's certification of Alice, 8 a self-certification after it.
TEST(KeyblockVerify, WorkBeyondTheBudgetIsUnsupported) {
    const Bytes bob = read_file(DATA / "bob-public.gpg");
    std::vector<OwnedPacket> alice = packets_of(read_file(DATA / "verify" / "alice-bob.gpg"));
    const Bytes bob_key = packets_of(read_file(DATA / "verify" / "alice-bob.gpg"))[13].body;
    alice.resize(13);
    const auto many_bobs = [&](const SignatureIssuer&, const SignerFilter& filter, const CandidateCall& each) {
        PublicKey key;
        if (!read_public_key({bob_key.data(), bob_key.size()}, false, &key) || !may_have_made(key, filter)) return Lookup::NONE;
        const Fingerprint fingerprint = key_fingerprint({bob_key.data(), bob_key.size()}, false);
        for (int i = 0; i < 1000; ++i) {
            if (each(key, fingerprint)) break;
        }
        return Lookup::ALL;
    };
    std::vector<KeyblockPacket> keyblock;
    const auto verify_alice = [&] {
        keyblock.clear();
        for (const OwnedPacket& packet : alice) keyblock.push_back({packet.tag, {packet.body.data(), packet.body.size()}});
        return verify_keyblock(keyblock, many_bobs);
    };
    const KeyblockVerdicts clean = verify_alice();
    EXPECT_EQ(clean.signatures[5], SignatureStatus::GOOD);
    EXPECT_TRUE(clean.notes.empty());
    alice[5].body.back() ^= 0x01;
    const KeyblockVerdicts over = verify_alice();
    EXPECT_EQ(over.signatures[5], SignatureStatus::UNSUPPORTED);
    EXPECT_EQ(over.signatures[8], SignatureStatus::UNSUPPORTED) << "the budget is spent";
    EXPECT_EQ(over.bad, 0u);
    EXPECT_TRUE(over.unbound.empty());
    ASSERT_EQ(over.notes.size(), 1u);
    EXPECT_EQ(over.notes[0].kind, KeyblockNoteKind::OVER_BUDGET);
    (void)bob;
}

}  // namespace
