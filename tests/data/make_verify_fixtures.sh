#!/usr/bin/env bash
# Makes the fixtures of signature verification in tests/data/verify, with
# Debian 13's GnuPG 2.4 (scripts/install-deps test puts it in .judges):
#   algorithms.gpg  a key of every public-key algorithm gpg makes: RSA, DSA,
#                   ECDSA on P-256, P-384 and P-521, EdDSA on Ed25519 and on
#                   Ed448 (a version-5 key), and Brainpool P-256
#   hashes.gpg      a key with a user ID self-certified under each hash gpg
#                   makes: SHA-224, -256, -384, -512, RIPEMD-160, and with
#                   gpg 2.2, which still makes them, SHA-1 and MD5
#   alice-bob.gpg   Alice (RSA, a signing subkey with its primary-key
#                   binding, an encryption subkey, a revoked user ID) with a
#                   certification by Bob, and Bob (Ed25519)
#   alice.gpg       Alice alone: Bob's certification has no key here
# and one tampering of alice-bob.gpg each, made by keyring_edit:
#   hashed-subpacket.gpg    a hashed subpacket of a self-certification changed
#   user-id-text.gpg        a user ID's text changed
#   hash-prefix.gpg         a self-certification's hash prefix changed
#   signature-value.gpg     only a self-certification's value changed
#   bare-user-id.gpg        a user ID added with no signature
#   foreign-user-id.gpg     Bob's user ID and self-certification added to Alice
#   foreign-subkey.gpg      Bob's subkey added to Alice with Bob's binding
#   back-signature.gpg      the signing subkey's primary-key binding broken
#   third-party.gpg         Bob's certification of Alice changed
#   revocation.gpg          the user ID revocation changed
# SHA-3 signatures are OpenPGP.js's (tests/openpgpjs/make_verify_keys.mjs, v6-algorithms.gpg),
# and a version-3 key is made by tests/openpgpjs/make_v3_key.mjs (v3.gpg).
# Keys are random, so every run gives new files.
#   tests/data/make_verify_fixtures.sh KEYRING_EDIT
set -euo pipefail

edit=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
data=$root/tests/data/verify
bin=$root/.judges/debian13/bin
home=$(mktemp -d)
chmod 700 "$home"
trap '"$bin/gpg-connect-agent" --homedir "$home" --no-autostart KILLAGENT /bye >/dev/null 2>&1 || true; rm -rf "$home"' EXIT
g() {
    "$bin/gpg" --homedir "$home" --batch --quiet --agent-program "$bin/gpg-agent" --passphrase '' \
        --pinentry-mode loopback --faked-system-time 20250101T000000! "$@" 2>/dev/null
}
fpr() { g --with-colons -k "$1" | awk -F: '/^fpr/ {print $10; exit}'; }

mkdir -p "$data"
for key in "RSA rsa2048" "DSA dsa2048" "P256 nistp256" "P384 nistp384" "P521 nistp521" "Ed25519 ed25519" \
            "Ed448 ed448" "Brainpool brainpoolP256r1"; do
    read -r name algorithm <<< "$key"
    g --compliance=gnupg --quick-generate-key "$name <$name@algorithms.example>" "$algorithm" sign,cert never
done
g --export algorithms.example > "$data/algorithms.gpg"

# gpg 2.2 (the system's) in a home of its own: it still makes SHA-1 and
# MD5 certifications.
old=$(mktemp -d)
chmod 700 "$old"
g22() {
    gpg --homedir "$old" --batch --quiet --passphrase '' --pinentry-mode loopback \
        --faked-system-time 20250101T000000! "$@" 2>/dev/null
}
g22 --quick-generate-key "Hashes <sha256@hashes.example>" rsa2048 sign,cert never
hashes=$(g22 --with-colons -k hashes.example | awk -F: '/^fpr/ {print $10; exit}')
for hash in SHA224 SHA384 SHA512 RIPEMD160 SHA1 MD5; do
    g22 --allow-weak-digest-algos --cert-digest-algo "$hash" --quick-add-uid "$hashes" "Hashes <$hash@hashes.example>"
done
g22 --export "$hashes" > "$data/hashes.gpg"
GNUPGHOME=$old gpgconf --kill all > /dev/null 2>&1 || true
rm -rf "$old"

g --quick-generate-key "Alice <alice@example.org>" rsa2048 sign,cert never
alice=$(fpr alice@example.org)
g --quick-add-uid "$alice" "Alice Work <alice@work.example>"
g --quick-add-uid "$alice" "Alice Old <alice@old.example>"
g --quick-revoke-uid "$alice" "Alice Old <alice@old.example>"
g --quick-add-key "$alice" rsa2048 sign never
g --quick-add-key "$alice" rsa2048 encr never
g --quick-generate-key "Bob <bob@example.org>" ed25519 sign,cert never
bob=$(fpr bob@example.org)
g --quick-add-key "$bob" cv25519 encr never
g -u "$bob" --quick-sign-key "$alice" "Alice <alice@example.org>"
g --export "$alice" > "$data/alice.gpg"
g --export "$alice" "$bob" > "$data/alice-bob.gpg"

# The packets as gpg exports them: 0 Alice's key; 1 user ID "Alice Work"
# and 2 its self-certification; 3 "Alice" and 4 its self-certification,
# 5 Bob's certification; 6 "Alice Old", 7 its revocation, 8 its
# self-certification; 9 the signing subkey, 10 its binding; 11 the
# encryption subkey, 12 its binding; 13 Bob's key, 14 his user ID, 15 its
# self-certification, 16 his subkey, 17 its binding. Signatures and user
# IDs count from 0 in that order.
keyring=$data/alice-bob.gpg
"$edit" tamper "$keyring" "$data/hashed-subpacket.gpg" 0 hashed
"$edit" set-user-id "$keyring" "$data/user-id-text.gpg" 0 "Alice Work <alice@evil.example>"
"$edit" tamper "$keyring" "$data/hash-prefix.gpg" 1 prefix
"$edit" tamper "$keyring" "$data/signature-value.gpg" 4 value
"$edit" insert "$keyring" "$data/bare-user-id.gpg" 9 "$keyring" 14 1
"$edit" insert "$keyring" "$data/foreign-user-id.gpg" 9 "$keyring" 14 2
"$edit" insert "$keyring" "$data/foreign-subkey.gpg" 13 "$keyring" 16 2
"$edit" tamper "$keyring" "$data/back-signature.gpg" 5 embedded
"$edit" tamper "$keyring" "$data/third-party.gpg" 2 value
"$edit" tamper "$keyring" "$data/revocation.gpg" 3 value
ls -l "$data"
