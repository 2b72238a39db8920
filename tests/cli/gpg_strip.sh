#!/usr/bin/env bash
# gpg judges the strip repair: a key attacked on both self-signatures, a
# third-party certification and the subkey binding comes back with every
# user ID, the subkey and every signature good, equal to the key before the
# attack; while the drop repair costs user IDs and the subkey.
#   gpg_strip.sh KEYRING_CHECK DATA_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"
require_tools gpg

tool=$1
data=$2

# Imports Bob's key and a keyring into a fresh gpg home; prints, one a line,
# each user ID and subkey gpg keeps and each signature with its check result.
gpg_view() {
    fresh_gpg_home
    gpg --batch --quiet --import "$data/bob-public.gpg" "$1" 2>/dev/null || true
    gpg --batch --with-colons --check-sigs 1697596F24AFFE1F7D0658EC05CD9662E2458F28 2>/dev/null |
        awk -F: '/^uid/ {print "uid " $10} /^sub/ {print "sub " $5} /^sig/ {print "sig" $2 " " $5}' || true
}

before=$(gpg_view "$data/alice-certified.gpg")
echo "$before"
[ "$(grep -c '^sig!' <<<"$before")" = 4 ] || fail "the clean key has not 4 good signatures"

status=0
"$tool" --strip "$data/alice-certified-attacked.gpg" "$work/stripped.gpg" > /dev/null || status=$?
[ "$status" = 4 ] || fail "--strip found $status, not 4"
after=$(gpg_view "$work/stripped.gpg")
[ "$after" = "$before" ] || { echo "$after"; fail "gpg sees the stripped key otherwise"; }
cmp "$work/stripped.gpg" "$data/alice-certified.gpg" || fail "the stripped key is not the key before the attack"
echo "ok: --strip gives back every user ID, the subkey and 4 good signatures"

"$tool" "$data/alice-certified-attacked.gpg" "$work/dropped.gpg" > /dev/null || true
dropped=$(gpg_view "$work/dropped.gpg")
! grep -q '^sub' <<<"$dropped" || fail "the drop repair kept the subkey"
echo "ok: after the drop repair gpg keeps only this of the key (it has no self-signature left):"
echo "${dropped:-(nothing)}"
