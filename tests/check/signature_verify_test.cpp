#include "check/signature_verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "builders.hpp"
#include "owned_packets.hpp"
#include "packet/packet_reader.hpp"
#include "test_files.hpp"

namespace {

const std::filesystem::path DATA = std::filesystem::path(KEYRING_CHECK_SOURCE_DIR) / "tests" / "data";

bool is_key(uint8_t tag) { return tag == TAG_PUBLIC_KEY || tag == TAG_SECRET_KEY; }
bool is_subkey(uint8_t tag) { return tag == TAG_PUBLIC_SUBKEY || tag == TAG_SECRET_SUBKEY; }

PublicKey key_of(const OwnedPacket& packet) {
    PublicKey key;
    EXPECT_TRUE(read_public_key({packet.body.data(), packet.body.size()},
                                packet.tag == TAG_SECRET_KEY || packet.tag == TAG_SECRET_SUBKEY, &key));
    return key;
}

// The primary keys of the fixtures: every signer a test asks for.
std::vector<Bytes> signer_keyrings() {
    return {read_file(DATA / "alice-public.gpg"), read_file(DATA / "bob-public.gpg"),
            read_file(DATA / "algorithms-public.gpg"), read_file(DATA / "openpgpjs" / "alice-v6-public.gpg"),
            read_file(DATA / "openpgpjs" / "bob-v6-public.gpg"), read_file(DATA / "rfc9580" / "v6-minimal-cert.gpg"),
            read_file(DATA / "verify" / "ecdsa-curves.gpg")};
}

// Each signature of a keyring, with its verdict: GOOD where one of the
// signers makes it good, else the verdict of the last one tried.
std::vector<SignatureVerdict> verdicts(const Bytes& keyring) {
    std::vector<Bytes> signer_files = signer_keyrings();
    std::vector<OwnedPacket> signer_packets;
    for (const Bytes& file : signer_files) {
        for (OwnedPacket& packet : packets_of(file)) {
            if (is_key(packet.tag)) signer_packets.push_back(std::move(packet));
        }
    }
    std::vector<SignatureVerdict> found;
    const std::vector<OwnedPacket> packets = packets_of(keyring);
    PublicKey primary;
    PublicKey subkey;
    SignedComponent component;
    for (const OwnedPacket& packet : packets) {
        if (is_key(packet.tag)) {
            primary = key_of(packet);
            component = {};
        } else if (is_subkey(packet.tag)) {
            subkey = key_of(packet);
            component = {TAG_PUBLIC_SUBKEY, subkey.public_part};
        } else if (packet.tag == TAG_USER_ID || packet.tag == TAG_USER_ATTRIBUTE) {
            component = {packet.tag, {packet.body.data(), packet.body.size()}};
        } else if (packet.tag == TAG_SIGNATURE) {
            const ByteView body{packet.body.data(), packet.body.size()};
            const uint8_t type = body.data[0] == 3 ? body.data[2] : body.data[1];
            // A direct-key signature or a key revocation signs the key alone.
            const SignedComponent signed_part = type == 0x1F || type == 0x20 ? SignedComponent{} : component;
            SignatureVerdict verdict = verify_key_signature(body, primary, primary, signed_part);
            for (size_t i = 0; verdict != SignatureVerdict::GOOD && i < signer_packets.size(); ++i) {
                verdict = verify_key_signature(body, key_of(signer_packets[i]), primary, signed_part);
            }
            found.push_back(verdict);
        }
    }
    return found;
}

// Every signature of keys that gpg, OpenPGP.js and RFC 9580 made verifies
// good: RSA, DSA, ECDSA P-256 and EdDSA self-signatures and subkey bindings
// of version 4, Bob's certification of Alice, version-6 Ed25519 keys and
// their certifications, ECDSA over Brainpool's curves and secp256k1
// through libcrypto (SHA-512 over the 256- and 384-bit ones among them,
// truncated); a secret key's public part verifies as its public key does;
// an attack in the unhashed area breaks nothing.
TEST(SignatureVerify, KeysOfEveryMakerVerify) {
    for (const std::filesystem::path& name :
         {DATA / "alice-public.gpg", DATA / "alice-secret.gpg", DATA / "alice-certified.gpg",
          DATA / "alice-certified-attacked.gpg", DATA / "bob-public.gpg", DATA / "algorithms-public.gpg",
          DATA / "algorithms-secret.gpg", DATA / "openpgpjs" / "alice-v6-public.gpg",
          DATA / "openpgpjs" / "alice-v6-secret.gpg", DATA / "openpgpjs" / "alice-v6-certified.gpg",
          DATA / "openpgpjs" / "bob-v6-public.gpg", DATA / "rfc9580" / "v6-minimal-cert.gpg",
          DATA / "rfc9580" / "v6-minimal-secret.gpg", DATA / "verify" / "ecdsa-curves.gpg"}) {
        SCOPED_TRACE(name.filename().string());
        const std::vector<SignatureVerdict> got = verdicts(read_file(name));
        ASSERT_FALSE(got.empty());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], SignatureVerdict::GOOD) << "signature " << i;
    }
}

// One tampering each breaks exactly the signature over it.
TEST(SignatureVerify, TamperingBreaksTheSignatureOverIt) {
    const Bytes alice = read_file(DATA / "alice-public.gpg");
    const std::vector<OwnedPacket> packets = packets_of(alice);
    // The packets' order: key, trust, user ID, trust, its certification, ...
    size_t user_id = 0;
    size_t signature = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (user_id == 0 && packets[i].tag == TAG_USER_ID) user_id = i;
        if (signature == 0 && packets[i].tag == TAG_SIGNATURE) signature = i;
    }
    ASSERT_LT(user_id, signature);
    const auto rewritten = [&](size_t index, const std::function<void(Bytes*)>& change) {
        Bytes keyring;
        for (size_t i = 0; i < packets.size(); ++i) {
            Bytes body = packets[i].body;
            if (i == index) change(&body);
            keyring = concat({keyring, make_packet(packets[i].tag, body)});
        }
        return verdicts(keyring);
    };
    const size_t hashed_end = 6 + (size_t{packets[signature].body[4]} << 8 | packets[signature].body[5]);
    const struct {
        const char* name;
        size_t packet;
        std::function<void(Bytes*)> change;
    } cases[] = {
        {"a user ID's text", user_id, [](Bytes* body) { (*body)[0] ^= 0x20; }},
        {"a hashed subpacket", signature, [](Bytes* body) { (*body)[8] ^= 0x01; }},
        {"the hash prefix", signature,
         [&](Bytes* body) {
             (*body)[hashed_end + 2 + (size_t{(*body)[hashed_end]} << 8 | (*body)[hashed_end + 1])] ^= 0x01;
         }},
        {"the signature value", signature, [](Bytes* body) { body->back() ^= 0x01; }},
    };
    const std::vector<SignatureVerdict> clean = verdicts(alice);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SignatureVerdict> expected = clean;
        expected[0] = SignatureVerdict::BAD;
        EXPECT_EQ(rewritten(c.packet, c.change), expected);
    }
}

// A key the tool does not verify with is unsupported, with the reason in
// words: a curve it lacks, a modulus, exponent or subgroup over its limit,
// an algorithm it does not verify. A hash or an algorithm that makes no
// signature is bad.
TEST(SignatureVerify, UnsupportedKeys) {
    const std::vector<OwnedPacket> packets = packets_of(read_file(DATA / "algorithms-public.gpg"));
    const PublicKey rsa = key_of(packets[0]);
    ASSERT_EQ(rsa.algorithm, 1);
    Bytes signature;
    PublicKey primary = rsa;
    SignedComponent user_id;
    for (const OwnedPacket& packet : packets) {
        if (packet.tag == TAG_USER_ID && user_id.tag == 0) user_id = {TAG_USER_ID, {packet.body.data(), packet.body.size()}};
        if (packet.tag == TAG_SIGNATURE && signature.empty()) signature = packet.body;
    }
    const ByteView body{signature.data(), signature.size()};
    ASSERT_EQ(verify_key_signature(body, rsa, primary, user_id), SignatureVerdict::GOOD);

    // An RSA modulus of 16,385 bits.
    Bytes huge = {0x40, 0x01, 0x01};
    huge.resize(3 + 2048, 0xFF);  // 0x01 and 2,048 octets of 0xFF
    huge = concat({huge, from_hex("0011 010001")});
    PublicKey large = rsa;
    large.fields = {huge.data(), huge.size()};
    EXPECT_EQ(verify_key_signature(body, large, primary, user_id), SignatureVerdict::UNSUPPORTED);
    // A public exponent of 65 bits: seconds of work with a large modulus.
    ByteView n_field = rsa.fields;
    ByteView n{};
    ASSERT_TRUE(take_mpi(&n_field, &n));
    const Bytes big_e = concat({Bytes(rsa.fields.data, rsa.fields.data + 2 + n.size), from_hex("0041 01"),
                                Bytes(8, 0x01)});
    PublicKey exponent = rsa;
    exponent.fields = {big_e.data(), big_e.size()};
    EXPECT_EQ(verify_key_signature(body, exponent, primary, user_id), SignatureVerdict::UNSUPPORTED);
    // A DSA subgroup order of 513 bits.
    const Bytes big_q = concat({from_hex("0008 ff 0201 01"), Bytes(64, 0x01), from_hex("0008 02 0008 03")});
    const PublicKey dsa{4, 17, {}, {big_q.data(), big_q.size()}};
    EXPECT_EQ(verify_key_signature(body, dsa, primary, user_id), SignatureVerdict::UNSUPPORTED);

    // ECDSA over SM2's curve, and ElGamal.
    const Bytes sm2 = concat({from_hex("08 2a811ccf5501822d 0107 04"), Bytes(64, 1)});
    const PublicKey ecdsa{4, 19, {}, {sm2.data(), sm2.size()}};
    EXPECT_EQ(verify_key_signature(body, ecdsa, primary, user_id), SignatureVerdict::UNSUPPORTED);
    EXPECT_EQ(unverified_key_words(ecdsa), "SM2");
    const Bytes elgamal = from_hex("0008 ff 0008 02 0008 03");
    const PublicKey elgamal_key{4, 16, {}, {elgamal.data(), elgamal.size()}};
    EXPECT_EQ(verify_key_signature(body, elgamal_key, primary, user_id), SignatureVerdict::UNSUPPORTED);
    // A hash no one assigned, or one reserved or private, makes no valid
    // signature: one octet changed must not leave a forgery unjudged.
    for (const uint8_t hash : std::initializer_list<uint8_t>{4, 5, 6, 7, 13, 15, 99, 100, 110, 255}) {
        Bytes unknown_hash = signature;
        unknown_hash[3] = hash;
        EXPECT_EQ(verify_key_signature({unknown_hash.data(), unknown_hash.size()}, rsa, primary, user_id),
                  SignatureVerdict::BAD)
            << int{hash};
    }
    // Algorithms that exist and sign are unsupported, with their names;
    // those that cannot sign make only bad signatures.
    const struct {
        uint8_t algorithm;
        SignatureVerdict verdict;
        const char* words;
    } algorithms[] = {
        {16, SignatureVerdict::UNSUPPORTED, "ElGamal"},
        {20, SignatureVerdict::UNSUPPORTED, "ElGamal"},
        {30, SignatureVerdict::UNSUPPORTED, "post-quantum algorithm 30"},
        {105, SignatureVerdict::UNSUPPORTED, "private or experimental algorithm 105"},
        {2, SignatureVerdict::BAD, ""},    // RSA, encryption only
        {18, SignatureVerdict::BAD, ""},   // ECDH
        {25, SignatureVerdict::BAD, ""},   // X25519
        {23, SignatureVerdict::BAD, ""},   // reserved
        {99, SignatureVerdict::BAD, ""},   // unassigned
    };
    for (const auto& each : algorithms) {
        const PublicKey key{4, each.algorithm, {}, {elgamal.data(), elgamal.size()}};
        EXPECT_EQ(verify_key_signature(body, key, primary, user_id), each.verdict) << int{each.algorithm};
        EXPECT_EQ(unverified_key_words(key), each.words) << int{each.algorithm};
    }
    EXPECT_EQ(unverified_key_words(large), "RSA of 16,385 bits");
    EXPECT_EQ(unverified_key_words(exponent), "RSA with a 65-bit exponent");
    EXPECT_EQ(unverified_key_words(dsa), "DSA with a 513-bit subgroup");
    EXPECT_EQ(unverified_key_words(rsa), "");
}

// Hostile values are bad, never a crash: a signature cut anywhere, a value
// of zero or past the modulus, a point off its curve; with Nettle's keys and
// libcrypto's alike.
TEST(SignatureVerify, HostileValuesAreBad) {
    for (const std::filesystem::path& name : {DATA / "algorithms-public.gpg", DATA / "verify" / "ecdsa-curves.gpg"}) {
    SCOPED_TRACE(name.filename().string());
    const std::vector<OwnedPacket> packets = packets_of(read_file(name));
    for (const OwnedPacket& packet : packets) {
        if (!is_key(packet.tag)) continue;
        const PublicKey key = key_of(packet);
        SignedComponent user_id;
        Bytes signature;
        bool seen = false;
        for (const OwnedPacket& other : packets) {
            if (&other == &packet) seen = true;
            if (!seen) continue;
            if (other.tag == TAG_USER_ID && user_id.tag == 0) user_id = {TAG_USER_ID, {other.body.data(), other.body.size()}};
            if (other.tag == TAG_SIGNATURE && signature.empty()) signature = other.body;
        }
        SCOPED_TRACE(int{key.algorithm});
        ASSERT_EQ(verify_key_signature({signature.data(), signature.size()}, key, key, user_id), SignatureVerdict::GOOD);
        for (size_t n = 0; n < signature.size(); ++n) {
            EXPECT_EQ(verify_key_signature({signature.data(), n}, key, key, user_id), SignatureVerdict::BAD) << n;
        }
        // Every value octet zeroed, then set to all ones.
        for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
            Bytes changed = signature;
            const size_t hashed_end = 6 + (size_t{changed[4]} << 8 | changed[5]);
            const size_t values = hashed_end + 2 + (size_t{changed[hashed_end]} << 8 | changed[hashed_end + 1]) + 2;
            std::fill(changed.begin() + static_cast<long>(values), changed.end(), fill);
            EXPECT_EQ(verify_key_signature({changed.data(), changed.size()}, key, key, user_id), SignatureVerdict::BAD);
        }
        // The key's last field octet changed: another point, or none on the curve.
        Bytes fields(key.fields.data, key.fields.data + key.fields.size);
        fields.back() ^= 0x01;
        PublicKey other = key;
        other.fields = {fields.data(), fields.size()};
        EXPECT_EQ(verify_key_signature({signature.data(), signature.size()}, other, key, user_id), SignatureVerdict::BAD);
    }
    }
}

// An MPI of `value`, big-endian, its leading zero octets dropped.
Bytes mpi(Bytes value) {
    while (!value.empty() && value[0] == 0) value.erase(value.begin());
    const size_t bits = value.empty() ? 0 : 8 * value.size() - static_cast<size_t>(__builtin_clz(value[0]) - 24);
    return concat({{static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)}, value});
}

// `value` + `addend`, both big-endian, one octet longer.
Bytes add(const Bytes& value, const Bytes& addend) {
    Bytes sum(std::max(value.size(), addend.size()) + 1, 0);
    unsigned carry = 0;
    for (size_t i = 0; i < sum.size(); ++i) {
        const unsigned a = i < value.size() ? value[value.size() - 1 - i] : 0;
        const unsigned b = i < addend.size() ? addend[addend.size() - 1 - i] : 0;
        carry += a + b;
        sum[sum.size() - 1 - i] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }
    return sum;
}

// The curves libcrypto verifies refuse what no valid ECDSA signature or key
// has, as Nettle's do: each key's self-certification over its SHA-512 user
// ID (gpg 2.4's) is good, and bad with its value or hash prefix changed, its
// point compressed or moved off the curve, r or s zero, at the group order
// or raised by it.
TEST(SignatureVerify, LibcryptoCurvesRefuseWhatNoSignatureHas) {
    const std::vector<OwnedPacket> packets = packets_of(read_file(DATA / "verify" / "ecdsa-curves.gpg"), false);
    // The curves' OIDs and group orders.
    const struct {
        const char* oid;
        const char* order;
    } curves[] = {
        {"2b2403030208010107", "a9fb57dba1eea9bc3e660a909d838d718c397aa3b561a6f7901e0e82974856a7"},
        {"2b240303020801010b",
         "8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b31f166e6cac0425a7cf3ab6af6b7fc3103b883202e9046565"},
        {"2b240303020801010d",
         "aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca70330870553e5c414ca92619418661197fac10471db1d381085ddaddb58796829ca90069"},
        {"2b8104000a", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"},
    };
    size_t judged = 0;
    for (size_t k = 0; k + 2 < packets.size(); ++k) {
        if (packets[k].tag != TAG_PUBLIC_KEY) continue;
        // The key, its SHA-512 user ID and that user ID's self-certification.
        ASSERT_EQ(packets[k + 1].tag, TAG_USER_ID);
        ASSERT_EQ(packets[k + 2].tag, TAG_SIGNATURE);
        const PublicKey key = key_of(packets[k]);
        const SignedComponent user_id{TAG_USER_ID, {packets[k + 1].body.data(), packets[k + 1].body.size()}};
        const Bytes& signature = packets[k + 2].body;
        ASSERT_EQ(signature[3], 10);  // SHA-512
        ByteView rest = key.fields;
        ByteView oid{}, point{};
        ASSERT_TRUE(take_short_field(&rest, &oid) && take_mpi(&rest, &point));
        const auto* curve = std::find_if(std::begin(curves), std::end(curves),
                                         [&](const auto& c) { return from_hex(c.oid) == Bytes(oid.data, oid.data + oid.size); });
        ASSERT_NE(curve, std::end(curves));
        SCOPED_TRACE(curve->oid);
        const Bytes order = from_hex(curve->order);
        const Bytes oid_field(key.fields.data, oid.data + oid.size);
        const size_t coordinate = (point.size - 1) / 2;
        const Bytes x(point.data + 1, point.data + 1 + coordinate);
        Bytes y(point.data + 1 + coordinate, point.data + point.size);
        const size_t hashed_end = 6 + (size_t{signature[4]} << 8 | signature[5]);
        const size_t values = hashed_end + 2 + (size_t{signature[hashed_end]} << 8 | signature[hashed_end + 1]) + 2;
        ByteView value_rest{signature.data() + values, signature.size() - values};
        ByteView r_view{}, s_view{};
        ASSERT_TRUE(take_mpi(&value_rest, &r_view) && take_mpi(&value_rest, &s_view));
        const Bytes r(r_view.data, r_view.data + r_view.size);
        const Bytes s_value(s_view.data, s_view.data + s_view.size);
        const Bytes head(signature.begin(), signature.begin() + static_cast<long>(values));

        const auto verdict = [&](const Bytes& fields, const Bytes& body) {
            const PublicKey signer{key.version, key.algorithm, key.public_part, {fields.data(), fields.size()}};
            return verify_key_signature({body.data(), body.size()}, signer, key, user_id);
        };
        const Bytes fields(key.fields.data, key.fields.data + key.fields.size);
        ASSERT_EQ(verdict(fields, signature), SignatureVerdict::GOOD);
        Bytes changed_value = signature;
        changed_value.back() ^= 0x01;
        Bytes changed_prefix = signature;
        changed_prefix[values - 2] ^= 0x01;
        Bytes off_curve = y;
        off_curve.back() ^= 0x01;
        const Bytes compressed = concat({{static_cast<uint8_t>(0x02 | (y.back() & 1))}, x});
        const struct {
            const char* name;
            Bytes fields;
            Bytes body;
        } cases[] = {
            {"the value changed", fields, changed_value},
            {"the hash prefix changed", fields, changed_prefix},
            {"the point compressed", concat({oid_field, mpi(compressed)}), signature},
            {"the point off the curve", concat({oid_field, mpi(concat({{0x04}, x, off_curve}))}), signature},
            {"r zero", fields, concat({head, mpi({}), mpi(s_value)})},
            {"s zero", fields, concat({head, mpi(r), mpi({})})},
            {"r the order", fields, concat({head, mpi(order), mpi(s_value)})},
            {"s the order", fields, concat({head, mpi(r), mpi(order)})},
            {"s raised by the order", fields, concat({head, mpi(r), mpi(add(s_value, order))})},
        };
        for (const auto& c : cases) EXPECT_EQ(verdict(c.fields, c.body), SignatureVerdict::BAD) << c.name;
        ++judged;
    }
    EXPECT_EQ(judged, std::size(curves));
}

// EdDSA's S as RFC 8032 decodes it: below the group order L, and Ed448's
// 57th octet zero. Nettle reduces S and reads 56 of Ed448's octets, so a
// signature changed there must be told bad before it is called: the
// version-6 Ed448 and Ed25519 keys' direct-key signatures (OpenPGP.js),
// with S + L in place of S, and Ed448's last octet set.
TEST(SignatureVerify, NonCanonicalEdDsaValuesAreBad) {
    const std::vector<OwnedPacket> packets = packets_of(read_file(DATA / "verify" / "v6-algorithms.gpg"));
    // Little-endian S + L, in place over `size` octets.
    const auto add_order = [](uint8_t* s, const Bytes& order) {  // `order` as long as S
        unsigned carry = 0;
        for (size_t i = 0; i < order.size(); ++i) {
            const unsigned sum = s[i] + order[i] + carry;
            s[i] = static_cast<uint8_t>(sum);
            carry = sum >> 8;
        }
        return carry == 0;
    };
    const Bytes ed448_order =
        from_hex("f34458ab92c27823558fc58d72c26c219036d6ae49db4ec4e923ca7cffffffffffffffffffffffffffffffffffffffffffffffffffffff3f00");
    const Bytes ed25519_order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    struct Case {
        const char* name;
        size_t key;
        size_t signature;
        size_t s_size;
        std::function<bool(uint8_t* s)> change;
    };
    const Case cases[] = {
        {"Ed448, the unused octet set", 0, 1, 57, [](uint8_t* s) { s[56] = 0x01; return true; }},
        {"Ed448, S + L", 0, 1, 57, [&](uint8_t* s) { return add_order(s, ed448_order); }},
        {"Ed25519, S + L", 12, 13, 32, [&](uint8_t* s) { return add_order(s, ed25519_order); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(packets[c.signature].tag, TAG_SIGNATURE);
        const PublicKey key = key_of(packets[c.key]);
        Bytes body = packets[c.signature].body;
        ASSERT_EQ(verify_key_signature({body.data(), body.size()}, key, key, {}), SignatureVerdict::GOOD);
        ASSERT_GE(body.size(), c.s_size);
        ASSERT_TRUE(c.change(body.data() + body.size() - c.s_size));
        EXPECT_EQ(verify_key_signature({body.data(), body.size()}, key, key, {}), SignatureVerdict::BAD);
    }
}

// An RSA key whose exponent is 1 or even makes no valid signature: with
// e = 1 anyone "signs" (s is the encoded digest itself), which the
// version-3 forgeries of chosen-key-id.gpg show.
TEST(SignatureVerify, RsaExponentsNoKeyHas) {
    const std::vector<OwnedPacket> packets = packets_of(read_file(DATA / "verify" / "chosen-key-id.gpg"));
    const PublicKey mallet = key_of(packets.back());
    ASSERT_EQ(mallet.version, 3);
    const PublicKey olga = key_of(packets[0]);
    const SignedComponent user_id{TAG_USER_ID, {packets[1].body.data(), packets[1].body.size()}};
    for (size_t i = 4; i <= 7; ++i) {
        EXPECT_EQ(verify_key_signature({packets[i].body.data(), packets[i].body.size()}, mallet, olga, user_id),
                  SignatureVerdict::BAD)
            << i;
    }
}

}  // namespace
