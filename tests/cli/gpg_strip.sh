#!/usr/bin/env bash
# gpg judges the strip repair: a key attacked on both self-signatures, a
# third-party certification and the subkey binding comes back with every
# user ID, the subkey and every signature good, equal to the key before the
# attack but for the trust packets after them; while the drop repair costs
# user IDs and the subkey. And a verdict gpg cached on a signature before
# the strip does not outlive it: gpg checks the stripped signature again.
#   gpg_strip.sh KEYRING_CHECK KEYRING_EDIT DATA_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"
require_tools gpg

tool=$1
edit=$2
data=$3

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
# The key before the attack, less the trust packets (gpg's cached verdicts)
# right after its four signatures.
cp "$data/alice-certified.gpg" "$work/expected.gpg"
for index in 0 1 2 3; do
    "$edit" drop-trust "$work/expected.gpg" "$work/next.gpg" "$index"
    mv "$work/next.gpg" "$work/expected.gpg"
done
cmp "$work/stripped.gpg" "$work/expected.gpg" ||
    fail "the stripped key is not the key before the attack, less the trust packets after its signatures"
echo "ok: --strip gives back every user ID, the subkey and 4 good signatures"

# Bob's certification with a critical unhashed subpacket of a type gpg does
# not know, and gpg's cached verdict "checked, bad" in the trust packet
# after it, as a keyring gpg uses holds it. gpg reads the verdict from the
# cache; once --strict --strip removed the subpacket, the cache must go with
# it.
"$edit" add-unhashed "$data/alice-certified.gpg" "$work/critical.gpg" 1 "04e5474e55"
"$edit" set-trust "$work/critical.gpg" "$work/cached.gpg" 1 "000167706700"
bob_certification() {
    fresh_gpg_home
    gpg --batch --quiet --import "$data/bob-public.gpg" 2>/dev/null
    gpg --batch --no-default-keyring --keyring "$1" --keyring "$GNUPGHOME/pubring.kbx" --with-colons \
        --check-sigs 1697596F24AFFE1F7D0658EC05CD9662E2458F28 2>/dev/null |
        awk -F: '/^sig/ && $5 == "E2016C391F3F7464" {print "sig" $2}'
}
[ "$(bob_certification "$work/cached.gpg")" = "sig-" ] || fail "gpg does not call the certification bad"
"$tool" --strict --strip "$work/cached.gpg" "$work/recheck.gpg" > /dev/null || true
[ "$(bob_certification "$work/recheck.gpg")" = "sig!" ] ||
    fail "after --strip gpg still calls the certification $(bob_certification "$work/recheck.gpg")"
echo "ok: after --strip gpg checks the certification again and finds it good"

"$tool" "$data/alice-certified-attacked.gpg" "$work/dropped.gpg" > /dev/null || true
dropped=$(gpg_view "$work/dropped.gpg")
! grep -q '^sub' <<<"$dropped" || fail "the drop repair kept the subkey"
echo "ok: after the drop repair gpg keeps only this of the key (it has no self-signature left):"
echo "${dropped:-(nothing)}"

# In place: a GnuPG home that imported the attacked key, repaired where it
# lies while gpg rests. gpg then finds the key by fingerprint, subkey ID and
# each user ID's address, checks every signature good, and exports no
# flagged subpacket; kbxutil reads the keybox.
fresh_gpg_home
gpg --batch --quiet --import "$data/bob-public.gpg" "$data/alice-certified-attacked.gpg" 2>/dev/null || true
gpgconf --kill all
status=0
"$tool" --in-place "$GNUPGHOME" > /dev/null || status=$?
[ "$status" = 4 ] || fail "--in-place found $status, not 4"
[ -f "$GNUPGHOME/pubring.kbx~" ] || fail "the replaced keybox is not kept as pubring.kbx~"
kbxutil "$GNUPGHOME/pubring.kbx" > /dev/null || fail "kbxutil cannot read the keybox repaired in place"
for name in 1697596F24AFFE1F7D0658EC05CD9662E2458F28 EE2AA1FAD543EFA0 alice@example.org alice@work.example; do
    gpg --batch --list-keys "$name" > /dev/null 2>&1 || fail "gpg does not find $name"
done
sigs=$(gpg --batch --with-colons --check-sigs 1697596F24AFFE1F7D0658EC05CD9662E2458F28 2>/dev/null | awk -F: '/^sig/ {print $2}')
[ "$(grep -c '!' <<<"$sigs")" = 4 ] && [ "$(wc -l <<<"$sigs")" = 4 ] || fail "after --in-place gpg checks: $sigs"
gpg --batch --export 1697596F24AFFE1F7D0658EC05CD9662E2458F28 > "$work/exported.gpg"
"$tool" "$work/exported.gpg" > /dev/null || fail "gpg exports flagged subpackets after --in-place"
echo "ok: --in-place repairs a GnuPG home's keybox; gpg finds the key and checks 4 good signatures"
