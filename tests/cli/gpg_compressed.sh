#!/usr/bin/env bash
# gpg opens a compressed packet (tag 8) on import, so an attacked key inside
# one reaches the keyring; the check must open it too. For each algorithm:
# gpg imports the key from the compressed file, the check flags what it
# flags in the plain keyring, and the repair is the plain keyring's repair,
# uncompressed, which gpg imports with every signature good.
#   gpg_compressed.sh KEYRING_CHECK DATA_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"
require_tools gpg

tool=$1
data=$2
for name in zip zlib bzip2; do
    fresh_gpg_home
    file=$data/compressed/example-$name.gpg
    gpg --batch --import "$file" 2> "$work/import.log" || { cat "$work/import.log"; fail "gpg refused $name"; }
    grep -q 'Total number processed: 1' "$work/import.log" || fail "gpg imported no key from $name"
    status=0
    "$tool" "$file" > /dev/null || status=$?
    [ "$status" = 2 ] || fail "$name: the check found $status, not 2"
    rm -f "$work/repaired.gpg"
    "$tool" "$file" "$work/repaired.gpg" > /dev/null || true
    cmp -s "$work/repaired.gpg" "$data/alice-public-repaired.gpg" || fail "$name: not the plain keyring's repair"
    fresh_gpg_home
    gpg --batch --import "$work/repaired.gpg" 2> /dev/null || fail "gpg refused the repaired $name keyring"
    [ "$(gpg --batch --with-colons --check-sigs | grep -c '^sig:!')" -ge 1 ] || fail "no good signature"
    ! gpg --batch --with-colons --check-sigs | grep -q '^sig:-' || fail "a bad signature after the repair"
    echo "ok: $name: gpg imports the compressed key; the check flags 2; the repair is the plain one's"
done
