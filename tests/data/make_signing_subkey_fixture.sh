#!/usr/bin/env bash
# Makes a key with a signing subkey, whose binding carries the subkey's
# embedded primary-key binding (back-signature), as gpg makes it. Keys are
# random, so every run gives a new file.
#   tests/data/make_signing_subkey_fixture.sh
set -euo pipefail
data=$(cd "$(dirname "$0")" && pwd)
GNUPGHOME=$(mktemp -d)
export GNUPGHOME
trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT
gpg_batch() { gpg --batch --quiet --faked-system-time 20240101T000000! --passphrase '' "$@" 2>/dev/null; }
gpg_batch --quick-generate-key "Carol <carol@example.org>" ed25519 cert never
fpr=$(gpg --with-colons -k carol@example.org | awk -F: '/^fpr/ {print $10; exit}')
gpg_batch --quick-add-key "$fpr" ed25519 sign never
gpg_batch --quick-add-key "$fpr" rsa2048 sign never
gpg --batch --export "$fpr" > "$data/carol-signing-subkeys.gpg"
ls -l "$data/carol-signing-subkeys.gpg"
