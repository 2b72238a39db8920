#include "check/key_index.hpp"

#include <algorithm>
#include <cstring>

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

bool may_have_made(const PublicKey& key, const SignerFilter& filter) {
    const auto family = [](uint8_t algorithm) { return algorithm == 2 || algorithm == 3 ? uint8_t{1} : algorithm; };
    if (family(key.algorithm) != family(filter.algorithm)) return false;
    if (filter.signature_version >= 4) return key.version >= 4;
    return key.version <= 4;
}

void KeyIndex::add(ByteView body, bool secret) {
    PublicKey key;
    if (!read_public_key(body, secret, &key) || key.public_part.size > UINT32_MAX) return;
    Entry entry{0, arena_.size(), static_cast<uint32_t>(key.public_part.size), key_fingerprint(body, secret)};
    uint8_t key_id[KEY_ID_SIZE];
    if (!key_id_of(key, entry.fingerprint, key_id)) return;
    entry.key_id = key_id_number(key_id);
    arena_.insert(arena_.end(), key.public_part.data, key.public_part.data + key.public_part.size);
    entries_.push_back(entry);
}

void KeyIndex::seal() {
    // By key ID, then by fingerprint, then in input order: the first of a
    // key held twice stays.
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        if (a.key_id != b.key_id) return a.key_id < b.key_id;
        return memcmp(a.fingerprint.octets, b.fingerprint.octets, sizeof a.fingerprint.octets) < 0;
    });
    const auto same = [](const Entry& a, const Entry& b) {
        return a.key_id == b.key_id && a.fingerprint.size != 0 && a.fingerprint.size == b.fingerprint.size &&
               memcmp(a.fingerprint.octets, b.fingerprint.octets, a.fingerprint.size) == 0;
    };
    entries_.erase(std::unique(entries_.begin(), entries_.end(), same), entries_.end());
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
    auto it = std::lower_bound(entries_.begin(), entries_.end(), wanted,
                               [](const Entry& entry, uint64_t key_id) { return entry.key_id < key_id; });
    if (issuer.is_fingerprint) {
        // Sorted by fingerprint within the key ID: one search finds it.
        const auto end = std::upper_bound(it, entries_.end(), wanted,
                                          [](uint64_t key_id, const Entry& entry) { return key_id < entry.key_id; });
        Entry named{wanted, 0, 0, {}};
        named.fingerprint.size = static_cast<uint8_t>(issuer.octets.size);
        memcpy(named.fingerprint.octets, issuer.octets.data, issuer.octets.size);
        it = std::lower_bound(it, end, named, [](const Entry& a, const Entry& b) {
            return memcmp(a.fingerprint.octets, b.fingerprint.octets, sizeof a.fingerprint.octets) < 0;
        });
        PublicKey key;
        if (it != end && it->fingerprint.size == issuer.octets.size &&
            memcmp(it->fingerprint.octets, issuer.octets.data, issuer.octets.size) == 0 && key_at(*it, &key) &&
            may_have_made(key, filter)) {
            (void)each(key, it->fingerprint);
            return Lookup::ALL;
        }
        return Lookup::NONE;
    }
    size_t tried = 0;
    for (; it != entries_.end() && it->key_id == wanted; ++it) {
        PublicKey key;
        if (!key_at(*it, &key) || !may_have_made(key, filter)) continue;
        if (tried == MAX_CANDIDATES) return Lookup::CAPPED;
        ++tried;
        if (each(key, it->fingerprint)) return Lookup::ALL;
    }
    return tried == 0 ? Lookup::NONE : Lookup::ALL;
}
