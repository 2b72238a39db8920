#!/usr/bin/env bash
# Makes the fixtures of the ECDSA curves that Nettle lacks in
# tests/data/verify, with Debian 13's GnuPG 2.4 (scripts/install-deps test
# puts it in .judges):
#   ecdsa-curves.gpg  one key of each curve, brainpoolP256r1 (Bea),
#                     brainpoolP384r1 (Ben), brainpoolP512r1 (Bo) and
#                     secp256k1 (Kai), each with a signing subkey of its
#                     curve (a binding and its back-signature) and a second
#                     user ID self-certified over SHA-512 (a digest longer
#                     than the 256- and 384-bit orders, so truncated); each
#                     key's first user ID certified by the next key (Bea by
#                     Ben, over SHA-512, Ben by Bo, Bo by Kai, Kai by Bea)
# and one tampering of it each, made by keyring_edit:
#   ecdsa-curves-value.gpg   only the value of Ben's self-certification of
#                            his SHA-512 user ID changed
#   ecdsa-curves-hashed.gpg  a hashed subpacket of Kai's binding of his
#                            subkey changed
# Keys are random, so every run gives new files.
#   tests/data/make_ecdsa_curve_fixtures.sh KEYRING_EDIT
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

names=(Bea Ben Bo Kai)
curves=(brainpoolP256r1 brainpoolP384r1 brainpoolP512r1 secp256k1)
keys=()
for i in "${!names[@]}"; do
    name=${names[$i]} curve=${curves[$i]}
    email=$(tr '[:upper:]' '[:lower:]' <<< "$name")@curves.example
    g --quick-generate-key "$name <$email>" "$curve" sign,cert never
    key=$(fpr "$email")
    g --quick-add-key "$key" "$curve/ecdsa" sign never
    g --cert-digest-algo SHA512 --quick-add-uid "$key" "$name SHA-512 <$email>"
    keys+=("$key")
done
for i in "${!names[@]}"; do
    next=$(((i + 1) % ${#names[@]}))
    email=$(tr '[:upper:]' '[:lower:]' <<< "${names[$i]}")@curves.example
    digest=()
    [ "$i" = 0 ] && digest=(--cert-digest-algo SHA512)
    g "${digest[@]}" -u "${keys[$next]}" --quick-sign-key "${keys[$i]}" "${names[$i]} <$email>" > /dev/null
done
g --export "${keys[@]}" > "$data/ecdsa-curves.gpg"

# The signatures as gpg exports them, counted from 0, four a key (Bea 0-3,
# Ben 4-7, Bo 8-11, Kai 12-15): the SHA-512 user ID's self-certification
# (gpg lists that newer user ID first), the first user ID's, the next key's
# certification of it, the subkey's binding.
keyring=$data/ecdsa-curves.gpg
"$edit" tamper "$keyring" "$data/ecdsa-curves-value.gpg" 4 value
"$edit" tamper "$keyring" "$data/ecdsa-curves-hashed.gpg" 15 hashed
ls -l "$data"/ecdsa-curves*.gpg
