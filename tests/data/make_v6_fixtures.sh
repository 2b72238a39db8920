#!/usr/bin/env bash
# Attacks copies of the version-6 keys: OpenPGP.js 6's (tests/openpgpjs/
# make_keys.mjs writes them to tests/data/openpgpjs/) and RFC 9580's
# appendix A.3 certificate. The edits are fixed, so running this again gives
# the same files from the same keys.
#   tests/data/make_v6_fixtures.sh [path/to/keyring_edit]
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
edit=${1:-$top/build/tests/keyring_edit}
js=$top/tests/data/openpgpjs
rfc=$top/tests/data/rfc9580

# Alice's certified key: 0 direct key, 1 and 3 user ID self-signatures, 2 and
# 4 Bob's certifications, 5 the subkey binding. Each attack lands on one.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$edit" add-unhashed "$js/alice-v6-certified.gpg" "$work/1.gpg" 0 "0b0a800b0102030405060708"  # ADK
"$edit" add-unhashed "$work/1.gpg" "$work/2.gpg" 1 "050900000e10"   # key expiration time
"$edit" add-unhashed "$work/2.gpg" "$work/3.gpg" 2 "040b090807"     # preferred symmetric algorithms
"$edit" add-unhashed "$work/3.gpg" "$js/alice-v6-attacked.gpg" 5 "029b0c"  # key flags, critical

# The RFC's certificate: key flags and a notation in the direct key
# signature's unhashed area; and an unhashed length that overstates it.
"$edit" add-unhashed "$rfc/v6-minimal-cert.gpg" "$rfc/v6-minimal-cert-attacked.gpg" 0 \
    "029b03""111480000000000400046e6f7465a1b2c3d4"
"$edit" set-unhashed-length "$rfc/v6-minimal-cert.gpg" "$rfc/v6-minimal-cert-bad-length.gpg" 1 200
ls -l "$js"/alice-v6-attacked.gpg "$rfc"/v6-minimal-cert-*.gpg

# What the repair that drops flagged signatures makes of Alice's attacked key.
"$edit" drop-signature "$js/alice-v6-attacked.gpg" "$work/d1.gpg" 5
"$edit" drop-signature "$work/d1.gpg" "$work/d2.gpg" 2
"$edit" drop-signature "$work/d2.gpg" "$work/d3.gpg" 1
"$edit" drop-signature "$work/d3.gpg" "$js/alice-v6-attacked-dropped.gpg" 0
