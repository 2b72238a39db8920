#!/usr/bin/env bash
# Makes a copy of Alice's key (alice-secret.gpg) that Bob has certified, Bob's
# public key, and a copy of it attacked on every signature: both user IDs'
# self-signatures, Bob's certification and the subkey binding. Bob's key is
# random, so every run gives new files.
#   tests/data/make_certified_fixtures.sh [path/to/keyring_edit]
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
edit=${1:-$top/build/tests/keyring_edit}
data=$top/tests/data

GNUPGHOME=$(mktemp -d)
export GNUPGHOME
trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT
gpg_batch() { gpg --batch --quiet --faked-system-time 20240201T000000! --passphrase '' "$@" 2>/dev/null; }

alice=1697596F24AFFE1F7D0658EC05CD9662E2458F28
gpg_batch --import "$data/alice-secret.gpg"
gpg_batch --quick-generate-key "Bob Example <bob@example.org>" ed25519 sign,cert never
bob=$(gpg --with-colons --list-keys bob@example.org | awk -F: '/^fpr/ {print $10; exit}')
gpg_batch --local-user "$bob" --quick-sign-key "$alice" "Alice Example <alice@example.org>"

gpg --batch --export-options backup --export "$alice" > "$data/alice-certified.gpg"
gpg --batch --export "$bob" > "$data/bob-public.gpg"

# Signatures: 0 and 1 certify the first user ID (Alice's own and Bob's, in the
# order gpg exports them), 2 the second, 3 binds the subkey.
"$edit" add-unhashed "$data/alice-certified.gpg" "$GNUPGHOME/1.gpg" 0 "170a8016$alice"  # ADK
"$edit" add-unhashed "$GNUPGHOME/1.gpg" "$GNUPGHOME/2.gpg" 1 "050900000e10"       # key expiration
"$edit" add-unhashed "$GNUPGHOME/2.gpg" "$GNUPGHOME/3.gpg" 2 "00""040b090807"     # a zero length, then preferences
"$edit" add-unhashed "$GNUPGHOME/3.gpg" "$data/alice-certified-attacked.gpg" 3 "029b0c"  # key flags, critical
ls -l "$data"/alice-certified*.gpg "$data/bob-public.gpg"
