#!/usr/bin/env bash
# gpg 2.2 and Debian 13's gpg 2.4 judge --verify: `gpg --check-sigs` on each
# keyring as it is (a fresh home, no import) finds the same good, bad and
# missing-key signatures as the tool, once the embedded primary-key bindings
# (which gpg does not list) are set aside, and but where gpg departs from
# the rules the tool follows:
#   - gpg accepts a signature whose stored hash prefix is wrong
#     (verify/hash-prefix.gpg: one signature good for gpg, bad here);
#   - gpg reads no version-3 key: a version-3 certification forged with
#     one whose e = 1 (verify/chosen-key-id-alone.gpg) is without its key
#     for gpg, bad here, where that key is the one key that may have made it;
#   - gpg 2.2 does not read version-5 keys (algorithms.gpg is gpg 2.4's),
#     and neither reads version-6 keys (v6-algorithms.gpg is OpenPGP.js's
#     to judge) or version-3 keys (v3.gpg: the end-to-end tests check it).
# Then each tampered keyring is repaired: gpg 2.4 imports the copy and finds
# every good signature in it and no bad one, and the copy checks clean; a
# key revoked by its designated revoker stays revoked, a key whose
# self-certifications were given a misleading unhashed issuer (a made one,
# and a real key of debian-keyring) keeps every user ID, and a key whose binding was given a stray embedded signature
# keeps every subkey.
#   gpg_verify.sh KEYRING_CHECK DATA_DIR JUDGE_BIN
set -euo pipefail
. "$(dirname "$0")/lib.sh"
require_tools gpg
tool=$1
data=$2
bin=$3
[ -x "$bin/gpg" ] || skip "GnuPG 2.4 not unpacked in $bin"

# The counts of a summary record's "signatures": good bad no_key unsupported.
our_counts() {
    "$tool" --verify --json "$1" | grep '"type":"summary"' |
        sed -E 's/.*"signatures":\{"good":([0-9]+),"bad":([0-9]+),"no_key":([0-9]+),"unsupported":([0-9]+)\}.*/\1 \2 \3 \4/'
}

# gpg's verdicts on every signature it lists: good bad no_key error.
gpg_counts() {
    local gpg=$1 keyring=$2 home
    home=$(mktemp -d "$work/home.XXXXXX")
    chmod 700 "$home"
    cp "$keyring" "$home/keyring.gpg"
    "$gpg" --homedir "$home" --batch --no-default-keyring --keyring "$home/keyring.gpg" --check-sigs \
        --with-colons --allow-weak-digest-algos --allow-weak-key-signatures 2>/dev/null |
        awk -F: '/^(sig|rev):/ { n[$2]++ } END { printf "%d %d %d %d\n", n["!"], n["-"], n["?"], n["%"] }'
    GNUPGHOME=$home gpgconf --kill all >/dev/null 2>&1 || true
}

# The embedded primary-key bindings a keyring holds (less the embedded
# signatures the tool finds stray, which it does not judge), and those the
# tool finds bad.
embedded() {
    local all stray
    all=$("$bin/gpg" --list-packets "$1" 2>/dev/null | grep -c 'subpkt 32 ' || true)
    stray=$("$tool" --verify "$1" | grep -c 'Unhashed embedded signature that binds nothing' || true)
    echo $((all - stray))
}
embedded_bad() { "$tool" --verify "$1" | grep -c 'Bad signature (0x19 ' || true; }

# judge GPG NAME KEYRING GOOD_SHIFT: GOOD_SHIFT signatures gpg takes for good
# that the tool does not.
judge() {
    local gpg=$1 name=$2 keyring=$3 shift_good=$4 shift_bad=$5 shift_unsupported=$6 shift_no_key=$7
    local good bad no_key unsupported g_good g_bad g_no_key g_error e e_bad
    read -r good bad no_key unsupported <<< "$(our_counts "$keyring")"
    read -r g_good g_bad g_no_key g_error <<< "$(gpg_counts "$gpg" "$keyring")"
    e=$(embedded "$keyring")
    e_bad=$(embedded_bad "$keyring")
    local want="$((good - (e - e_bad) + shift_good)) $((bad - e_bad + shift_bad)) $((no_key + shift_no_key)) $((unsupported + shift_unsupported))"
    [ "$g_good $g_bad $g_no_key $g_error" = "$want" ] ||
        fail "$name on $(basename "$keyring"): gpg finds $g_good good, $g_bad bad, $g_no_key without key," \
             "$g_error errors; the tool $good good, $bad bad, $no_key without key, $unsupported unsupported" \
             "with $e embedded ($e_bad bad): want $want"
    echo "ok: $name on $(basename "$keyring"): $g_good good, $g_bad bad, $g_no_key without key"
}

for keyring in "$data"/verify/*.gpg "$data"/alice-certified.gpg "$data"/carol-signing-subkeys.gpg \
               "$data"/algorithms-public.gpg "$data"/alice-public.gpg "$data"/bob-public.gpg; do
    shift_good=0 shift_bad=0 shift_unsupported=0 shift_no_key=0
    case $(basename "$keyring") in v6-algorithms.gpg | v3.gpg | v6-certification.gpg) continue ;; esac
    case $(basename "$keyring") in
        hash-prefix.gpg) shift_good=1 shift_bad=-1 ;;
        chosen-key-id-alone.gpg) shift_bad=-1 shift_no_key=1 ;;
    esac
    judge "$bin/gpg" "gpg 2.4" "$keyring" "$shift_good" "$shift_bad" "$shift_unsupported" "$shift_no_key"
    case $(basename "$keyring") in algorithms.gpg | v5-certification.gpg) continue ;; esac
    judge gpg "gpg 2.2" "$keyring" "$shift_good" "$shift_bad" "$shift_unsupported" "$shift_no_key"
done

# Each tampered keyring repaired: the copy checks clean but for what the
# tool cannot verify (a part bound only by such signatures stays, and is
# told again), and gpg 2.4 imports it with every good signature the tool
# counts and no bad one.
for keyring in "$data"/verify/*.gpg; do
    name=$(basename "$keyring")
    case $name in v6-algorithms.gpg | v3.gpg | v6-certification.gpg) continue ;; esac
    status=0
    "$tool" --verify -y "$keyring" "$work/$name" > /dev/null 2> "$work/err" || status=$?
    [ "$status" != 255 ] || fail "the repair of $name: $(cat "$work/err")"
    status=0
    "$tool" --verify "$work/$name" > "$work/out" || status=$?
    unjudged=$(grep -c 'bound only by signatures the tool cannot verify' "$work/out" || true)
    [ "$status" = "$unjudged" ] || fail "the repair of $name does not check clean: $(cat "$work/out")"
    read -r good _ <<< "$(our_counts "$work/$name")"
    home=$(mktemp -d "$work/home.XXXXXX")
    chmod 700 "$home"
    # gpg 2.4 also takes a designated revoker's revocation for one of the
    # revoker's own key, calls that bad and exits 2, having imported the
    # key revoked all the same (it does so with the file as gpg wrote it).
    "$bin/gpg" --homedir "$home" --batch --quiet --import "$work/$name" 2>/dev/null ||
        [[ $name == designated-revoker* ]] || fail "gpg 2.4 does not import $name"
    listed=$("$bin/gpg" --homedir "$home" --batch --check-sigs --with-colons --allow-weak-digest-algos \
                 --allow-weak-key-signatures 2>/dev/null | awk -F: '/^(sig|rev):/ { n[$2]++ } END { printf "%d %d\n", n["!"], n["-"] }')
    keys=$("$bin/gpg" --homedir "$home" --batch --with-colons -k 2>/dev/null)
    GNUPGHOME=$home gpgconf --kill all >/dev/null 2>&1 || true
    case $name in
        designated-revoker.gpg)
            awk -F: '/^pub/ {p = $2} /^uid/ && /dana@example.org/ {exit p == "r" ? 0 : 1}' <<< "$keys" ||
                fail "gpg 2.4 imports the repair of $name with Dana's key not revoked"
            echo "ok: gpg 2.4 imports the repair of $name with Dana's key revoked" ;;
        old-style-misleading.gpg)
            [ "$(grep -c '^uid:.*olga@' <<< "$keys")" = 2 ] || fail "gpg 2.4 imports the repair of $name without both of Olga's user IDs"
            echo "ok: gpg 2.4 imports the repair of $name with both of Olga's user IDs" ;;
        debian-slice-attacked.gpg)
            [ "$(grep -c '^uid:' <<< "$keys")" = 4 ] || fail "gpg 2.4 imports the repair of $name without its 4 user IDs"
            echo "ok: gpg 2.4 imports the repair of $name with its 4 user IDs" ;;
        embedded-added.gpg)
            [ "$(awk -F: '/^pub/ {n++} /^sub/ && n == 1 {s++} END {print s}' <<< "$keys")" = 2 ] ||
                fail "gpg 2.4 imports the repair of $name without both of Alice's subkeys"
            echo "ok: gpg 2.4 imports the repair of $name with both of Alice's subkeys" ;;
    esac
    want_good=$((good - $(embedded "$work/$name")))
    [ "$listed" = "$want_good 0" ] || fail "gpg 2.4 imports the repair of $name with $listed good and bad, not $want_good 0"
    echo "ok: the repair of $name checks clean; gpg 2.4 imports it with $want_good good signatures and no bad one"
done
