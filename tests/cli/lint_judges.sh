#!/usr/bin/env bash
# Debian 13's GnuPG 2.4 and sq 1.3 judge --lint's findings and repairs:
#   - flooded.gpg (Fran, certified by 1,100 keys, two of them in the file),
#     repaired: gpg imports the same keys and user IDs, and of the third-party
#     certifications on Fran none (a key in the same file is no one's word),
#     or with --keyring naming those two keys only theirs; her
#     self-signatures are those gpg keeps with --import-options
#     self-sigs-only;
#   - weak.gpg (Tess, with SHA-1 and MD5 certifications before and after
#     gpg's cut-off), repaired: gpg imports Tess with Ursula's SHA-1
#     certification of 2018 and without Victor's of 2021 and Walter's MD5;
#     sq cert lint names the same user ID protected by SHA-1 as the weak
#     self-signature the tool keeps, before and after the repair.
#   lint_judges.sh KEYRING_CHECK DATA_DIR JUDGE_BIN
set -euo pipefail
. "$(dirname "$0")/lib.sh"
require_tools jq

tool=$1
data=$2/lint
bin=$3
[ -x "$bin/gpg" ] && [ -x "$bin/sq" ] || skip "GnuPG 2.4 and sq 1.3 not unpacked in $bin"
trap 'for h in "$work"/home*; do [ -d "$h" ] && stop_daemons "$h"; done; rm -rf "$work"' EXIT

# Imports FILE into a fresh home of its own; the home is left in $home.
import_into() {
    home=$work/home-$1
    new_keyboxd_home "$home"
    shift
    gpg24 "$@" --import "$work/to-import" > /dev/null 2>&1 || fail "gpg 2.4 does not import $*"
}
# Each key's fingerprint and user IDs as gpg lists them.
keys_and_user_ids() { gpg24 --with-colons --list-keys | awk -F: '$1 == "fpr" || $1 == "uid" {print $1, $10}'; }
# The issuers of the signatures gpg lists on KEY's user IDs, one per line.
signers_on() { gpg24 --with-colons --list-sigs "$1" | awk -F: '$1 == "sig" {print $5}' | sort; }

# The flood, repaired with no one trusted, and with the two signers the file
# holds named by --keyring.
"$tool" --lint --strip "$data/flooded.gpg" "$work/flooded-alone.gpg" > /dev/null || true
# The tool's exit status is its count of findings.
fran=$({ "$tool" --json --lint "$data/flooded.gpg" || true; } | jq -r 'select(.verdict == "flooded") | .key')
[ -n "$fran" ] || fail "the tool finds no flooded key"
cp "$data/flooded.gpg" "$work/to-import"
import_into original
before=$(keys_and_user_ids)
own=$(gpg24 --with-colons --list-keys | awk -F: '$1 == "pub" {print $5}' | sort)
stop_daemons "$home"
signers_keyring=$work/signers.gpg
gpg24 --export $(gpg24 --with-colons --list-keys | awk -F: -v fran="$fran" '$1 == "fpr" && $10 != fran {print $10}') \
    > "$signers_keyring"
stop_daemons "$home"
import_into self-sigs-only --import-options self-sigs-only
self_sigs_only=$(signers_on "$fran")
stop_daemons "$home"
cp "$work/flooded-alone.gpg" "$work/to-import"
import_into alone
[ "$(signers_on "$fran")" = "$self_sigs_only" ] ||
    fail "a copy repaired with no one trusted keeps more than gpg's self-sigs-only"
stop_daemons "$home"
"$tool" --lint --keyring "$signers_keyring" --strip "$data/flooded.gpg" "$work/flooded-repaired.gpg" > /dev/null || true
cp "$work/flooded-repaired.gpg" "$work/to-import"
import_into repaired
[ "$(keys_and_user_ids)" = "$before" ] || fail "the repaired flood does not hold the same keys and user IDs"
kept=$(signers_on "$fran")
third_party=$(comm -23 <(echo "$kept") <(echo "$self_sigs_only"))
held=$(comm -12 <(echo "$own") <(echo "$third_party" | sort -u))
[ "$(echo "$third_party" | sort -u)" = "$held" ] || fail "a certification by a key the file does not hold is kept"
[ "$(echo "$held" | grep -c .)" = 2 ] || fail "the two certifications by the keys --keyring names are not kept: $held"
[ "$(comm -12 <(echo "$kept") <(echo "$self_sigs_only"))" = "$self_sigs_only" ] ||
    fail "the repair loses a signature that gpg keeps with self-sigs-only"
stop_daemons "$home"
echo "ok: gpg 2.4 imports the repaired flood with Fran's own signatures, and the 2 certifications of the keys --keyring names"

# The weak digests.
"$tool" --lint --strip "$data/weak.gpg" "$work/weak-repaired.gpg" > /dev/null || true
tess=$({ "$tool" --json --lint "$data/weak.gpg" || true; } | jq -r 'select(.type == "finding") | .key' | sort -u)
cp "$data/weak.gpg" "$work/to-import"
import_into weak
ursula=$(gpg24 --with-colons --list-keys ursula@example.org | awk -F: '$1 == "pub" {print $5; exit}')
victor=$(gpg24 --with-colons --list-keys victor@example.org | awk -F: '$1 == "pub" {print $5; exit}')
walter=$(gpg24 --with-colons --list-keys walter@example.org | awk -F: '$1 == "pub" {print $5; exit}')
stop_daemons "$home"
cp "$work/weak-repaired.gpg" "$work/to-import"
import_into weak-repaired
signers=$(signers_on "$tess")
echo "$signers" | grep -qx "$ursula" || fail "Ursula's SHA-1 certification of 2018 is not kept"
echo "$signers" | grep -qx "$victor" && fail "Victor's SHA-1 certification of 2021 is kept"
echo "$signers" | grep -qx "$walter" && fail "Walter's MD5 certification is kept"
stop_daemons "$home"
export SEQUOIA_HOME=$work/sequoia
for file in "$data/weak.gpg" "$work/weak-repaired.gpg"; do
    sq_says=$({ "$bin/sq" cert lint --cert-file "$file" 2>&1 || true; } | sed -n 's/.*contains a User ID (\(.*\)) protected by SHA-1$/\1/p' | sort)
    we_say=$({ "$tool" --json --lint "$file" || true; } |
        jq -r 'select(.verdict == "weak-digest" and .kept and (.unconfirmed_issuer | not)) | .target.text' | sort)
    [ "$sq_says" = "$we_say" ] || fail "sq names the SHA-1 user IDs '$sq_says' in $file, the tool '$we_say'"
done
echo "ok: gpg 2.4 imports the repaired weak digests without the weak third-party certifications; sq cert lint names the same weak self-signature"
