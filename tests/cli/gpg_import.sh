#!/usr/bin/env bash
# The repaired copy of an attacked keyring is still a keyring gpg accepts:
# the key and the user ID whose certification survived import cleanly.
#   gpg_import.sh KEYRING_CHECK EXAMPLE_KEYRING
set -euo pipefail
. "$(dirname "$0")/lib.sh"
require_tools gpg

tool=$1
example=$2
fresh_gpg_home

status=0
"$tool" "$example" "$work/repaired.gpg" >/dev/null || status=$?
[ "$status" -eq 2 ] || { echo "expected exit status 2, got $status"; exit 1; }

gpg --batch --import "$work/repaired.gpg" 2>"$work/import.log" || { cat "$work/import.log"; exit 1; }
listing=$(gpg --batch --with-colons --list-keys)
echo "$listing"
grep -q '^uid:.*Alice Work <alice@work.example>' <<<"$listing"
grep -q '^sub:' <<<"$listing"
# The uid whose certification was dropped has no self-signature left.
! grep -q '^uid:.*Alice Example <alice@example.org>' <<<"$listing"
