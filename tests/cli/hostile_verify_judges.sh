#!/usr/bin/env bash
# gpg 2.4, gpg 2.2 and sq 1.3 judge the hostile fixtures of --verify
# (verify/hostile, made by tests/data/make_hostile_verify_fixtures.sh), each
# beside the key before its attack, at a time the key was in force:
#   - what the attack does to gpg and sq (so that the fixtures show it):
#     a grafted subkey gpg leaves out, and sq finds no binding signature
#     for it; a grafted user ID gpg 2.2 leaves out, gpg 2.4 takes in as
#     "accepted non self-signed user ID" with its self-signature bad, and sq
#     finds no binding signature for it; an old-style revocation or newer
#     self-certification whose unhashed issuer is renamed or taken out gpg
#     2.4 and 2.2 no longer apply (the revoked subkey, user ID or key comes
#     back; the extended key shows expired), and one renamed sq no longer
#     trusts (the revocation only possible, the key expired), while sq
#     applies one taken out as before; an unhashed area that does not walk
#     leaves gpg and sq reading the key as before;
#   - what the tool makes of them: --verify finds each attack (exit status
#     1 to 254: neither "No corruptions found." nor an ended run), and each
#     copy it repairs (--verify --strip, and the drop repair --verify) reads
#     in gpg 2.4, gpg 2.2 and sq as the key before the attack: the graft
#     gone, the revocation applied again, the key not expired.
# Every check runs; each failure is told, and the test fails at the end.
#   hostile_verify_judges.sh KEYRING_CHECK DATA_DIR JUDGE_BIN
set -euo pipefail
. "$(dirname "$0")/lib.sh"
require_tools gpg

tool=$1
data=$2/verify/hostile
bin=$3
[ -x "$bin/gpg" ] && [ -x "$bin/sq" ] || skip "GnuPG 2.4 and sq 1.3 not unpacked in $bin"

failures=0
check() {  # check WHAT COMMAND...: tells whether COMMAND holds
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAIL: $what"
        failures=$((failures + 1))
    fi
}

gpg22=$(command -v gpg)
gpg24=$bin/gpg
slice=$2/verify/debian-slice.gpg
erinn=8738A680B84B3031A630F2DB416F061063FEE659
kastner=08F084DA146C873C361AAFA8E76004C5CEF0C94C
hoskin=217EDE4F32B8C1190C906A653631D4FB7FF2B8B8
reva=536AC79314EFDE833F23CD24A89E8E07DD0AD996

# gpg_import GPG FILE TIME: FILE imported into a fresh home at TIME
# (YYYYMMDD); the home is left in $home, what gpg said in $home/import.
gpg_import() {
    home=$(mktemp -d "$work/home.XXXXXX")
    chmod 700 "$home"
    "$1" --homedir "$home" --batch --no-autostart --faked-system-time "$3T120000" --import "$2" \
        > "$home/import" 2>&1 || true
}
gpg_in_home() {  # gpg_in_home GPG TIME ARGS...
    local gpg=$1 time=$2
    shift 2
    "$gpg" --homedir "$home" --batch --no-autostart --faked-system-time "${time}T120000" --with-colons "$@" 2>/dev/null
}
# gpg_keys GPG TIME FPR: the key FPR as gpg lists it in $home: its
# primary key, user IDs and subkeys, each with its validity, key ID, expiry
# and text.
gpg_keys() {
    gpg_in_home "$1" "$2" --list-keys "$3" | awk -F: '/^(pub|uid|sub):/ {print $1 ":" $2 ":" $5 ":" $7 ":" $10}'
}
gpg_view() {  # gpg_view GPG FILE TIME FPR: gpg_keys once FILE is imported
    gpg_import "$1" "$2" "$3"
    gpg_keys "$1" "$3" "$4"
}
# The first keyblock of FILE: sq reads no file that holds a version-3 key
# (the drains' files do), so it is shown the attacked key alone.
first_keyblock() {
    local end
    end=$(gpg --list-packets "$1" 2>/dev/null | awk '/^# off=/ && / tag=6 / {if (n++) {sub(/^# off=/, ""); print $1 + 0; exit}}')
    if [ -n "$end" ]; then head -c "$end" "$1"; else cat "$1"; fi
}
# sq_view FILE TIME FPR: the certificate FPR, the first of FILE, as sq
# inspect shows it at TIME (YYYY-MM-DD): its key, subkeys and user IDs with
# what makes them revoked, invalid or expiring.
sq_view() {
    first_keyblock "$1" > "$work/sq-input"
    "$bin/sq" --time "$2T12:00:00Z" inspect "$work/sq-input" 2>&1 | awk -v fpr="$3" '
        /^ *Fingerprint: / { mine = $2 == fpr }
        mine && /(Fingerprint|Subkey|UserID|Revoked|Possibly revoked|Invalid|Expiration time):/ { sub(/^ +/, ""); print }'
}
# grafts_unbound HEADER AFTER BEFORE: the sq view AFTER has subkeys or user
# IDs (lines beginning HEADER) that BEFORE lacks, and sq finds no binding
# signature for any of them.
grafts_unbound() {
    awk -v header="$1" '
        NR == FNR { if (index($0, header) == 1) known[$0] = 1; next }
        /^(Fingerprint|Subkey|UserID):/ { fresh = index($0, header) == 1 && !($0 in known); if (fresh) n++; next }
        fresh && /^Invalid: No binding signature/ { unbound[n] = 1 }
        END { if (n == 0) exit 1; for (i = 1; i <= n; i++) if (!unbound[i]) exit 1 }' \
        <(printf '%s\n' "$3") <(printf '%s\n' "$2")
}
# revoked VIEW KIND NAMED: in the gpg view VIEW, the primary key (pub), the
# subkey of key ID NAMED (sub) or the user ID NAMED (uid) is revoked.
revoked() {
    awk -F: -v kind="$2" -v named="$3" '$1 == kind && (named == "" || $3 == named || $5 == named) {
                                            found = 1; if ($2 != "r") valid = 1 }
                                        END { exit !found || valid }' <<< "$1"
}
not_revoked() { ! revoked "$@"; }
exit_finds() { [ "$1" -ge 1 ] && [ "$1" -le 254 ]; }

# The fixtures: name, the key before the attack, its fingerprint, the
# time the judges look at it, and the attack.
fixtures=(
    "drain-hints-subkey $slice $erinn 20221224 graft-subkey"
    "drain-hints-user-id $slice $erinn 20221224 graft-user-id"
    "drain-candidates-subkey $slice $erinn 20221224 graft-subkey"
    "drain-candidates-user-id $slice $erinn 20221224 graft-user-id"
    "hash-subkeys $slice $erinn 20221224 graft-subkey"
    "hash-user-ids $slice $erinn 20221224 graft-user-id"
    "subkey-revocation-renamed $data/revoked-parts.gpg $kastner 20221224 renamed:sub:4D301B496B7A0ED8"
    "subkey-revocation-removed $data/revoked-parts.gpg $kastner 20221224 removed:sub:4D301B496B7A0ED8"
    "user-id-revocation-renamed $data/revoked-parts.gpg $kastner 20221224 renamed:uid:Christian Kastner <linux@kvr.at>"
    "user-id-revocation-removed $data/revoked-parts.gpg $kastner 20221224 removed:uid:Christian Kastner <linux@kvr.at>"
    "key-revocation-renamed $data/revoked-key.gpg $reva 20250601 renamed:pub:"
    "key-revocation-removed $data/revoked-key.gpg $reva 20250601 removed:pub:"
    "extension-renamed $data/extended.gpg $hoskin 20230501 renamed:expiry"
    "extension-removed $data/extended.gpg $hoskin 20230501 removed:expiry"
    "unwalkable $data/extended.gpg $hoskin 20230501 none"
)

for fixture in "${fixtures[@]}"; do
    read -r name before fpr time attack <<< "$fixture"
    file=$data/$name.gpg
    sq_time="${time:0:4}-${time:4:2}-${time:6:2}"
    before_24=$(gpg_view "$gpg24" "$before" "$time" "$fpr")
    before_22=$(gpg_view "$gpg22" "$before" "$time" "$fpr")
    before_sq=$(sq_view "$before" "$sq_time" "$fpr")
    gpg_import "$gpg24" "$file" "$time"
    after_24=$(gpg_keys "$gpg24" "$time" "$fpr")
    import_24=$(cat "$home/import")
    sigs_24=$(gpg_in_home "$gpg24" "$time" --check-sigs "$fpr" | awk -F: '/^(uid|sub|sig|rev):/ {print $1 ":" $2 ":" $10}')
    after_22=$(gpg_view "$gpg22" "$file" "$time" "$fpr")
    after_sq=$(sq_view "$file" "$sq_time" "$fpr")

    # What the attack does.
    case $attack in
        graft-subkey)
            check "$name: gpg 2.4 leaves the grafted subkeys out" [ "$after_24" = "$before_24" ]
            check "$name: gpg 2.2 leaves the grafted subkeys out" [ "$after_22" = "$before_22" ]
            check "$name: sq finds no binding signature for the grafted subkeys" \
                grafts_unbound "Subkey:" "$after_sq" "$before_sq" ;;
        graft-user-id)
            check "$name: gpg 2.2 leaves the grafted user IDs out" [ "$after_22" = "$before_22" ]
            accepted=$(grep -c 'accepted non self-signed user ID "Graft <' <<< "$import_24" || true)
            check "$name: gpg 2.4 accepts the grafted user IDs as non self-signed ($accepted)" [ "$accepted" -gt 0 ]
            check "$name: gpg 2.4 finds each grafted user ID's self-signature bad or in error" \
                awk -F: '/^(uid|sub):/ {graft = $1 == "uid" && $3 ~ /^Graft </; if (graft) n++}
                         graft && /^sig:/ && $2 !~ /^[-%]$/ {good = 1} END {exit good || n == 0}' <<< "$sigs_24"
            check "$name: sq finds no binding signature for the grafted user IDs" \
                grafts_unbound "UserID: Graft <" "$after_sq" "$before_sq" ;;
        renamed:* | removed:*)
            how=${attack%%:*}
            part=${attack#*:}
            if [ "$part" = expiry ]; then
                check "$name: gpg 2.4 shows the key expired, without its newer self-certifications" \
                    grep -q '^pub:e:' <<< "$after_24"
                check "$name: gpg 2.2 shows the key expired, without its newer self-certifications" \
                    grep -q '^pub:e:' <<< "$after_22"
                check "$name: before the attack the key is in force for gpg 2.4" grep -q '^pub:-:' <<< "$before_24"
            else
                kind=${part%%:*}
                named=${part#*:}
                case $kind in pub) what="the key" ;; sub) what="the subkey $named" ;; *) what="the user ID $named" ;; esac
                check "$name: before the attack gpg 2.4 takes $what for revoked" revoked "$before_24" "$kind" "$named"
                check "$name: gpg 2.4 no longer applies the revocation of $what" not_revoked "$after_24" "$kind" "$named"
                check "$name: gpg 2.2 no longer applies the revocation of $what" not_revoked "$after_22" "$kind" "$named"
            fi
            if [ "$how" = removed ]; then
                check "$name: sq reads it as the key before the attack" [ "$after_sq" = "$before_sq" ]
            elif [ "$part" = expiry ]; then
                check "$name: sq shows the key expired" grep -q '^Invalid: The primary key is not live: Expired' <<< "$after_sq"
            else
                check "$name: sq takes the revocation for only possible" grep -q '^Possibly revoked:' <<< "$after_sq"
            fi ;;
        none)
            check "$name: gpg 2.4 reads it as the key before" [ "$after_24" = "$before_24" ]
            check "$name: gpg 2.2 reads it as the key before" [ "$after_22" = "$before_22" ]
            check "$name: sq reads it as the key before" [ "$after_sq" = "$before_sq" ] ;;
    esac

    # What the tool makes of it.
    status=0
    "$tool" --verify "$file" > "$work/report" 2>&1 || status=$?
    check "$name: --verify finds the attack (exit status $status)" exit_finds "$status"
    for repair in strip drop; do
        copy=$work/$name-$repair.gpg
        status=0
        if [ "$repair" = strip ]; then
            "$tool" --verify --strip "$file" "$copy" > /dev/null 2>&1 || status=$?
        else
            "$tool" --verify "$file" "$copy" > /dev/null 2>&1 || status=$?
        fi
        if [ "$status" = 255 ] || [ ! -s "$copy" ]; then
            check "$name: the $repair repair writes a copy (exit status $status)" false
            continue
        fi
        check "$name: gpg 2.4 reads the $repair repair as the key before the attack" \
            [ "$(gpg_view "$gpg24" "$copy" "$time" "$fpr")" = "$before_24" ]
        check "$name: gpg 2.2 reads the $repair repair as the key before the attack" \
            [ "$(gpg_view "$gpg22" "$copy" "$time" "$fpr")" = "$before_22" ]
        check "$name: sq reads the $repair repair as the key before the attack" \
            [ "$(sq_view "$copy" "$sq_time" "$fpr")" = "$before_sq" ]
    done
done

[ "$failures" = 0 ] || fail "$failures checks failed"
