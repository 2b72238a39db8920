// What the reports say of a signature: the one reader of its version,
// class, issuer, creation time and digest.
#include <gtest/gtest.h>

#include "builders.hpp"
#include "check/signature_details.hpp"
#include "io/hex.hpp"

namespace {

const Bytes FINGERPRINT = from_hex("04 0102030405060708090a0b0c0d0e0f1011121314");
const Bytes KEY_ID = from_hex("a1a2a3a4a5a6a7a8");
const Bytes CREATED = from_hex("5e0be100");

TEST(SignatureDetails, ReadAsTheReportsNameThem) {
    const struct {
        const char* name;
        Bytes body;
        bool reads;
        const char* issuer;  // hex; "" for none
        bool dated;
        uint8_t digest;
    } cases[] = {
        {"a fingerprint anywhere before a key ID",
         make_signature(concat({make_subpacket(16, KEY_ID), make_subpacket(2, CREATED)}), make_subpacket(33, FINGERPRINT)),
         true, "0102030405060708090A0B0C0D0E0F1011121314", true, 8},
        {"the hashed key ID before the unhashed one",
         make_signature(make_subpacket(16, KEY_ID), make_subpacket(16, from_hex("b1b2b3b4b5b6b7b8"))), true,
         "A1A2A3A4A5A6A7A8", false, 8},
        {"version 6, naming no issuer", make_signature(make_subpacket(2, CREATED), {}, 6), true, "", true, 8},
        {"version 3, as far as its hash", from_hex("03 05 13 5e 0b e1 00 a1 a2 a3 a4 a5 a6 a7 a8 01 02"), true,
         "A1A2A3A4A5A6A7A8", true, 2},
        {"version 3, cut before its hash", from_hex("03 05 13 5e 0b e1 00 a1 a2 a3 a4 a5 a6 a7 a8 01"), true,
         "A1A2A3A4A5A6A7A8", true, 0},
        {"version 3, cut before its algorithm", from_hex("03 05 13 5e 0b e1 00 a1 a2 a3 a4 a5 a6 a7 a8"), false, "",
         false, 0},
        {"areas that do not fit", from_hex("04 13 01 08 00 09 02"), false, "", false, 0},
        {"an unknown version", from_hex("07 13 01 08 00 00 00 00"), false, "", false, 0},
        {"empty", {}, false, "", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SignatureDetails details = read_signature_details({c.body.data(), c.body.size()});
        EXPECT_EQ(details.reads, c.reads);
        EXPECT_EQ(to_hex(details.issuer.octets.data, details.issuer.octets.size), c.issuer);
        EXPECT_EQ(details.dated, c.dated);
        EXPECT_EQ(details.created, c.dated ? 0x5e0be100u : 0u);
        EXPECT_EQ(details.digest, c.digest);
        EXPECT_EQ(details.type, c.reads ? 0x13 : 0);
        EXPECT_EQ(details.version, c.reads ? c.body[0] : 0);
    }
}

}  // namespace
