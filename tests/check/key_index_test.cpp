#include "check/key_index.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "builders.hpp"
#include "owned_packets.hpp"
#include "test_files.hpp"

namespace {

const std::filesystem::path DATA = std::filesystem::path(KEYRING_CHECK_SOURCE_DIR) / "tests" / "data";

// A version-3 RSA key whose modulus ends in `tail`: its key ID is the
// modulus's last eight octets, so keys are made to share one.
Bytes v3_key(uint8_t head, const Bytes& tail) {
    Bytes modulus(120, head);
    modulus[0] |= 0x80;
    modulus.insert(modulus.end(), tail.begin(), tail.end());
    return concat({from_hex("03 5F000000 0000 01"), {static_cast<uint8_t>(modulus.size() * 8 >> 8),
                                                    static_cast<uint8_t>(modulus.size() * 8)},
                   modulus, from_hex("0011 010001")});
}

struct Found {
    size_t tried = 0;
    std::vector<Bytes> keys;
    Lookup lookup = Lookup::NONE;
};

constexpr SignerFilter V3_RSA{3, 1};
constexpr SignerFilter V4_RSA{4, 1};

Found find(const KeyIndex& index, const SignatureIssuer& issuer, bool accept = false,
           const SignerFilter& filter = V3_RSA) {
    Found found;
    found.lookup = index.find(issuer, filter, [&](const PublicKey& key, const Fingerprint&) {
        ++found.tried;
        found.keys.emplace_back(key.public_part.data, key.public_part.data + key.public_part.size);
        return accept;
    });
    return found;
}

Bytes primary_of(const char* file) { return packets_of(read_file(DATA / file)).at(0).body; }

// A fingerprint names one key, also among keys of its key ID; a key ID
// every key of it, but no more than MAX_CANDIDATES; a key held twice is
// tried once; a lookup stops where the caller says.
TEST(KeyIndex, FindsByFingerprintAndKeyId) {
    const Bytes alice = primary_of("alice-public.gpg");
    const Bytes bob = primary_of("bob-public.gpg");
    const Bytes tail = from_hex("0102030405060708");
    KeyIndex index;
    index.add({alice.data(), alice.size()}, false);
    index.add({bob.data(), bob.size()}, false);
    index.add({alice.data(), alice.size()}, false);  // twice
    for (uint8_t i = 0; i < 20; ++i) {
        const Bytes key = v3_key(i, tail);
        index.add({key.data(), key.size()}, false);
    }
    index.add({tail.data(), 3}, false);  // does not read: passed over
    index.seal();
    EXPECT_EQ(index.size(), 22u);

    const Fingerprint fingerprint = key_fingerprint({bob.data(), bob.size()}, false);
    const SignerFilter v4_eddsa{4, 22};
    const Found by_fingerprint = find(index, {{fingerprint.octets, fingerprint.size}, true}, false, v4_eddsa);
    ASSERT_EQ(by_fingerprint.keys.size(), 1u);
    EXPECT_EQ(by_fingerprint.keys[0], bob);
    Fingerprint other = fingerprint;
    other.octets[0] ^= 0x01;  // the same key ID, another key
    EXPECT_EQ(find(index, {{other.octets, other.size}, true}, false, v4_eddsa).tried, 0u);
    EXPECT_EQ(find(index, {{fingerprint.octets, fingerprint.size}, true}, false, V4_RSA).lookup, Lookup::NONE)
        << "an EdDSA key makes no RSA signature";
    EXPECT_EQ(find(index, {{fingerprint.octets, fingerprint.size}, true}, false, {3, 22}).lookup, Lookup::ALL)
        << "a version-4 key may make a version-3 signature";

    const Fingerprint alice_fingerprint = key_fingerprint({alice.data(), alice.size()}, false);
    const Found by_key_id = find(index, {{alice_fingerprint.octets + 12, KEY_ID_SIZE}, false}, false, v4_eddsa);
    ASSERT_EQ(by_key_id.tried, 1u) << "a key held twice is one candidate";
    EXPECT_EQ(by_key_id.keys[0], alice);

    const Found shared = find(index, {{tail.data(), tail.size()}, false});
    EXPECT_EQ(shared.tried, KeyIndex::MAX_CANDIDATES) << "many keys of one key ID cost a bounded search";
    EXPECT_EQ(shared.lookup, Lookup::CAPPED) << "and say that keys were left untried";
    const Found v4 = find(index, {{tail.data(), tail.size()}, false}, false, V4_RSA);
    EXPECT_EQ(v4.tried, 0u) << "a version-3 key, whose key ID anyone chooses, makes no version-4 signature";
    EXPECT_EQ(v4.lookup, Lookup::NONE);
    EXPECT_EQ(find(index, {{tail.data(), tail.size()}, false}, true).tried, 1u) << "the first good one ends it";
    EXPECT_EQ(find(index, {{tail.data(), 4}, false}).tried, 0u) << "no key ID of four octets";
    EXPECT_EQ(find(index, {{nullptr, 0}, false}).tried, 0u);
}

// A version-3 key held many times over is held once (it has no fingerprint
// to tell copies apart by): 45,000 copies of one key cost a lookup no more
// than the one key, and a signature of version 4 walks none of them.
TEST(KeyIndex, IdenticalVersionThreeKeysAreOne) {
    const Bytes tail = from_hex("1112131415161718");
    const Bytes rsa = v3_key(7, tail);
    KeyIndex index;
    for (int i = 0; i < 45000; ++i) index.add({rsa.data(), rsa.size()}, false);
    index.seal();
    EXPECT_EQ(index.size(), 1u);
    const Found v3 = find(index, {{tail.data(), tail.size()}, false});
    EXPECT_EQ(v3.tried, 1u);
    EXPECT_EQ(v3.lookup, Lookup::ALL);
    EXPECT_EQ(find(index, {{tail.data(), tail.size()}, false}, false, V4_RSA).tried, 0u);
}

}  // namespace
