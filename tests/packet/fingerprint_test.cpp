#include "packet/key_fingerprint.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "packet/packet_reader.hpp"
#include "test_files.hpp"

namespace {

const std::string DATA = std::string(KEYRING_CHECK_SOURCE_DIR) + "/tests/data/";

// The fingerprints of every key and subkey packet of a keyring, in order.
std::vector<std::string> fingerprints_of(const std::string& path) {
    const Bytes keyring = read_file(path);
    MemorySource source(keyring.data(), keyring.size());
    PacketReader reader(source);
    Packet packet{};
    std::vector<std::string> fingerprints;
    while (reader.next(&packet) == ReadResult::PACKET) {
        const uint8_t tag = packet.header.tag;
        const bool secret = tag == TAG_SECRET_KEY || tag == TAG_SECRET_SUBKEY;
        if (!secret && tag != TAG_PUBLIC_KEY && tag != TAG_PUBLIC_SUBKEY) continue;
        const Fingerprint fingerprint = key_fingerprint(packet.body, secret);
        fingerprints.push_back(fingerprint.size == 0 ? "none"
                                                     : to_hex(fingerprint.octets, fingerprint.size));
    }
    return fingerprints;
}

// gpg's fingerprints of RSA, DSA and Elgamal, ECDSA and ECDH, EdDSA and
// Curve25519 keys; the secret keys' public parts give the same.
TEST(Fingerprint, EqualsGpgsForEveryAlgorithm) {
    const Bytes listing = read_file(DATA + "algorithms.fpr");
    std::istringstream listed(std::string(listing.begin(), listing.end()));
    std::vector<std::string> expected;
    for (std::string line; std::getline(listed, line);) expected.push_back(line);
    ASSERT_EQ(expected.size(), 8u);
    EXPECT_EQ(fingerprints_of(DATA + "algorithms-public.gpg"), expected);
    EXPECT_EQ(fingerprints_of(DATA + "algorithms-secret.gpg"), expected);
    const std::vector<std::string> alice = {"1697596F24AFFE1F7D0658EC05CD9662E2458F28",
                                            "591302FA6B6F177040E7AE42EE2AA1FAD543EFA0"};
    EXPECT_EQ(fingerprints_of(DATA + "alice-secret.gpg"), alice);
}

// RFC 9580 appendix A.3 and A.4: a version-6 certificate and secret key.
TEST(Fingerprint, VersionSixVectors) {
    const std::vector<std::string> expected = {
        "CB186C4F0609A697E4D52DFA6C722B0C1F1E27C18A56708F6525EC27BAD9ACC9",
        "12C83F1E706F6308FE151A417743A1F033790E93E9978488D1DB378DA9930885"};
    EXPECT_EQ(fingerprints_of(DATA + "rfc9580/v6-minimal-cert.gpg"), expected);
    EXPECT_EQ(fingerprints_of(DATA + "rfc9580/v6-minimal-secret.gpg"), expected);
}

TEST(Fingerprint, NoneWhereItCannotBeComputed) {
    const struct {
        const char* name;
        const char* hex;
        bool secret;
    } cases[] = {
        {"empty", "", false},
        {"cut in the header", "04 00 00 00 00", false},
        {"version 3", "03 00 00 00 00 00 00 01 00 01 01 00 01 01", false},
        {"secret, unknown algorithm", "04 00 00 00 00 63 00 08 ff", true},
        {"secret, MPI cut short", "04 00 00 00 00 01 00 10 ff", true},
        {"secret, curve OID cut short", "04 00 00 00 00 16 09 2b", true},
        {"version 6, key material cut short", "06 00 00 00 00 1b 00 00 00 20 aa", false},
    };
    for (const auto& c : cases) {
        const Bytes body = from_hex(c.hex);
        EXPECT_EQ(key_fingerprint({body.data(), body.size()}, c.secret).size, 0) << c.name;
    }
}

// keyboxd's search rows hash a public key's whole body as its version
// says, whether or not its fields read; a version with no fingerprint, or
// a version-4 part longer than its 2-octet length, gives none.
TEST(Fingerprint, OfAPublicPartByItsVersion) {
    const struct {
        const char* name;
        const char* hex;
        uint8_t size;
    } cases[] = {
        {"version 6, key material cut short", "06 00 00 00 00 1b 00 00 00 20 aa", 32},
        {"version 5, nothing after the version", "05", 32},
        {"version 4, unknown algorithm", "04 00 00 00 00 63 00 08 ff", 20},
        {"version 3", "03 00 00 00 00 00 00 01 00 01 01 00 01 01", 0},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        const Bytes body = from_hex(c.hex);
        EXPECT_EQ(public_part_fingerprint({body.data(), body.size()}).size, c.size) << c.name;
    }
    Bytes long_part(0x10000, 0);
    long_part[0] = 4;
    EXPECT_EQ(public_part_fingerprint({long_part.data(), long_part.size()}).size, 0);
    long_part.pop_back();
    EXPECT_EQ(public_part_fingerprint({long_part.data(), long_part.size()}).size, 20);
}

}  // namespace
