#!/usr/bin/env bash
# Debian 13's GnuPG 2.4 and sq 1.3 judge --lint's findings and repairs:
#   - every flood of tests/data/lint (tests/data/make_lint_floods.sh; and
#     flooded.gpg, Fran certified by 1,100 keys, two of them in the file:
#     none of theirs kept, since a key in the same file is no one's word,
#     but with --keyring naming them),
#     and the two over 5 MiB that tests/openpgpjs/make_lint_big.mjs makes
#     here, repaired with and without --verify, to a copy (--strip, and the
#     same copy without it) and in place: gpg imports each repaired key with
#     the same keys and user IDs, with the signatures that gpg keeps with
#     --import-options self-sigs-only and verifies good, every revocation of
#     the key and its subkeys, the certifications its owner approved and
#     those by trusted certifiers (a --keyring, or for --in-place the
#     store's other keys; past --max-certifications the newest of each),
#     and nothing else, not one signature gpg would leave out on import; a
#     re-check finds no flood, and a second repair changes nothing;
#   - approved.gpg: sq key approvals list names the same approved
#     certifications before and after the repair, and none pending after it;
#   - a key's own user attribute of 6 MiB: gpg verifies it and will not
#     store it; the tool reports it, its repair removes nothing and the
#     closing line advises none;
#   - states.gpg and expired.gpg: gpg 2.4 (its validity after import) and
#     sq 1.3 (sq inspect, and sq cert lint's counts) find the same keys
#     expired (on the same day) and revoked as the tool under --verify;
#   - weak.gpg (Tess, with SHA-1 and MD5 certifications before and after
#     gpg's cut-off), repaired: gpg imports Tess with Ursula's SHA-1
#     certification of 2018 and without Victor's of 2021 and Walter's MD5;
#     sq cert lint names the same user ID protected by SHA-1 as the weak
#     self-signature the tool keeps, before and after the repair.
# Each judge runs, and every one that disagrees is named, before the test
# fails.
#   lint_judges.sh KEYRING_CHECK DATA_DIR JUDGE_BIN
set -euo pipefail
. "$(dirname "$0")/lib.sh"
require_tools jq node

tool=$1
data=$2/lint
bin=$3
layouts=$(cd "$(dirname "$0")/../openpgpjs" && pwd)
[ -x "$bin/gpg" ] && [ -x "$bin/sq" ] || skip "GnuPG 2.4 and sq 1.3 not unpacked in $bin"
trap 'for h in "$work"/home-*; do [ -d "$h" ] && stop_daemons "$h"; done; rm -rf "$work"' EXIT
export SEQUOIA_HOME=$work/sequoia

sq() { "$bin/sq" "$@"; }

failures=0
miss() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# passed NAME FAILURES: says ok where no judgement failed since.
passed() { [ "$failures" != "$2" ] || echo "ok: $1"; }
copies=$work/copies
mkdir "$copies"
# A fresh GnuPG 2.4 home that keeps its keys in pubring.kbx, as $home.
new_home() {
    [ -z "${home:-}" ] || stop_daemons "$home"
    home=$(mktemp -d "$work/home-XXXXXX")
}
# Imports each FILE into $home (options first: --import-options ...).
import() {
    local options=()
    while [ $# -gt 0 ] && [ "${1#--}" != "$1" ]; do
        options+=("$1" "$2")
        shift 2
    done
    local file
    for file; do gpg24 "${options[@]}" --import "$file" > /dev/null 2>&1 || true; done
}
# Each key's fingerprint and user IDs as gpg lists them.
keys_and_user_ids() { gpg24 --with-colons --list-keys 2>/dev/null | awk -F: '$1 == "fpr" || $1 == "uid" {print $1, $10}'; }
# Every signature gpg lists in $home, a line each, sorted: what it is on
# (the key, and its user ID or subkey), then its validity, issuer key ID,
# date, class and issuer fingerprint.
signatures() {
    gpg24 --with-colons --check-sigs 2>/dev/null | awk -F: '
        $1 == "pub" {key = $5; on = "key " key}
        $1 == "sub" {on = "key " key " subkey " $5}
        $1 == "uid" || $1 == "uat" {on = "key " key " " $1 " " $10}
        $1 == "sig" || $1 == "rev" {print on "|" $1 ":" $2 ":" $5 ":" $6 ":" $11 ":" $13}' | sort
}
# The certifications of `signatures` by the key IDs given, or with newest
# the newest of each.
certifications_by() {
    local newest=0
    if [ "$1" = newest ]; then
        newest=1
        shift
    fi
    awk -F'|' -v ids="$*" -v newest=$newest '
        BEGIN {n = split(ids, list, " "); for (i = 1; i <= n; i++) wanted[list[i]] = 1}
        {split($2, f, ":")}
        f[1] == "sig" && f[5] ~ /^1[0-3]x/ && (f[3] in wanted) {
            if (!newest) {print; next}
            k = $1 "|" f[3]
            if (!(k in best) || f[4] > date[k]) {best[k] = $0; date[k] = f[4]}
        }
        END {for (k in best) print best[k]}' | sort
}
# The key IDs of the primary keys in FILE.
key_ids_in() {
    new_home
    import "$1"
    gpg24 --with-colons --list-keys 2>/dev/null | awk -F: '$1 == "pub" {print $5}'
}
# The key IDs of the certifications whose approval sq finds in FILE.
approved_in() {
    { sq key approvals list --cert-file "$1" 2>/dev/null || true; } | { grep -o '[0-9A-F]\{40\}' || true; } | cut -c25-40
}
# What a repair of INPUT should keep, as gpg imports it, into $expected:
# the key's own signatures that gpg keeps with self-sigs-only and verifies
# good (gpg gives no verdict on an attestation, class 0x16: it is good
# where sq finds its approvals), every key and subkey revocation, and the
# certifications by KEPT ("none", "all ID..." or "newest ID..."); the keys
# of the trusted keyrings given after it imported into every home alike,
# their own signatures only. The keys and user IDs of INPUT into
# $expected_keys.
expect_repair() {
    local input=$1 kept=$2
    shift 2
    new_home
    import --import-options self-sigs-only "$input" "$@"
    local own attested=0
    [ -z "$(approved_in "$input")" ] || attested=1
    own=$(signatures | awk -F'|' -v attested=$attested '
        {split($2, f, ":")}
        f[2] == "-" {next}
        f[2] == "" && f[5] ~ /^16x/ && !attested {next}
        {print}')
    new_home
    import "$input"
    import --import-options self-sigs-only "$@"
    expected_keys=$(keys_and_user_ids)
    local all
    all=$(signatures)
    local revocations
    revocations=$(echo "$all" | awk -F'|' '{split($2, f, ":")} f[1] == "rev" && f[5] ~ /^(20|28)x/')
    local certifications=
    case $kept in
        none) ;;
        all\ *) certifications=$(echo "$all" | certifications_by ${kept#all }) ;;
        newest\ *) certifications=$(echo "$all" | certifications_by newest ${kept#newest }) ;;
    esac
    expected=$(printf '%s\n' "$own" "$revocations" "$certifications" | grep . | sort -u)
}
# Judges the repaired copy or store REPAIRED of NAME against `expect_repair`:
# the same keys and user IDs, exactly those signatures, and not one in the
# copy that gpg leaves out on import. Then the tool's re-check with the
# options and file that follow finds no flood.
judge_repaired() {
    local name=$1 repaired=$2
    shift 2
    local trusted=("${trusted_keyrings[@]}")
    new_home
    if [ -d "$repaired" ]; then
        cp -r "$repaired/." "$home/"
    else
        import "$repaired"
        local in_copy listed
        in_copy=$(gpg24 --list-packets "$repaired" 2>/dev/null | grep -c '^:signature packet:' || true)
        listed=$(signatures | wc -l)
        [ "$in_copy" = "$listed" ] ||
            miss "$name: the copy holds $in_copy signatures and gpg imports $listed of them"
    fi
    import --import-options self-sigs-only "${trusted[@]}"
    [ "$(keys_and_user_ids)" = "$expected_keys" ] || miss "$name: the repaired keys or user IDs are not the original's"
    local got
    got=$(signatures)
    if [ "$got" != "$expected" ]; then
        miss "$name: gpg imports these signatures but what it should (< missing, > kept):"
        diff <(echo "$expected") <(echo "$got") | grep '^[<>]' | head -8 || true
    fi
    local floods
    floods=$({ "$tool" --lint --json "$@" || true; } 2>/dev/null | jq -r 'select(.verdict == "flooded") | .key')
    [ -z "$floods" ] || miss "$name: the re-check of the repaired copy finds a flood again: $floods"
}
# The tool's check with the options and file given finds a flood.
found_flood() {
    local name=$1
    shift
    { "$tool" --lint --json "$@" || true; } 2>/dev/null | jq -se 'any(.[]; .verdict == "flooded")' > /dev/null ||
        miss "$name: the tool finds no flood"
}
# repair_case NAME INPUT KEPT OPTION...: repairs INPUT to a copy with
# --lint OPTION... (its --keyring files trusted) with --strip, and without,
# and judges the copy against what gpg keeps of INPUT (or of $reference, a
# smaller file of the same key and kept signatures); a second repair writes
# it again.
repair_case() {
    local name=$1 input=$2 kept=$3
    shift 3
    local options=("$@") i
    trusted_keyrings=()
    for ((i = 0; i < ${#options[@]}; i++)); do
        [ "${options[i]}" = --keyring ] && trusted_keyrings+=("${options[i + 1]}")
    done
    local copy=$copies/$name.gpg before=$failures
    found_flood "$name" "${options[@]}" "$input"
    "$tool" --lint "${options[@]}" --strip "$input" "$copy" > /dev/null 2> "$copies/$name.err" || true
    if [ ! -f "$copy" ]; then
        miss "$name: --lint ${options[*]} --strip writes no copy: $(head -1 "$copies/$name.err")"
        return
    fi
    expect_repair "${reference:-$input}" "$kept" "${trusted_keyrings[@]}"
    judge_repaired "$name" "$copy" "${options[@]}" "$copy"
    "$tool" --lint "${options[@]}" "$input" "$copies/$name-drop.gpg" > /dev/null 2>&1 || true
    cmp -s "$copy" "$copies/$name-drop.gpg" || miss "$name: --lint without --strip writes another copy"
    "$tool" --lint "${options[@]}" --strip "$copy" "$copies/$name-again.gpg" > /dev/null 2>&1 || true
    cmp -s "$copy" "$copies/$name-again.gpg" || miss "$name: a second repair changes the copy"
    passed "$name" "$before"
}

harry=$(key_ids_in "$data/flood-held-certifier.gpg")
makers=$(key_ids_in "$data/flood-unhashed-certifiers.gpg")
fran_signers=$(key_ids_in "$data/flooded.gpg" | tail -n +2)
# Fran's two signers, the keys of flooded.gpg but hers, as a keyring.
new_home
import "$data/flooded.gpg"
gpg24 --export $(gpg24 --with-colons --list-keys | awk -F: '$1 == "fpr" {if (n++) print $10}') > "$work/signers.gpg"
approved=$(approved_in "$data/approved.gpg")
[ "$(echo "$approved" | grep -c .)" = 3 ] || miss "sq names not the three approved certifications of approved.gpg: $approved"
[ -z "$(approved_in "$data/approved-forged.gpg")" ] || miss "sq finds approvals in approved-forged.gpg"
node "$layouts/make_lint_big.mjs" "$data" "$work"

for verify in "" --verify; do
    m=(--max-certifications 10 $verify)
    for fixture in flood-absent flood-key-id flood-forged-self flood-after-subkey flood-before-user-id flood-unhashed \
                   flood-no-issuer flood-held flood-revoked approved-forged; do
        repair_case "$fixture$verify" "$data/$fixture.gpg" none "${m[@]}"
    done
    repair_case "approved$verify" "$data/approved.gpg" "all $approved" "${m[@]}"
    # Trusted by full fingerprint in the hashed area, or under --verify
    # verified good with the key; never the flooded key itself.
    repair_case "flood-held-trusted$verify" "$data/flood-held.gpg" "newest $harry" \
        "${m[@]}" --keyring "$data/flood-held-certifier.gpg"
    repair_case "flood-held-trusted-itself$verify" "$data/flood-held.gpg" "newest $harry" \
        "${m[@]}" --keyring "$data/flood-held.gpg"
    repair_case "flood-held-trusted-under-limit$verify" "$data/flood-held.gpg" "all $harry" \
        --max-certifications 20 $verify --keyring "$data/flood-held-certifier.gpg"
    if [ -n "$verify" ]; then
        repair_case "flood-unhashed-trusted$verify" "$data/flood-unhashed.gpg" "all $makers" \
            "${m[@]}" --keyring "$data/flood-unhashed-certifiers.gpg"
    else
        repair_case "flood-unhashed-trusted" "$data/flood-unhashed.gpg" none \
            "${m[@]}" --keyring "$data/flood-unhashed-certifiers.gpg"
    fi
    reference=$data/flood-unhashed.gpg repair_case "flood-big$verify" "$work/flood-big.gpg" none "${m[@]}"
    repair_case "flooded$verify" "$data/flooded.gpg" none $verify
    repair_case "flooded-trusted$verify" "$data/flooded.gpg" "all $fran_signers" $verify --keyring "$work/signers.gpg"
    repair_case "flooded-trusted-itself$verify" "$data/flooded.gpg" "all $fran_signers" $verify \
        --keyring "$data/flooded.gpg"

    # In place, in a GnuPG home whose pubring.kbx holds Vic and Harry:
    # Harry's certifications are trusted, the newest past the limit.
    for limit in 10 20; do
        name=flood-home-$limit$verify
        before=$failures
        store=$copies/$name
        rm -rf "$store"
        mkdir -m 700 "$store"
        cp "$data/flood-home.kbx" "$store/pubring.kbx"
        found_flood "$name" --max-certifications $limit $verify "$store"
        "$tool" --lint --max-certifications $limit $verify --in-place "$store" > /dev/null 2>&1 || true
        trusted_keyrings=()
        kept="newest $harry"
        [ $limit = 10 ] || kept="all $harry"
        expect_repair "$data/flood-held.gpg" "$kept"
        judge_repaired "$name" "$store" --max-certifications $limit $verify "$store"
        cp "$store/pubring.kbx" "$work/once.kbx"
        "$tool" --lint --max-certifications $limit $verify --in-place "$store" > /dev/null 2>&1 || true
        cmp -s "$store/pubring.kbx" "$work/once.kbx" || miss "$name: a second repair in place changes the store"
        passed "$name" "$before"
    done
done

# Approvals: sq names the approved certifications the repair kept, and
# none left pending.
before=$failures
for verify in "" --verify; do
    copy=$copies/approved$verify.gpg
    [ -f "$copy" ] || continue
    kept=$(approved_in "$copy" | sort)
    [ "$kept" = "$(echo "$approved" | sort)" ] || miss "approved$verify: sq names the approved certifications $kept"
    pending=$({ sq key approvals list --pending --cert-file "$copy" 2>/dev/null || true; } | { grep -o '[0-9A-F]\{40\}' || true; })
    [ -z "$pending" ] || miss "approved$verify: the repair keeps certifications pending approval: $(echo $pending)"
done
passed "sq key approvals list names the approved certifications the repair kept, and none pending" "$before"

# A key's own attribute of 6 MiB.
big=$work/big-attribute.gpg
before=$failures
new_home
[ "$(gpg24 --no-default-keyring --keyring "$big" --with-colons --check-sigs 2>/dev/null | grep -c '^sig:!')" = 2 ] ||
    miss "gpg does not verify Bea's two self-certifications"
gpg24 --import "$big" > /dev/null 2>&1 && miss "gpg 2.4 stores a keyblock over 5 MiB"
for verify in "" --verify; do
    reported=$({ "$tool" --lint $verify --json "$big" || true; } 2>/dev/null | jq -r 'select(.verdict == "flooded") | .octets')
    [ -n "$reported" ] && [ "$reported" -gt $((5 << 20)) ] || miss "big-attribute$verify: the tool does not report it"
    closing=$({ "$tool" --lint $verify --brief "$big" || true; } 2>/dev/null | tail -1)
    case $closing in *"to repair"*) miss "big-attribute$verify: the closing line advises a repair: $closing" ;; esac
    "$tool" --lint $verify --strip "$big" "$copies/big-attribute$verify.gpg" > /dev/null 2>&1 || true
    cmp -s "$big" "$copies/big-attribute$verify.gpg" || miss "big-attribute$verify: the repair changes Bea's own key"
done
passed "a key's own attribute of 6 MiB: reported, nothing removed, no repair advised" "$before"

# States: gpg 2.4 and sq 1.3 against the tool under --verify, a line per
# key: its fingerprint, and "revoked" or "expired DAY".
for file in "$data/states.gpg" "$data/expired.gpg"; do
    name=$(basename "$file")
    before=$failures
    new_home
    import "$file"
    gpg_says=$(gpg24 --with-colons --list-keys 2>/dev/null | awk -F: '
        $1 == "pub" {state = $2; expires = $7}
        $1 == "fpr" && state != "" {
            if (state == "r") print $10, "revoked"
            else if (state == "e") print $10, "expired", strftime("%Y-%m-%d", expires, 1)
            state = ""
        }' | sort)
    sq_says=$(sq inspect "$file" 2>/dev/null | awk '
        $1 == "Fingerprint:" {key = $2; next}
        $1 == "Subkey:" || $1 == "UserID:" {key = ""}
        key != "" && /Revoked:/ {print key, "revoked"; key = ""}
        key != "" && /Expired on/ {sub(/.*Expired on /, ""); print key, "expired", substr($0, 1, 10); key = ""}' | sort)
    we_say=$({ "$tool" --lint --verify --json "$file" || true; } 2>/dev/null |
        jq -r 'select(.type == "key") | [.key, .state, .since // empty] | join(" ")' | sort)
    [ "$gpg_says" = "$sq_says" ] || miss "$name: gpg 2.4 and sq 1.3 disagree: '$gpg_says' against '$sq_says'"
    if [ "$we_say" != "$gpg_says" ]; then
        miss "$name: the tool's states are not gpg's and sq's (< theirs, > the tool's):"
        diff <(echo "$gpg_says") <(echo "$we_say") | grep '^[<>]' || true
    fi
    lint_counts=$({ sq cert lint --cert-file "$file" 2>&1 || true; } |
        sed -n 's/^\([0-9]*\) of the linted certificates w[a-z]* \(revoked\|expired\)\.$/\2 \1/p' | sort)
    our_counts=$({ "$tool" --lint --verify --json "$file" || true; } 2>/dev/null |
        jq -r 'select(.type == "summary") | "expired \(.expired)\nrevoked \(.revoked)"')
    [ "$lint_counts" = "$our_counts" ] || miss "$name: sq cert lint counts '$lint_counts', the tool '$our_counts'"
    passed "$name: gpg 2.4 and sq 1.3 find the states the tool finds under --verify" "$before"
done

# The weak digests.
before=$failures
"$tool" --lint --strip "$data/weak.gpg" "$work/weak-repaired.gpg" > /dev/null || true
tess=$({ "$tool" --json --lint "$data/weak.gpg" || true; } | jq -r 'select(.type == "finding") | .key' | sort -u)
new_home
import "$data/weak.gpg"
ursula=$(gpg24 --with-colons --list-keys ursula@example.org | awk -F: '$1 == "pub" {print $5; exit}')
victor=$(gpg24 --with-colons --list-keys victor@example.org | awk -F: '$1 == "pub" {print $5; exit}')
walter=$(gpg24 --with-colons --list-keys walter@example.org | awk -F: '$1 == "pub" {print $5; exit}')
new_home
import "$work/weak-repaired.gpg"
signers=$({ gpg24 --with-colons --list-sigs "$tess" 2>/dev/null || true; } | awk -F: '$1 == "sig" {print $5}' | sort)
echo "$signers" | grep -qx "$ursula" || miss "Ursula's SHA-1 certification of 2018 is not kept"
echo "$signers" | grep -qx "$victor" && miss "Victor's SHA-1 certification of 2021 is kept"
echo "$signers" | grep -qx "$walter" && miss "Walter's MD5 certification is kept"
for file in "$data/weak.gpg" "$work/weak-repaired.gpg"; do
    sq_says=$({ "$bin/sq" cert lint --cert-file "$file" 2>&1 || true; } | sed -n 's/.*contains a User ID (\(.*\)) protected by SHA-1$/\1/p' | sort)
    we_say=$({ "$tool" --json --lint "$file" || true; } |
        jq -r 'select(.verdict == "weak-digest" and .kept and (.unconfirmed_issuer | not)) | .target.text' | sort)
    [ "$sq_says" = "$we_say" ] || miss "sq names the SHA-1 user IDs '$sq_says' in $file, the tool '$we_say'"
done
passed "gpg 2.4 imports the repaired weak digests without the weak third-party certifications; sq cert lint names the same weak self-signature" "$before"

[ $failures = 0 ] || fail "$failures judgements disagree"
