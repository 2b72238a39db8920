#!/usr/bin/env bash
# gpg and kbxutil judge the repaired copies of armored files and keyboxes:
# gpg imports repaired armor; kbxutil finds every blob's checksum valid in a
# repaired keybox, and gpg reads it in place of pubring.kbx, finds keys by
# e-mail, and checks every signature good.
#   gpg_formats.sh KEYRING_CHECK DATA_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"
require_tools gpg kbxutil

tool=$1
data=$2
fresh_gpg_home

# Armor: the repaired copy is armor gpg imports, every signature good.
"$tool" --strip "$data/armor/two-blocks.asc" "$work/two-blocks.asc" > /dev/null || true
gpg --batch --import "$work/two-blocks.asc" 2> "$work/import.log" || { cat "$work/import.log"; fail "gpg refused the armor"; }
grep -q 'Total number processed: 2' "$work/import.log" || fail "gpg imported not both keys"
[ "$(gpg --batch --with-colons --check-sigs | grep -c '^sig:!')" = 4 ] || fail "not 4 good signatures"
echo "ok: gpg imports repaired armor with two keys and 4 good signatures"

# Keybox: both repairs, judged by kbxutil and by gpg reading the file itself.
gpg_on() { gpg --batch --no-default-keyring --keyring "$1" "${@:2}" 2>/dev/null; }
expected=$(gpg_on "$data/keybox/certified.kbx" --with-colons --check-sigs | grep -E '^(uid|sub|sig)' |
    cut -d: -f1,2,5,10)
for mode in --yes --strip; do
    cp "$data/keybox/attacked.kbx" "$work/pubring.kbx"
    rm -f "$work/repaired.kbx"
    "$tool" "$mode" "$work/pubring.kbx" "$work/repaired.kbx" > /dev/null || true
    kbxutil "$work/repaired.kbx" > "$work/dump" 2>&1 || fail "kbxutil cannot read the keybox"
    [ "$(grep -c '^Checksum:.*\[valid\]' "$work/dump")" = 2 ] || { cat "$work/dump"; fail "a checksum is not valid"; }
    gpg_on "$work/repaired.kbx" --list-keys bob@example.org > /dev/null || fail "no key found by e-mail"
    if [ "$mode" = --strip ]; then
        got=$(gpg_on "$work/repaired.kbx" --with-colons --check-sigs | grep -E '^(uid|sub|sig)' | cut -d: -f1,2,5,10)
        [ "$got" = "$expected" ] || { echo "$got"; fail "gpg sees the stripped keybox otherwise than the clean one"; }
        gpg_on "$work/repaired.kbx" --list-keys alice@work.example > /dev/null || fail "no key found by e-mail"
    fi
    echo "ok: $mode: kbxutil finds both checksums valid, gpg reads the keybox and finds keys by e-mail"
done
