// Writes a keyring of about SIZE mebibytes made to make --verify slow or to
// hide a part from it, each signature's hash prefix set right so that every
// try reaches the public-key operation (and fails):
//   make_hostile dsa SIZE_MIB OUT         DSA keys at the caps (3,072-bit p,
//                                         256-bit q), each with small direct-key
//                                         signatures
//   make_hostile rsa SIZE_MIB OUT         RSA keys at the caps (16,384-bit n,
//                                         32-bit e), each with direct-key
//                                         signatures
//   make_hostile candidates SIZE_MIB OUT  8 version-3 RSA keys of 16,384 bits
//                                         sharing one key ID, and keys whose
//                                         version-3 certifications name it
//   make_hostile drain-hints SIZE_MIB OUT an RSA key of 16,384 bits, then keys
//                                         each with a user ID, certifications
//                                         naming that key by five unhashed
//                                         issuers (a keyblock's budget of work
//                                         spent on them) and a grafted subkey
//   make_hostile drain-candidates SIZE_MIB OUT
//                                         the same with version-3
//                                         certifications naming the key ID
//                                         that nine version-3 RSA keys of
//                                         16,384 bits share
//   make_hostile identical SIZE_MIB OUT   45,000 identical version-3 keys (or
//                                         as many as fill 60%), then
//                                         certifications whose four unhashed
//                                         issuers name their key ID
//   make_hostile outside SIZE_MIB OUT     a key with user IDs (half the size)
//                                         and a subkey, then certifications
//                                         after the subkey, each tried over
//                                         every user ID
//   make_hostile cubic SIZE_MIB OUT       both: identical keys, user IDs and
//                                         certifications after a subkey, a
//                                         third of the size each
// Deterministic: the same arguments give the same file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostile_shapes.hpp"

namespace {

using namespace hostile;

// Keyblocks of one key at the caps and `per_key` direct-key signatures.
void keys_at_caps(bool dsa, size_t size, Bytes* out) {
    const size_t per_key = dsa ? 400 : 40;
    while (out->size() < size) {
        Bytes fields;
        Bytes values;
        if (dsa) {
            const Bytes p = random_mpi(384);
            const Bytes q = random_mpi(32);
            fields = p;
            fields.insert(fields.end(), q.begin(), q.end());
            for (int i = 0; i < 2; ++i) {  // g, y below p
                const Bytes below_p = random_mpi(384, static_cast<uint8_t>(p[2] - 1));
                fields.insert(fields.end(), below_p.begin(), below_p.end());
            }
        } else {
            Bytes n = random_mpi(2048);
            n.back() |= 0x01;  // Nettle takes no even modulus: the operation would not run
            fields = n;
            const Bytes e = random_mpi(4, 0xFF, {0x01});
            fields.insert(fields.end(), e.begin(), e.end());
        }
        const Bytes body = key_body(4, dsa ? 17 : 1, fields);
        put_packet(out, TAG_PUBLIC_KEY, body);
        const PublicKey key = read_key(body);
        const Bytes issuer(8, 0x11);
        for (size_t i = 0; i < per_key; ++i) {
            if (dsa) {
                values = random_mpi(31);  // r and s below q's 32 octets
                const Bytes s = random_mpi(31);
                values.insert(values.end(), s.begin(), s.end());
            } else {
                values = random_mpi(2048, static_cast<uint8_t>(fields[2] - 1));
            }
            Signature direct;
            direct.type = 0x1F;
            direct.algorithm = dsa ? 17 : RSA;
            direct.unhashed = subpacket(ISSUER_KEY_ID, issuer);
            direct.values = values;
            put_packet(out, TAG_SIGNATURE, signature(direct, key, key, {}));
        }
    }
}

// Eight version-3 RSA keys of one key ID, then Ed25519 keys whose user IDs
// carry version-3 RSA certifications naming it.
void candidates(size_t size, Bytes* out) {
    const Bytes key_id = {0xCA, 0xFE, 0xBA, 0xBE, 0xDE, 0xAD, 0xBE, 0xEF};
    Bytes first_modulus;
    PublicKey first;
    Bytes first_body;
    for (int i = 0; i < 8; ++i) {
        Bytes fields = random_mpi(2048, 0xFF, key_id);
        if (i == 0) first_modulus = fields;
        const Bytes e = random_mpi(4, 0xFF, {0x01});
        fields.insert(fields.end(), e.begin(), e.end());
        const Bytes body = key_body(3, 1, fields);
        put_packet(out, TAG_PUBLIC_KEY, body);
        if (i == 0) first_body = body;
    }
    first = read_key(first_body);
    const Bytes oid = {0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};
    uint32_t serial = 0;
    while (out->size() < size) {
        Bytes fields = oid;
        fields.push_back(0x01);
        fields.push_back(0x07);
        fields.push_back(0x40);
        for (int i = 0; i < 32; ++i) fields.push_back(random_octet());
        const Bytes body = key_body(4, 22, fields);
        put_packet(out, TAG_PUBLIC_KEY, body);
        const PublicKey primary = read_key(body);
        const std::string text = "Hostile " + std::to_string(serial++) + " <hostile@example.org>";
        const Bytes user_id(text.begin(), text.end());
        put_packet(out, TAG_USER_ID, user_id);
        const SignedComponent component{TAG_USER_ID, {user_id.data(), user_id.size()}};
        for (int i = 0; i < 16; ++i) {
            const Bytes values = random_mpi(2048, static_cast<uint8_t>(first_modulus[2] - 1));
            Signature certification;
            certification.version = 3;
            certification.issuer = key_id;
            certification.values = values;
            put_packet(out, TAG_SIGNATURE, signature(certification, first, primary, component));
        }
    }
}


// The two drains of a keyblock's budget of work: the keys the junk names
// (an RSA key of 16,384 bits, or nine version-3 ones of one key ID), then
// keyblocks of an Ed25519 key, a user ID, junk certifications (as many as
// let the keyblock's budget admit one operation with those keys: each asks
// more than its octets allow), and a grafted subkey with a forged binding.
void drains(bool candidates, size_t size, Bytes* out) {
    const std::vector<Bytes> keys = drain_keys(candidates);
    for (const Bytes& key : keys) put_packet(out, TAG_PUBLIC_KEY, key);
    const int junk = candidates ? 8 : 3;
    uint32_t serial = 0;
    while (out->size() < size) {
        const Bytes body = ed25519_key();
        put_packet(out, TAG_PUBLIC_KEY, body);
        const PublicKey primary = read_key(body);
        const std::string text = "Drained " + std::to_string(serial++);
        const Bytes user_id(text.begin(), text.end());
        put_packet(out, TAG_USER_ID, user_id);
        const SignedComponent component{TAG_USER_ID, {user_id.data(), user_id.size()}};
        for (int i = 0; i < junk; ++i) {
            put_packet(out, TAG_SIGNATURE,
                       drain_certification(candidates, keys, true, static_cast<uint32_t>(i), primary, component));
        }
        const Bytes subkey = ed25519_key();
        put_packet(out, TAG_PUBLIC_SUBKEY, subkey);
        put_packet(out, TAG_SIGNATURE, forged_binding(body, {TAG_PUBLIC_SUBKEY, read_key(subkey).public_part}, SHA256));
    }
}

// Up to `count` identical version-3 RSA keys of one key ID (no fingerprint
// tells them apart), to at most `size` octets of `out`.
void identical_keys(size_t count, size_t size, Bytes* out) {
    const Bytes key = rsa_key(3, 8, SHARED_KEY_ID);
    const size_t packet = key.size() + 2;
    for (size_t i = 0; i < count && out->size() + packet <= size; ++i) put_packet(out, TAG_PUBLIC_KEY, key);
}

// A version-4 certification whose unhashed area names the identical keys'
// key ID four times (as many hints as are tried), and whose hashed area
// names no issuer: no version-3 key may have made it, so each of its
// lookups walks every one of them and offers none.
Bytes naming_identical(const PublicKey& primary, const SignedComponent& component) {
    Signature fields;
    for (int i = 0; i < 4; ++i) append(&fields.unhashed, subpacket(ISSUER_KEY_ID, SHARED_KEY_ID));
    fields.values = small_mpi();
    return signature(fields, primary, primary, component);
}

Bytes text_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// IDENTICAL_KEYS identical version-3 keys (or as many as fill 60% of the
// size), then Ed25519 keys whose user IDs carry certifications naming
// their key ID.
constexpr size_t IDENTICAL_KEYS = 45000;
void identical(size_t size, Bytes* out) {
    identical_keys(IDENTICAL_KEYS, size / 5 * 3, out);
    uint32_t serial = 0;
    while (out->size() < size) {
        const Bytes body = ed25519_key();
        put_packet(out, TAG_PUBLIC_KEY, body);
        const PublicKey primary = read_key(body);
        const Bytes user_id = text_of("Walker " + std::to_string(serial++));
        put_packet(out, TAG_USER_ID, user_id);
        const SignedComponent component{TAG_USER_ID, {user_id.data(), user_id.size()}};
        for (int i = 0; i < 64 && out->size() < size; ++i) {
            put_packet(out, TAG_SIGNATURE, naming_identical(primary, component));
        }
    }
}

// One Ed25519 key with `user_ids` user IDs and a subkey, then
// certifications after the subkey to `size`, each naming the identical
// keys' key ID by its four unhashed issuers: each is tried over every user
// ID, each try looking up four hints (and, where the identical keys are in
// the file, walking them) and then the primary.
constexpr size_t USER_ID_OCTETS = 8;  // "U12345" and its header, about
void outside(size_t user_ids, size_t size, Bytes* out) {
    const Bytes body = ed25519_key();
    put_packet(out, TAG_PUBLIC_KEY, body);
    const PublicKey primary = read_key(body);
    for (size_t i = 0; i < user_ids; ++i) put_packet(out, TAG_USER_ID, text_of("U" + std::to_string(i)));
    const Bytes subkey = ed25519_key();
    put_packet(out, TAG_PUBLIC_SUBKEY, subkey);
    put_packet(out, TAG_SIGNATURE, forged_binding(body, {TAG_PUBLIC_SUBKEY, read_key(subkey).public_part}, SHA256));
    const Bytes user_id = text_of("U0");
    const SignedComponent component{TAG_USER_ID, {user_id.data(), user_id.size()}};
    while (out->size() < size) put_packet(out, TAG_SIGNATURE, naming_identical(primary, component));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: make_hostile dsa|rsa|candidates|drain-hints|drain-candidates|identical|outside|cubic"
                        " SIZE_MIB OUT\n");
        return 2;
    }
    const std::string kind = argv[1];
    const auto size = static_cast<size_t>(strtod(argv[2], nullptr) * 1024 * 1024);
    Bytes out;
    if (kind == "dsa" || kind == "rsa") {
        keys_at_caps(kind == "dsa", size, &out);
    } else if (kind == "candidates") {
        candidates(size, &out);
    } else if (kind == "drain-hints" || kind == "drain-candidates") {
        drains(kind == "drain-candidates", size, &out);
    } else if (kind == "identical") {
        identical(size, &out);
    } else if (kind == "outside") {
        // Half the size in user IDs, half in certifications.
        outside(size / 2 / USER_ID_OCTETS, size, &out);
    } else if (kind == "cubic") {
        // A third each: identical keys, user IDs, certifications.
        identical_keys(IDENTICAL_KEYS, size / 3, &out);
        outside(size / 3 / USER_ID_OCTETS, size, &out);
    } else {
        fprintf(stderr, "make_hostile: unknown kind %s\n", kind.c_str());
        return 2;
    }
    FILE* file = fopen(argv[3], "wb");
    if (file == nullptr || fwrite(out.data(), 1, out.size(), file) != out.size() || fclose(file) != 0) {
        fprintf(stderr, "make_hostile: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
