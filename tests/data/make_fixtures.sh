#!/usr/bin/env bash
# Makes the committed keyring fixtures from a real gpg key, then attacks
# copies of it with keyring_edit. Keys are random, so every run gives new
# files: run it only to replace the fixtures, and update the expected texts
# of the tests if the key changes.
#
#   tests/data/make_fixtures.sh [path/to/keyring_edit]
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
edit=${1:-$top/build/tests/keyring_edit}
data=$top/tests/data
examples=$top/examples

GNUPGHOME=$(mktemp -d)
export GNUPGHOME
trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT
gpg_batch() { gpg --batch --quiet --faked-system-time 20240101T000000! "$@" 2>/dev/null; }

gpg_batch --passphrase '' --quick-generate-key "Alice Example <alice@example.org>" ed25519 sign,cert never
fpr=$(gpg --batch --with-colons --list-keys alice@example.org | awk -F: '/^fpr/ {print $10; exit}')
gpg_batch --passphrase '' --quick-add-uid "$fpr" "Alice Work <alice@work.example>"
gpg_batch --passphrase '' --quick-add-key "$fpr" cv25519 encr never

# "backup" keeps the trust packets that follow keys, user IDs and signatures.
gpg --batch --export-options backup --export "$fpr" > "$data/alice-public.gpg"
gpg --batch --export-options backup --export-secret-keys "$fpr" > "$data/alice-secret.gpg"

# Signatures: 0 certifies the first user ID, 1 the second, 2 binds the subkey.
adk="170a8016$fpr"   # ADK: length 23, type 10, class 0x80, algorithm 22, fingerprint
"$edit" add-unhashed "$data/alice-public.gpg" "$examples/example-keyring.gpg" 0 "${adk}040b090807"
"$edit" drop-signature "$data/alice-public.gpg" "$data/alice-public-repaired.gpg" 0

# The second user ID's certification gets a key expiration time.
"$edit" add-unhashed "$data/alice-public.gpg" "$data/alice-keyexp.gpg" 1 "050900000e10"
"$edit" drop-signature "$data/alice-public.gpg" "$data/alice-keyexp-repaired.gpg" 1

# The secret keyring's subkey binding gets key flags, critical.
"$edit" add-unhashed "$data/alice-secret.gpg" "$data/alice-secret-keyflags.gpg" 2 "029b0c"
"$edit" drop-signature "$data/alice-secret.gpg" "$data/alice-secret-keyflags-repaired.gpg" 2

ls -l "$data"/*.gpg "$examples"/*.gpg
