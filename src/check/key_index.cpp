#include "check/key_index.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

namespace {

uint64_t key_id_number(const uint8_t* octets) {
    uint64_t n = 0;
    for (size_t i = 0; i < KEY_ID_SIZE; ++i) n = n << 8 | octets[i];
    return n;
}

}  // namespace

bool key_id_of(const PublicKey& key, const Fingerprint& fingerprint, uint8_t key_id[KEY_ID_SIZE]) {
    if (fingerprint.size != 0) {
        memcpy(key_id, key_id_of_fingerprint({fingerprint.octets, fingerprint.size}), KEY_ID_SIZE);
        return true;
    }
    constexpr uint8_t RSA_FIRST = 1;
    constexpr uint8_t RSA_LAST = 3;
    if (key.version > 3 || key.algorithm < RSA_FIRST || key.algorithm > RSA_LAST) return false;
    ByteView fields = key.fields;
    ByteView modulus{};
    if (!take_mpi(&fields, &modulus) || modulus.size < KEY_ID_SIZE) return false;
    memcpy(key_id, modulus.data + modulus.size - KEY_ID_SIZE, KEY_ID_SIZE);
    return true;
}

namespace {

// A public-key algorithm's family: the RSA numbers are one.
uint8_t family_of(uint8_t algorithm) { return algorithm == 2 || algorithm == 3 ? uint8_t{1} : algorithm; }

// A key version's class, as a filter asks for it.
uint8_t version_class(uint8_t version) { return version <= 3 ? 0 : version == 4 ? 1 : 2; }

}  // namespace

bool may_have_made(const PublicKey& key, const SignerFilter& filter) {
    if (family_of(key.algorithm) != family_of(filter.algorithm)) return false;
    if (filter.signature_version >= 4) return key.version >= 4;
    return key.version <= 4;
}

void KeyIndex::add(ByteView body, bool secret) {
    PublicKey key;
    if (!read_public_key(body, secret, &key) || key.public_part.size > UINT32_MAX) return;
    Entry entry{0, family_of(key.algorithm), version_class(key.version), static_cast<uint32_t>(key.public_part.size),
                arena_.size(), key_fingerprint(body, secret)};
    uint8_t key_id[KEY_ID_SIZE];
    if (!key_id_of(key, entry.fingerprint, key_id)) return;
    entry.key_id = key_id_number(key_id);
    arena_.insert(arena_.end(), key.public_part.data, key.public_part.data + key.public_part.size);
    entries_.push_back(entry);
}

// By key ID, family and version class, then by fingerprint, then (a
// version-3 key has none) by the public part.
bool KeyIndex::less(const Entry& a, const Entry& b) const {
    if (a.key_id != b.key_id) return a.key_id < b.key_id;
    if (a.family != b.family) return a.family < b.family;
    if (a.version_class != b.version_class) return a.version_class < b.version_class;
    const int by_fingerprint = memcmp(a.fingerprint.octets, b.fingerprint.octets, sizeof a.fingerprint.octets);
    if (by_fingerprint != 0 || a.fingerprint.size != 0) return by_fingerprint < 0;
    if (a.size != b.size) return a.size < b.size;
    return memcmp(arena_.data() + a.at, arena_.data() + b.at, a.size) < 0;
}

bool KeyIndex::same(const Entry& a, const Entry& b) const {
    return !less(a, b) && !less(b, a);
}

void KeyIndex::seal() {
    // The first of a key held twice stays.
    std::stable_sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) { return less(a, b); });
    entries_.erase(std::unique(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) { return same(a, b); }),
                   entries_.end());
    entries_.shrink_to_fit();
    arena_.shrink_to_fit();
}

bool KeyIndex::key_at(const Entry& entry, PublicKey* key) const {
    return read_public_key({arena_.data() + entry.at, entry.size}, false, key);
}

Lookup KeyIndex::find(const SignatureIssuer& issuer, const SignerFilter& filter, const CandidateCall& each) const {
    if (issuer.octets.size < KEY_ID_SIZE) return Lookup::NONE;
    const uint8_t* id = issuer.is_fingerprint ? key_id_of_fingerprint(issuer.octets) : issuer.octets.data;
    const uint64_t wanted = key_id_number(id);
    const uint8_t family = family_of(filter.algorithm);
    // The entries of the key ID, family and class, in one search.
    const auto range = [&](uint8_t klass) {
        const auto key_of = [](const Entry& e) { return std::tuple(e.key_id, e.family, e.version_class); };
        const auto wanted_key = std::tuple(wanted, family, klass);
        const auto first = std::lower_bound(entries_.begin(), entries_.end(), wanted_key,
                                            [&](const Entry& e, const auto& w) { return key_of(e) < w; });
        const auto last = std::upper_bound(first, entries_.end(), wanted_key,
                                           [&](const auto& w, const Entry& e) { return w < key_of(e); });
        return std::pair(first, last);
    };
    // A version-4 or later signature is made by a key of version 4 or
    // later; a version-3 one by a key of version 4 at the latest.
    const uint8_t classes[2] = {static_cast<uint8_t>(filter.signature_version >= 4 ? 1 : 0),
                                static_cast<uint8_t>(filter.signature_version >= 4 ? 2 : 1)};
    if (issuer.is_fingerprint) {
        const uint8_t klass = issuer.octets.size == 20 ? 1 : 2;
        if (klass != classes[0] && klass != classes[1]) return Lookup::NONE;
        const auto [first, last] = range(klass);
        for (auto it = first; it != last; ++it) {
            PublicKey key;
            if (it->fingerprint.size == issuer.octets.size &&
                memcmp(it->fingerprint.octets, issuer.octets.data, issuer.octets.size) == 0 && key_at(*it, &key)) {
                (void)each(key, it->fingerprint);
                return Lookup::ALL;
            }
        }
        return Lookup::NONE;
    }
    size_t tried = 0;
    for (const uint8_t klass : classes) {
        const auto [first, last] = range(klass);
        for (auto it = first; it != last; ++it) {
            PublicKey key;
            if (!key_at(*it, &key)) continue;
            if (tried == MAX_CANDIDATES) return Lookup::CAPPED;
            ++tried;
            if (each(key, it->fingerprint)) return Lookup::ALL;
        }
    }
    return tried == 0 ? Lookup::NONE : Lookup::ALL;
}
