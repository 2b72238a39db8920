#!/usr/bin/env bash
# OpenPGP.js 6 as the judge of version-6 keys: an attacked key still verifies
# (the unhashed area is not signed), which is why the check must look; the
# check finds what was added; and the key --strip gives back verifies, every
# user ID, certification and subkey, and is the key before the attack.
#   judge.sh KEYRING_CHECK FIXTURE_DIR KEYRING_EDIT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../cli/lib.sh"
require_tools node
[ -d "$here/node_modules/openpgp" ] || skip "run 'scripts/install-deps test' (npm ci in $here) first"

tool=$1
data=$2
node "$here/verify.mjs" "$data/alice-v6-attacked.gpg" "$data/bob-v6-public.gpg"
status=0
"$tool" "$data/alice-v6-attacked.gpg" > /dev/null || status=$?
[ "$status" = 4 ] || { echo "FAIL: the check found $status, not 4"; exit 1; }
echo "ok: OpenPGP.js verifies the attacked key, and the check flags 4 subpackets"

"$tool" --strip "$data/alice-v6-attacked.gpg" "$work/stripped.gpg" > /dev/null || true
node "$here/verify.mjs" "$work/stripped.gpg" "$data/bob-v6-public.gpg"
cmp "$work/stripped.gpg" "$data/alice-v6-certified.gpg" || { echo "FAIL: not the key before the attack"; exit 1; }
echo "ok: OpenPGP.js verifies the stripped key, the key before the attack"

# --verify on version-6 keys, with OpenPGP.js as the judge: Alice's key
# certified by Bob, and Bob's key, in one keyring; each of its nine
# signatures changed in turn. OpenPGP.js finds a bad direct-key signature
# (its primary key), a bad self-certification (its user ID), a bad
# certification or a bad binding (its subkey) exactly where the tool does,
# and in the repaired copy OpenPGP.js finds nothing bad but a primary key
# whose one direct-key signature was left out.
edit=${3:-}
[ -n "$edit" ] || exit 0
cat "$data/alice-v6-certified.gpg" "$data/bob-v6-public.gpg" > "$work/v6.gpg"
# What OpenPGP.js finds bad, and what the tool does, as one word.
judged() {
    { node "$here/verify.mjs" "$1" "$data/bob-v6-public.gpg" || true; } |
        sed -nE 's/^BAD: (primary key|user ID|certification|subkey).*/\1/p' | tr ' ' '-' | sort | tr '\n' ' '
}
found() {
    { "$tool" --verify "$1" || true; } | sed -nE \
        -e 's/.*Bad signature \(0x1F .*/primary-key/p' -e 's/.*Bad signature \(0x13 .*/user-ID/p' \
        -e 's/.*Bad signature \(0x10 .*/certification/p' -e 's/.*Bad signature \(0x18 .*/subkey/p' |
        sort | tr '\n' ' '
}
# Version-6 keys of Ed448, P-384 and Ed25519, signed under SHA3-512, SHA-384
# and SHA3-256: OpenPGP.js and the tool verify every signature.
algorithms=$data/../verify/v6-algorithms.gpg
node "$here/verify.mjs" "$algorithms" > "$work/js" || { cat "$work/js"; echo "FAIL: OpenPGP.js on $algorithms"; exit 1; }
counts=$("$tool" --verify "$algorithms" | grep '^Signatures verified')
[ "$counts" = "Signatures verified : 9 good, 0 bad, 0 without their key, 0 unsupported" ] ||
    { echo "FAIL: the tool on $algorithms: $counts"; exit 1; }
echo "ok: OpenPGP.js and the tool verify every signature of Ed448, P-384 and Ed25519 keys under SHA-3 and SHA-384"
good=$(node "$here/verify.mjs" "$work/v6.gpg" "$data/bob-v6-public.gpg" | grep -c '^good: ')
counts=$("$tool" --verify "$work/v6.gpg" | grep '^Signatures verified')
[ "$counts" = "Signatures verified : $good good, 0 bad, 0 without their key, 0 unsupported" ] ||
    { echo "FAIL: OpenPGP.js verifies $good, the tool: $counts"; exit 1; }
for signature in 0 1 2 3 4 5 6 7 8; do
    "$edit" tamper "$work/v6.gpg" "$work/tampered.gpg" "$signature" value
    js=$(judged "$work/tampered.gpg")
    ours=$(found "$work/tampered.gpg")
    [ -n "$js" ] && [ "$js" = "$ours" ] ||
        { echo "FAIL: signature $signature changed: OpenPGP.js finds '$js', the tool '$ours'"; exit 1; }
    "$tool" --verify -y "$work/tampered.gpg" "$work/repaired.gpg" > /dev/null || true
    # A version-6 key needs its direct-key signature: left out as bad, it
    # leaves OpenPGP.js nothing to verify the primary key with.
    want=
    [ "$js" = "primary-key " ] && want=$js
    left=$(judged "$work/repaired.gpg")
    [ "$left" = "$want" ] ||
        { echo "FAIL: signature $signature changed: OpenPGP.js finds '$left' in the repair, not '$want'"; exit 1; }
    echo "ok: signature $signature changed: OpenPGP.js and the tool find '$js'; in the repair OpenPGP.js finds '$left'"
done

# Who made a version-6 signature: Ann's user ID certified by Ben, both
# version-6 keys in one keyring. OpenPGP.js and the tool verify it with
# Ben's key (found by the fingerprint its hashed area names), and both find
# it bad once its value is changed (it is signature 2: Ann's direct-key
# signature and self-certification come first).
certified=$data/../verify/v6-certification.gpg
node "$here/verify.mjs" "$certified" "$certified" > "$work/js" ||
    { cat "$work/js"; echo "FAIL: OpenPGP.js on $certified"; exit 1; }
grep -q '^good: certification' "$work/js" || { cat "$work/js"; echo "FAIL: OpenPGP.js judged no certification"; exit 1; }
counts=$("$tool" --verify "$certified" | grep '^Signatures verified')
[ "$counts" = "Signatures verified : 7 good, 0 bad, 0 without their key, 0 unsupported" ] ||
    { echo "FAIL: the tool on $certified: $counts"; exit 1; }
"$edit" tamper "$certified" "$work/certification.gpg" 2 value
js=$({ node "$here/verify.mjs" "$work/certification.gpg" "$certified" || true; } | grep -c '^BAD: certification' || true)
ours=$("$tool" --verify "$work/certification.gpg" | grep -c 'Bad signature (0x10 ' || true)
[ "$js" = 1 ] && [ "$ours" = 1 ] ||
    { echo "FAIL: a changed version-6 certification: OpenPGP.js finds $js bad, the tool $ours"; exit 1; }
echo "ok: OpenPGP.js and the tool verify a version-6 certification by the other key, and find it bad once changed"

# Ed448's S is 57 octets whose last must be zero (RFC 8032): changed there,
# the Ed448 key's direct-key signature (signature 0, its value last) is bad
# for OpenPGP.js and for the tool.
"$edit" tamper "$algorithms" "$work/ed448.gpg" 0 value
js=$({ node "$here/verify.mjs" "$work/ed448.gpg" || true; } | grep -c '^BAD: primary key' || true)
ours=$("$tool" --verify "$work/ed448.gpg" | grep -c 'Bad signature (0x1F ' || true)
[ "$js" = 1 ] && [ "$ours" = 1 ] ||
    { echo "FAIL: Ed448's unused octet set: OpenPGP.js finds $js bad, the tool $ours"; exit 1; }
echo "ok: Ed448's unused octet set: OpenPGP.js and the tool find the signature bad"
