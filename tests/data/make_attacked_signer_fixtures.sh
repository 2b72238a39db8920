#!/usr/bin/env bash
# Makes, from the committed fixtures of who made a signature, the attacked
# keyrings that gpg 2.4 judges in tests/cli/gpg_verify.sh (keyring_edit
# adds to unhashed areas, which no signature covers):
#   old-style-misleading.gpg  old-style.gpg with an issuer fingerprint naming
#                             Carl added to the unhashed area of both of Olga's
#                             self-certifications, whose only issuer is an
#                             unhashed key ID
#   embedded-added.gpg        alice-bob.gpg with an embedded signature of
#                             random octets added to the unhashed area of the
#                             encryption subkey's binding
#   debian-slice-attacked.gpg debian-slice.gpg (a real key of debian-keyring,
#                             2022.12.24, with its four user IDs, exported
#                             with export-minimal: its self-signatures name
#                             their issuer by an unhashed key ID only) with an
#                             issuer fingerprint naming Carl added to the
#                             unhashed area of its four user IDs' signatures
#   tests/data/make_attacked_signer_fixtures.sh KEYRING_EDIT
set -euo pipefail

edit=$1
data=$(cd "$(dirname "$0")" && pwd)/verify
carl=$(gpg --with-colons --import-options show-only --import "$data/old-style.gpg" 2>/dev/null |
           awk -F: '/^fpr/ {n++; if (n == 2) print $10}')
# Signatures count from 0: Olga's self-certifications are 0 and 2.
"$edit" add-unhashed "$data/old-style.gpg" "$data/old-style-misleading.tmp" 0 "162104$carl"
"$edit" add-unhashed "$data/old-style-misleading.tmp" "$data/old-style-misleading.gpg" 2 "162104$carl"
rm "$data/old-style-misleading.tmp"
# alice-bob.gpg's signature 6 is the encryption subkey's binding.
"$edit" add-unhashed "$data/alice-bob.gpg" "$data/embedded-added.gpg" 6 "0D2004101601$(printf '%016X' 81985529216486895)"
slice=8738A680B84B3031A630F2DB416F061063FEE659
if [ -r /usr/share/keyrings/debian-keyring.gpg ]; then
    home=$(mktemp -d)
    gpg --homedir "$home" --no-default-keyring --keyring /usr/share/keyrings/debian-keyring.gpg \
        --export-options export-minimal --export "$slice" > "$data/debian-slice.gpg" 2>/dev/null
    rm -rf "$home"
fi
cp "$data/debian-slice.gpg" "$data/debian-slice-attacked.gpg"
for signature in 0 1 2 3; do
    "$edit" add-unhashed "$data/debian-slice-attacked.gpg" "$data/debian-slice-attacked.tmp" "$signature" "162104$carl"
    mv "$data/debian-slice-attacked.tmp" "$data/debian-slice-attacked.gpg"
done
ls -l "$data/old-style-misleading.gpg" "$data/embedded-added.gpg" "$data/debian-slice-attacked.gpg"
