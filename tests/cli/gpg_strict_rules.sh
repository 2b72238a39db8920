#!/usr/bin/env bash
# What gpg does with unhashed subpackets that the classic lists allow, and
# that --strict flags: each case is imported into gpg, and then checked with
# and without --strict.
#   gpg_strict_rules.sh KEYRING_CHECK KEYRING_EDIT CLEAN_KEYRING
# The clean keyring is a gpg key whose signature 1 certifies the user ID
# "Alice Work <alice@work.example>".
set -euo pipefail
. "$(dirname "$0")/lib.sh"
require_tools gpg

tool=$1
edit=$2
clean=$3

# Imports a keyring into a fresh gpg home; prints the user IDs gpg keeps
# with a signature that checks good.
gpg_user_ids() {
    fresh_gpg_home
    gpg --batch --import "$1" > "$work/import.log" 2>&1 || true
    gpg --batch --with-colons --check-sigs 2>/dev/null |
        awk -F: '/^uid/ {uid = $10} /^sub/ {uid = ""} /^sig/ && $2 == "!" && uid != "" {print uid; uid = ""}'
}

# Checks a keyring with the classic lists (nothing flagged) and with --strict
# (the expected line, and the exit status).
check_strict() {
    local keyring=$1 line=$2 status=$3 got=0
    "$tool" "$keyring" > /dev/null || fail "the classic lists flagged $keyring"
    "$tool" --strict "$keyring" > "$work/report" || got=$?
    [ "$got" = "$status" ] || fail "--strict exited $got on $keyring, not $status"
    grep -qF -- "$line" "$work/report" || fail "--strict printed no '$line'"
}

gpg_user_ids "$clean" | grep -q 'Alice Work' || fail "gpg does not keep the clean key's user IDs"

# 1. A critical bit on a type gpg does not know (101), unhashed: gpg takes the
#    valid self-signature for bad and skips the user ID.
"$edit" add-unhashed "$clean" "$work/critical.gpg" 1 "04e5474e55"
! gpg_user_ids "$work/critical.gpg" | grep -q 'Alice Work' || fail "gpg kept the user ID"
grep -q 'critical' "$work/import.log" || fail "gpg said nothing of the critical bit"
echo "ok: gpg drops the user ID whose self-signature has an unhashed critical bit"
check_strict "$work/critical.gpg" "Critical unhashed subpacket (101)" 1

# 2. An unhashed exportable certification (4) of value 0: gpg drops the valid
#    self-signature on import, and the user ID is left with none.
"$edit" add-unhashed "$clean" "$work/exportable.gpg" 1 "020400"
! gpg_user_ids "$work/exportable.gpg" | grep -q 'Alice Work' || fail "gpg kept the user ID"
echo "ok: gpg drops the self-signature with an unhashed non-exportable flag"
check_strict "$work/exportable.gpg" "Untrusted unhashed subpacket (4)" 1

# 3. An unhashed area of more than 10,000 octets: gpg refuses the whole key.
big=$(printf 'ff00002711%s' "$(head -c 10001 /dev/zero | od -An -v -tx1 | tr -d ' \n' | sed 's/^00/21/')")
"$edit" add-unhashed "$clean" "$work/oversized.gpg" 1 "$big"
[ -z "$(gpg_user_ids "$work/oversized.gpg")" ] || fail "gpg imported the key"
echo "ok: gpg refuses a key with an unhashed area over 10,000 octets"
check_strict "$work/oversized.gpg" "Unhashed area over 10000 octets" 1

# 4. A critical embedded signature (32): the back-signature of a signing
#    subkey, which several implementations mark critical. gpg handles the
#    bit, so --strict finds nothing, and its repairs keep the subkey: gpg
#    still verifies a signature the subkey made.
fresh_gpg_home
gpg --batch --passphrase '' --quick-gen-key 'Signer <signer@example.org>' ed25519 cert never 2>/dev/null
primary=$(gpg --batch --with-colons --list-keys | awk -F: '/^fpr/ {print $10; exit}')
gpg --batch --passphrase '' --quick-add-key "$primary" ed25519 sign never 2>/dev/null
subkey=$(gpg --batch --with-colons --list-keys | awk -F: '/^fpr/ {n++; if (n == 2) print $10}')
echo "signed by the subkey" > "$work/data"
gpg --batch --local-user "$subkey!" --detach-sign -o "$work/data.sig" "$work/data" 2>/dev/null
gpg --batch --export > "$work/signer.gpg"
"$edit" set-critical "$work/signer.gpg" "$work/critical-backsig.gpg" 1 32
verifies() {
    fresh_gpg_home
    gpg --batch --import "$1" 2>/dev/null || true
    gpg --batch --verify "$work/data.sig" "$work/data" 2>/dev/null
}
verifies "$work/critical-backsig.gpg" || fail "gpg refuses the subkey's signature with a critical back-signature"
status=0
"$tool" --strict "$work/critical-backsig.gpg" > "$work/report" || status=$?
[ "$status" = 0 ] || { cat "$work/report"; fail "--strict flagged the critical embedded signature"; }
for repair in "" --drop --strip; do
    rm -f "$work/repaired.gpg"
    # shellcheck disable=SC2086
    "$tool" --strict $repair "$work/critical-backsig.gpg" "$work/repaired.gpg" > /dev/null
    cmp -s "$work/repaired.gpg" "$work/critical-backsig.gpg" || fail "--strict $repair changed the key"
    verifies "$work/repaired.gpg" || fail "after --strict $repair gpg refuses the subkey's signature"
done
echo "ok: gpg verifies a subkey's signature with a critical back-signature, before and after every --strict repair"
