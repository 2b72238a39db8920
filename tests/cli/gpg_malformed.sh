#!/usr/bin/env bash
# gpg 2.2 and Debian 13's gpg 2.4 judge --strict on a malformed signature:
# Alice's key with an ADK on its first self-certification, and Bob's
# certification of her whose unhashed subpacket claims 25 octets where its
# area holds 4 (as in a real key server key). gpg imports such a key and
# keeps the signature as it is.
#   - without --strict, the classic answer: the processing error;
#   - --strict reports the ADK and the malformed signature, in a flat
#     keyring, a keybox (gpg 2.2) and keyboxd's database (gpg 2.4);
#   - the --strict repair, and --strict --in-place of each home, give keys
#     that gpg 2.2 and 2.4 list with the same user IDs and signature checks
#     as Alice's key without Bob's certification, and nothing flagged.
#   gpg_malformed.sh KEYRING_CHECK KEYRING_EDIT DATA_DIR JUDGE_BIN
set -euo pipefail
. "$(dirname "$0")/lib.sh"
require_tools gpg
tool=$1
edit=$2
data=$3
bin=$4
[ -x "$bin/gpg" ] && [ -x "$bin/keyboxd" ] || skip "GnuPG 2.4 not unpacked in $bin"
trap 'for h in "$work"/home*; do [ -d "$h" ] && stop_daemons "$h"; done
      GNUPGHOME=$work/gnupg gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

alice=1697596F24AFFE1F7D0658EC05CD9662E2458F28
"$edit" add-unhashed "$data/alice-certified.gpg" "$work/adk.gpg" 0 "170a8016${alice}040b090807"
"$edit" add-unhashed "$work/adk.gpg" "$work/attacked.gpg" 1 19100000
"$edit" drop-signature "$data/alice-certified.gpg" "$work/expected.gpg" 1

status=0
err=$("$tool" "$work/attacked.gpg" 2>&1 > /dev/null) || status=$?
[ "$status" = 255 ] && [ "$err" = "Error encountered while processing file $work/attacked.gpg" ] ||
    fail "without --strict: exit status $status, $err"
status=0
"$tool" --strict "$work/attacked.gpg" > "$work/out" || status=$?
[ "$status" = 3 ] || fail "--strict: exit status $status, not 3"
grep -q '^\*\*\*\* ATTACK: Unhashed ADK key detected! \*\*\*\*$' "$work/out" || fail "--strict: no ADK"
grep -q '^\*\*\*\* ATTACK: Malformed signature packet detected! \*\*\*\*$' "$work/out" ||
    fail "--strict: no malformed signature"
echo "ok: without --strict the processing error; --strict reports the ADK and the malformed signature"

# What gpg makes of a home: its keys, user IDs and signature checks.
listing() { { "$@" --with-colons --check-sigs 2> /dev/null || true; } | grep -E '^(pub|uid|sub|sig)' | cut -d: -f1,2,5,10,11; }
expected=$(GNUPGHOME=$work/gnupg-expected; export GNUPGHOME; mkdir -m 700 "$GNUPGHOME"
           gpg --batch --quiet --import "$work/expected.gpg" 2> /dev/null; listing gpg --batch)
[ -n "$expected" ] || fail "gpg lists nothing of Alice's key"
judge() {
    local what=$1 got=$2
    [ "$got" = "$expected" ] || fail "$what: gpg lists
$got
where Alice's key without Bob's certification gives
$expected"
    echo "ok: $what: gpg lists the key as without the malformed certification"
}

# The --strict repair of the flat keyring, imported by gpg 2.2 and 2.4.
"$tool" --strict "$work/attacked.gpg" "$work/repaired.gpg" > /dev/null || true
"$tool" --strict "$work/repaired.gpg" > /dev/null || fail "the --strict repair has something flagged"
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --import "$work/repaired.gpg" 2> /dev/null
judge "the --strict repair, imported by gpg 2.2" "$(listing gpg --batch)"
home=$work/home24
mkdir -m 700 "$home"
gpg24 --import "$work/repaired.gpg" 2> /dev/null
judge "the --strict repair, imported by gpg 2.4" "$(listing gpg24)"
stop_daemons "$home"

# A home holding the attacked key as gpg imported it: --strict finds the ADK
# and the malformed signature, --strict --in-place repairs them, and nothing
# is flagged after.
repair_home() {
    local what=$1 home=$2 status
    for options in --strict "--strict --in-place"; do
        status=0
        # shellcheck disable=SC2086
        "$tool" $options "$home" > /dev/null || status=$?
        [ "$status" = 3 ] || fail "$options of $what: exit status $status, not 3"
    done
    "$tool" --strict "$home" > /dev/null || fail "$what repaired in place has something flagged"
}

# A keybox, as gpg 2.2 imported the attacked key.
export GNUPGHOME=$work/gnupg-keybox
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --import "$work/attacked.gpg" 2> /dev/null
repair_home "gpg 2.2's keybox" "$GNUPGHOME"
judge "gpg 2.2's keybox, repaired in place" "$(listing gpg --batch)"

# keyboxd's database, as gpg 2.4 imported the attacked key.
home=$work/home-keyboxd
new_keyboxd_home "$home"
gpg24 --import "$work/attacked.gpg" 2> /dev/null
stop_daemons "$home"
repair_home "gpg 2.4's database" "$home"
judge "gpg 2.4's database, repaired in place" "$(listing gpg24)"
stop_daemons "$home"
