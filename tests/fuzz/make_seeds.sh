#!/usr/bin/env bash
# Makes the verification targets' seeds in tests/fuzz/seeds: small keyrings
# (a few KiB) of keys that are cheap to verify (Ed25519, RSA-1024, DSA-1024),
# with what the verifier and lint judge, made by Debian 13's GnuPG 2.4
# (scripts/install-deps test puts it in .judges), gpg 2.2 (the system's, for
# SHA-1 and MD5) and keyring_edit:
#   ed25519.gpg        Erin (Ed25519): two user IDs, one revoked, a signing
#                      subkey with its primary-key binding, an encryption subkey
#   rsa1024.gpg        Ralf (RSA-1024): a user ID, a signing subkey, a revoked
#                      encryption subkey
#   dsa1024.gpg        Dora (DSA-1024 with a 160-bit subgroup): a user ID
#   certified.gpg      Erin certified by Ralf and Dora, and both of them
#   revoker.gpg        Dora names Erin her designated revoker, who revokes her
#   weak.gpg           Wes (RSA-1024, gpg 2.2): user IDs self-certified over
#                      SHA-1 after the cut-off and over MD5, and certified by
#                      Ralf over SHA-1
#   expired.gpg        Exa (Ed25519), expired in 2024
#   secret.gpg         Erin's secret key, unprotected
#   cheap.kbx          gpg 2.2's keybox of Ralf, Dora and Wes
# and attacks on certified.gpg, made by keyring_edit:
#   adk.gpg            an additional decryption key in the unhashed area of
#                      Erin's first self-certification
#   misleading.gpg     that self-certification's unhashed issuer naming Ralf
#   grafted.gpg        Ralf's signing subkey and its binding grafted onto Erin
# Keys are random, so every run gives new files.
#   tests/fuzz/make_seeds.sh KEYRING_EDIT
set -euo pipefail

edit=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
seeds=$root/tests/fuzz/seeds
bin=$root/.judges/debian13/bin
home=$(mktemp -d)
old=$(mktemp -d)
chmod 700 "$home" "$old"
trap '"$bin/gpg-connect-agent" --homedir "$home" --no-autostart KILLAGENT /bye >/dev/null 2>&1 || true
      GNUPGHOME=$old gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$home" "$old"' EXIT
options=(--homedir "$home" --quiet --agent-program "$bin/gpg-agent" --passphrase '' --pinentry-mode loopback
         --faked-system-time 20250101T000000!)
g() { "$bin/gpg" "${options[@]}" --batch "$@" 2>/dev/null; }
g22() {
    gpg --homedir "$old" --batch --quiet --passphrase '' --pinentry-mode loopback \
        --faked-system-time 20250101T000000! "$@" 2>/dev/null
}
fpr() { g --with-colons -k "$1" | awk -F: '/^fpr/ {print $10; exit}'; }
mkdir -p "$seeds"

g --quick-generate-key "Erin <erin@example.org>" ed25519 sign,cert never
erin=$(fpr erin@example.org)
g --quick-add-uid "$erin" "Erin Old <erin@old.example>"
g --quick-revoke-uid "$erin" "Erin Old <erin@old.example>"
g --quick-add-key "$erin" ed25519 sign never
g --quick-add-key "$erin" cv25519 encr never
g --export "$erin" > "$seeds/ed25519.gpg"
g --export-secret-keys "$erin" > "$seeds/secret.gpg"

g --quick-generate-key "Ralf <ralf@example.org>" rsa1024 sign,cert never
ralf=$(fpr ralf@example.org)
g --quick-add-key "$ralf" rsa1024 sign never
g --quick-add-key "$ralf" rsa1024 encr never
# The third key (the encryption subkey) revoked, no reason given.
printf 'key 2\nrevkey\ny\n0\n\ny\nsave\n' | "$bin/gpg" "${options[@]}" --no-tty --command-fd 0 --edit-key "$ralf" \
    > /dev/null 2>&1
g --export "$ralf" > "$seeds/rsa1024.gpg"

g --gen-key <<EOF
Key-Type: dsa
Key-Length: 1024
Key-Usage: sign,cert
Name-Real: Dora
Name-Email: dora@example.org
Revoker: 22:$erin
Expire-Date: 0
%commit
EOF
dora=$(fpr dora@example.org)
g --export "$dora" > "$seeds/dsa1024.gpg"

g -u "$ralf" --quick-sign-key "$erin" "Erin <erin@example.org>" > /dev/null
# DSA-1024 takes SHA-224, cut to its subgroup's 160 bits, where gpg 2.4 would choose SHA-256.
g --cert-digest-algo SHA224 -u "$dora" --quick-sign-key "$erin" "Erin <erin@example.org>" > /dev/null
g --export "$erin" "$ralf" "$dora" > "$seeds/certified.gpg"

# --desig-revoke refuses batch mode: its questions are answered on the
# command descriptor (yes, no reason, no text, yes).
printf 'y\n0\n\ny\n' | "$bin/gpg" "${options[@]}" --no-tty --command-fd 0 --desig-revoke "$dora" \
    > "$home/revocation.gpg" 2>/dev/null
g --import "$home/revocation.gpg" || true
g --export "$dora" "$erin" > "$seeds/revoker.gpg"

g --faked-system-time 20230101T000000! --quick-generate-key "Exa <exa@example.org>" ed25519 sign,cert 1y
g --export exa@example.org > "$seeds/expired.gpg"

# gpg 2.2 still makes SHA-1 and MD5 certifications; its public keyring is a keybox.
g22 --quick-generate-key "Wes <wes@example.org>" rsa1024 sign,cert never
wes=$(g22 --with-colons -k wes@example.org | awk -F: '/^fpr/ {print $10; exit}')
for hash in SHA1 MD5; do
    g22 --allow-weak-digest-algos --cert-digest-algo "$hash" --quick-add-uid "$wes" "Wes <$hash@wes.example>"
done
g --export "$ralf" "$dora" | g22 --import
g --export-secret-keys "$ralf" | g22 --import
g22 --allow-weak-digest-algos --allow-weak-key-signatures --cert-digest-algo SHA1 -u "$ralf" --quick-sign-key "$wes" "Wes <wes@example.org>" > /dev/null
g22 --export "$wes" "$ralf" > "$seeds/weak.gpg"
cp "$old/pubring.kbx" "$seeds/cheap.kbx"

# The packets of certified.gpg as gpg exports them: 0 Erin's key; 1 "Erin"
# and 2 its self-certification, 3 and 4 Ralf's and Dora's certifications;
# 5 "Erin Old", 6 its self-certification, 7 its revocation; 8 the signing
# subkey, 9 its binding; 10 the encryption subkey, 11 its binding; 12
# Ralf's key, 13 his user ID, 14 its self-certification, 15 his signing
# subkey, 16 its binding, ... Signatures count from 0 in that order.
keyring=$seeds/certified.gpg
ralf_id=${ralf: -16}
"$edit" add-unhashed "$keyring" "$seeds/adk.gpg" 0 "170a8011$(printf '%040d' 0)"
"$edit" add-unhashed "$keyring" "$seeds/misleading.gpg" 0 "0910$ralf_id"
"$edit" insert "$keyring" "$seeds/grafted.gpg" 12 "$keyring" 15 2
ls -l "$seeds"
