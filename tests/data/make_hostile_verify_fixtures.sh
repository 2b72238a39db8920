#!/usr/bin/env bash
# Makes the fixtures of tests/data/verify/hostile: keyrings made to hide a
# part from --verify, to keep a revocation from gpg, and to make --verify
# slow, on real keys of debian-keyring (2022.12.24) where one fits. The keys
# they start from are committed, so that it runs without that package:
#   verify/debian-slice.gpg  Erinn Clark's key (make_attacked_signer_fixtures.sh)
#   revoked-parts.gpg  Christian Kastner's key, its self-signatures only (gpg
#                      2.4's import-options self-sigs-only, then export): a
#                      subkey revoked by an old-style subkey revocation (0x28:
#                      its issuer named by an unhashed key ID only, as gpg
#                      before 2.1.16 and PGP made them) and a user ID revoked
#                      by an old-style self-revocation (0x30) beside its
#                      self-certification
#   extended.gpg       Christopher Hoskin's key likewise: five user IDs, each
#                      with two old-style self-certifications, the newer
#                      moving the key's expiry from 2023-03-01 to 2023-08-01
#   revoked-key.gpg    Reva, revoked by an old-style key revocation (0x20)
#                      (tests/openpgpjs/make_revoked_key.mjs: debian-keyring
#                      holds no revoked key)
# and the attacked copies, by keyring_edit:
#   drain-hints-subkey.gpg, drain-hints-user-id.gpg
#       debian-slice.gpg with 128 certifications of its last user ID whose
#       hashed area names no issuer and whose unhashed area names an RSA key
#       of 16,384 bits five times (the key at the end of the file), each
#       with its hash prefix right and a one-octet value: the estimate
#       charges four operations with that key for each, and their octets
#       allow a fraction of one; then a grafted subkey (at the keyblock's
#       end) or user ID (after the certifications) whose binding names the
#       primary's fingerprint in its hashed area, hash prefix right, value
#       random
#   drain-candidates-subkey.gpg, drain-candidates-user-id.gpg
#       the same with 400 version-3 certifications naming the key ID that
#       nine version-3 RSA keys of 16,384 bits at the end of the file share
#       (their moduli end in it), each charged eight operations
#   hash-subkeys.gpg, hash-user-ids.gpg
#       debian-slice.gpg with six grafted subkeys, or user IDs, each bound
#       only by a binding naming the primary in its hashed area over hash
#       4, 5, 6, 7, 13 or 99 (no one verifies them); the user IDs read
#       "Graft <graft-H@example.org>" for hash H
#   subkey-revocation-renamed.gpg, user-id-revocation-renamed.gpg,
#   extension-renamed.gpg, key-revocation-renamed.gpg
#       the old-style 0x28 or 0x30 of revoked-parts.gpg, the newer
#       self-certification of each user ID of extended.gpg, or the 0x20 of
#       revoked-key.gpg, its unhashed issuer key ID renamed to
#       0123456789ABCDEF, a key the file lacks
#   subkey-revocation-removed.gpg, user-id-revocation-removed.gpg,
#   extension-removed.gpg, key-revocation-removed.gpg
#       the same signatures with their unhashed area emptied: no issuer
#   unwalkable.gpg
#       extended.gpg with a subpacket added to the unhashed area of its first
#       (superseded) self-certification that claims 9 octets and has 5: the
#       area does not walk, as in a key a key server gave; gpg reads the key
#       and takes that signature for bad
# and by make_hostile, the cost shapes at a few KB (make bench makes them at
# mebibytes):
#   identical-keys.gpg   identical version-3 keys of one key ID, then
#                        certifications whose four unhashed issuers name it
#   outside.gpg          a key with user IDs and a subkey, then
#                        certifications after the subkey, each tried over
#                        every user ID
#   cubic.gpg            both: identical keys, then certifications after a
#                        subkey naming their key ID
# Deterministic: the same committed keys give the same files.
#   tests/data/make_hostile_verify_fixtures.sh KEYRING_EDIT MAKE_HOSTILE
set -euo pipefail

edit=$1
make_hostile=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
data=$root/tests/data/verify/hostile
slice=$root/tests/data/verify/debian-slice.gpg
mkdir -p "$data"

if [ -r /usr/share/keyrings/debian-keyring.gpg ]; then
    bin=$root/.judges/debian13/bin
    for key in "revoked-parts 08F084DA146C873C361AAFA8E76004C5CEF0C94C" "extended 217EDE4F32B8C1190C906A653631D4FB7FF2B8B8"; do
        read -r name fingerprint <<< "$key"
        home=$(mktemp -d)
        gpg --homedir "$home" --no-default-keyring --keyring /usr/share/keyrings/debian-keyring.gpg \
            --export "$fingerprint" > "$home/full.gpg" 2>/dev/null
        "$bin/gpg" --homedir "$home" --batch --quiet --no-autostart --import-options self-sigs-only \
            --import "$home/full.gpg" 2>/dev/null
        "$bin/gpg" --homedir "$home" --batch --no-autostart --export "$fingerprint" > "$data/$name.gpg"
        rm -rf "$home"
    done
fi

# debian-slice.gpg's packets, from 0: the key; four user IDs (1, 3, 5, 7),
# each followed by its one self-signature; the subkey (9) and its binding.
for kind in hints candidates; do
    count=$([ "$kind" = hints ] && echo 128 || echo 400)
    "$edit" drain "$slice" "$data/drained.tmp" 9 "$kind" "$count"
    "$edit" graft "$data/drained.tmp" "$data/drain-$kind-subkey.gpg" $((11 + count)) subkey 8
    "$edit" graft "$data/drained.tmp" "$data/drain-$kind-user-id.gpg" $((9 + count)) user-id 8
    rm "$data/drained.tmp"
done

cp "$slice" "$data/hash-subkeys.gpg"
cp "$slice" "$data/hash-user-ids.gpg"
subkey_at=11
user_id_at=9
for hash in 4 5 6 7 13 99; do
    "$edit" graft "$data/hash-subkeys.gpg" "$data/graft.tmp" "$subkey_at" subkey "$hash"
    mv "$data/graft.tmp" "$data/hash-subkeys.gpg"
    "$edit" graft "$data/hash-user-ids.gpg" "$data/graft.tmp" "$user_id_at" user-id "$hash"
    mv "$data/graft.tmp" "$data/hash-user-ids.gpg"
    subkey_at=$((subkey_at + 2))
    user_id_at=$((user_id_at + 2))
done

# The signatures attacked, counting from 0: revoked-parts.gpg's 0x30 is 1
# and its 0x28 is 9; extended.gpg's newer self-certifications are 1, 3, 6, 8
# and 10; revoked-key.gpg's 0x20 is 0.
missing_issuer=09100123456789ABCDEF
for attack in "renamed $missing_issuer" "removed "; do
    read -r how area <<< "$attack"
    "$edit" set-unhashed "$data/revoked-parts.gpg" "$data/subkey-revocation-$how.gpg" 9 "$area"
    "$edit" set-unhashed "$data/revoked-parts.gpg" "$data/user-id-revocation-$how.gpg" 1 "$area"
    "$edit" set-unhashed "$data/revoked-key.gpg" "$data/key-revocation-$how.gpg" 0 "$area"
    cp "$data/extended.gpg" "$data/extension-$how.gpg"
    for signature in 1 3 6 8 10; do
        "$edit" set-unhashed "$data/extension-$how.gpg" "$data/extension.tmp" "$signature" "$area"
        mv "$data/extension.tmp" "$data/extension-$how.gpg"
    done
done

"$edit" add-unhashed "$data/extended.gpg" "$data/unwalkable.gpg" 0 091001020304

"$make_hostile" identical 0.004 "$data/identical-keys.gpg"
"$make_hostile" outside 0.004 "$data/outside.gpg"
"$make_hostile" cubic 0.006 "$data/cubic.gpg"
ls -l "$data"
