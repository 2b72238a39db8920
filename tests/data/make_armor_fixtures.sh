#!/usr/bin/env bash
# Makes the armored fixtures with gpg from the binary ones, each beside the
# binary keyring of the same packets (gpg's export without -a), and the
# variations an armored file comes in: text around it, two blocks, CRLF, no
# CRC, a wrong CRC, bad base64, no END line. The keys are fixed, so this
# gives the same files each time.
#   tests/data/make_armor_fixtures.sh
set -euo pipefail

data=$(cd "$(dirname "$0")" && pwd)
out=$data/armor
mkdir -p "$out"
GNUPGHOME=$(mktemp -d)
export GNUPGHOME
trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT

# The attacked example key and the attacked secret key, as gpg exports them.
gpg --batch --quiet --import "$data/../../examples/example-keyring.gpg" 2>/dev/null
gpg --batch --export > "$out/public.gpg"
gpg --batch --export -a > "$out/public.asc"
rm -rf "$GNUPGHOME"/*
gpg --batch --quiet --import "$data/alice-secret-keyflags.gpg" 2>/dev/null
gpg --batch --export-secret-keys > "$out/secret.gpg"
gpg --batch --export-secret-keys -a > "$out/secret.asc"
rm -rf "$GNUPGHOME"/*
gpg --batch --quiet --import "$data/bob-public.gpg" 2>/dev/null
gpg --batch --export > "$out/bob.gpg"
gpg --batch --export -a > "$out/bob.asc"

# Two blocks with text before, between and after them, as in a mail.
{ printf 'Here are our keys.\n\n'; cat "$out/public.asc"; printf '\nand Bob'"'"'s:\n'
  cat "$out/bob.asc"; printf -- '-- \nsignature\n'; } > "$out/two-blocks.asc"
cat "$out/public.gpg" "$out/bob.gpg" > "$out/two-blocks.gpg"

sed 's/$/\r/' "$out/public.asc" > "$out/crlf.asc"
grep -v '^=' "$out/public.asc" > "$out/no-crc.asc"
sed 's/^=.*/=AAAA/' "$out/public.asc" > "$out/wrong-crc.asc"
sed 's/PUBLIC KEY BLOCK/SECRET KEY BLOCK/' "$out/secret.asc" | sed 's/PRIVATE KEY BLOCK/SECRET KEY BLOCK/' \
    > "$out/secret-label.asc"
sed '3s/^\(....\)/\1*/' "$out/public.asc" > "$out/bad-base64.asc"
grep -v '^-----END' "$out/public.asc" > "$out/no-end.asc"
ls -l "$out"
