#!/usr/bin/env bash
# Makes GnuPG keyboxes with gpg (and gpgsm, for an X.509 blob) from the
# binary fixtures: a clean one, one holding the attacked key and Bob's, one
# with several keys, and one with an X.509 certificate among OpenPGP keys.
# Keyboxes hold creation times, so every run gives new files.
#   tests/data/make_keybox_fixtures.sh
set -euo pipefail

data=$(cd "$(dirname "$0")" && pwd)
out=$data/keybox
mkdir -p "$out"
work=$(mktemp -d)
trap 'GNUPGHOME=$work/home gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# Imports keyrings into a fresh gpg home and copies its keybox to $1.
keybox_of() {
    local name=$1
    shift
    export GNUPGHOME=$work/home
    gpgconf --kill all >/dev/null 2>&1 || true
    rm -rf "$GNUPGHOME"
    mkdir -m 700 "$GNUPGHOME"
    gpg --batch --quiet --import "$@" 2>/dev/null
    cp "$GNUPGHOME/pubring.kbx" "$out/$name"
}

keybox_of clean.kbx "$data/alice-public.gpg"
keybox_of attacked.kbx "$data/alice-certified-attacked.gpg" "$data/bob-public.gpg"
keybox_of certified.kbx "$data/alice-certified.gpg" "$data/bob-public.gpg"
keybox_of several.kbx "$data/algorithms-public.gpg" "$data/../../examples/example-keyring.gpg"

# An X.509 certificate between two OpenPGP keys.
export GNUPGHOME=$work/home
gpgconf --kill all >/dev/null 2>&1 || true
rm -rf "$GNUPGHOME"
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --import "$data/../../examples/example-keyring.gpg" 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
    -subj "/CN=Test Certificate/O=keyring-check" -days 3650 -outform DER -out "$work/cert.der" 2>/dev/null
gpgsm --batch --quiet --import "$work/cert.der" 2>/dev/null
gpg --batch --quiet --import "$data/bob-public.gpg" 2>/dev/null
cp "$GNUPGHOME/pubring.kbx" "$out/x509.kbx"
ls -l "$out"
