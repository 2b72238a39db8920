#!/usr/bin/env bash
# Makes keys of every public-key algorithm gpg makes (RSA, DSA with Elgamal,
# ECDSA with ECDH on NIST P-256, EdDSA with ECDH on Curve25519), exported
# public and secret, and gpg's own list of their fingerprints: the secret
# keys' public parts and the fingerprints are checked against them. Keys are
# random, so every run gives new files.
#   tests/data/make_algorithm_keys.sh
set -euo pipefail

data=$(cd "$(dirname "$0")" && pwd)
GNUPGHOME=$(mktemp -d)
export GNUPGHOME
trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT
gpg_batch() { gpg --batch --quiet --faked-system-time 20240101T000000! --passphrase '' "$@" 2>/dev/null; }

gpg_batch --quick-generate-key "RSA <rsa@example.org>" rsa2048 sign,cert never
gpg_batch --quick-add-key "$(gpg --with-colons -k rsa@example.org | awk -F: '/^fpr/ {print $10; exit}')" rsa2048 encr never
gpg_batch --quick-generate-key "DSA <dsa@example.org>" dsa2048 sign,cert never
gpg_batch --quick-add-key "$(gpg --with-colons -k dsa@example.org | awk -F: '/^fpr/ {print $10; exit}')" elg2048 encr never
gpg_batch --quick-generate-key "ECDSA <ecdsa@example.org>" nistp256 sign,cert never
gpg_batch --quick-add-key "$(gpg --with-colons -k ecdsa@example.org | awk -F: '/^fpr/ {print $10; exit}')" nistp256 encr never
gpg_batch --quick-generate-key "EdDSA <eddsa@example.org>" ed25519 sign,cert never
gpg_batch --quick-add-key "$(gpg --with-colons -k eddsa@example.org | awk -F: '/^fpr/ {print $10; exit}')" cv25519 encr never

gpg --batch --export > "$data/algorithms-public.gpg"
gpg --batch --export-secret-keys > "$data/algorithms-secret.gpg"
gpg --batch --with-colons --fingerprint --with-subkey-fingerprint | awk -F: '/^fpr/ {print $10}' \
    > "$data/algorithms.fpr"
ls -l "$data"/algorithms-*
