#!/usr/bin/env bash
# Makes the fixtures of --lint's floods, approvals and key states in
# tests/data/lint, small enough to commit: a flood here is 24 certifications,
# judged with a low --max-certifications (10). Keys and certifications are
# Debian 13's GnuPG 2.4 (scripts/install-deps test puts it in .judges),
# approvals sq 1.3's, and what GnuPG will not lay out
# tests/openpgpjs/make_lint_layouts.mjs's (see there):
#   flood-absent.gpg       Vic (Ed25519, an encryption subkey), her user ID
#                          certified by 24 keys the file lacks
#   flood-key-id.gpg, flood-forged-self.gpg, flood-after-subkey.gpg,
#   flood-before-user-id.gpg, flood-unhashed.gpg, flood-unhashed-certifiers.gpg,
#   flood-no-issuer.gpg    the layouts of make_lint_layouts.mjs
#   flood-held.gpg         flood-absent.gpg with 12 more certifications by
#                          Harry, one a day from 2025-01-02 to 2025-01-13
#                          (gpg --force-sign-key), then Harry
#   flood-held-certifier.gpg  Harry alone
#   flood-home.kbx         the pubring.kbx of a GnuPG 2.4 home that imported
#                          flood-held.gpg: Vic and Harry in one store
#   flood-revoked.gpg      Dana, who names Rex her designated revoker
#                          (gpg --add-desig-revoker),
#                          certified by the same 24 keys, her key revoked by
#                          Rex (gpg --desig-revoke) and her subkey by herself;
#                          then Rex
#   approved.gpg           Ann (Ed25519, an encryption subkey) certified by 12
#                          keys the file lacks, of which she approved the
#                          first three's (sq key approvals update --add-by):
#                          one attestation (class 0x16)
#   approved-forged.gpg    the same with the attestation's value changed
#   states.gpg             Rhea, Ezra, Hana, Mona, Tara, Exa, Elsa, Reva and
#                          Cal: a forged or misplaced signature on each of
#                          the first six (make_lint_layouts.mjs), the last two
#                          as gpg made them
# Keys are random, so every run gives new files.
#   tests/data/make_lint_floods.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=$root/tests/data/lint
bin=$root/.judges/debian13/bin
work=$(mktemp -d)
cleanup() {
    for h in "$work"/home-*; do
        [ -d "$h" ] && "$bin/gpg-connect-agent" --homedir "$h" --no-autostart KILLAGENT /bye > /dev/null 2>&1
    done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$data"
home=$work/home-main
mkdir -m 700 "$home"
# gpg 2.4 in $home, at 2025-01-01 or, after --at, at the time given.
g24() {
    local when=20250101T000000
    if [ "$1" = --at ]; then
        when=$2
        shift 2
    fi
    "$bin/gpg" --homedir "$home" --quiet --batch --agent-program "$bin/gpg-agent" --passphrase '' \
        --pinentry-mode loopback --faked-system-time "$when!" "$@" 2>/dev/null
}
fpr() { g24 --with-colons -k "$1" | awk -F: '/^fpr/ {print $10; exit}'; }
# new_key [--at TIME] NAME [EXPIRY]: an Ed25519 key of NAME <name@example.org>.
new_key() {
    local at=()
    if [ "$1" = --at ]; then
        at=(--at "$2")
        shift 2
    fi
    g24 "${at[@]}" --quick-generate-key "$1 <${1,,}@example.org>" ed25519 sign,cert "${2:-never}"
    fpr "${1,,}@example.org"
}

# Vic, flooded by 24 keys.
vic=$(new_key Vic)
g24 --quick-add-key "$vic" cv25519 encr never
g24 --export "$vic" > "$work/vic.gpg"
flooders=()
for i in $(seq 24); do
    flooders+=("$(new_key "Flooder$i")")
    g24 -u "${flooders[-1]}" --quick-sign-key "$vic" "Vic <vic@example.org>"
done
g24 --export "$vic" > "$data/flood-absent.gpg"
cp "$data/flood-absent.gpg" "$work/"

# Harry, certifying Vic once a day.
harry=$(new_key Harry)
for d in $(seq -w 2 13); do
    g24 --at "202501${d}T000000" --force-sign-key -u "$harry" --quick-sign-key "$vic" "Vic <vic@example.org>"
done
g24 --export "$vic" "$harry" > "$data/flood-held.gpg"
g24 --export "$harry" > "$data/flood-held-certifier.gpg"
mkdir -m 700 "$work/home-store"
"$bin/gpg" --homedir "$work/home-store" --batch --quiet --import "$data/flood-held.gpg" 2>/dev/null
cp "$work/home-store/pubring.kbx" "$data/flood-home.kbx"

# Dana, with a designated revoker, flooded and revoked.
rex=$(new_key Rex)
g24 --add-desig-revoker "$rex" --quick-generate-key "Dana <dana@example.org>" ed25519 sign,cert never
dana=$(fpr dana@example.org)
g24 --quick-add-key "$dana" cv25519 encr never
for flooder in "${flooders[@]}"; do
    g24 -u "$flooder" --quick-sign-key "$dana" "Dana <dana@example.org>"
done
# revkey and --desig-revoke refuse batch mode: their questions are answered
# on the command descriptor (yes, no reason, no text, yes); the subkey first,
# since gpg edits no revoked key. gpg calls the copy of Dana's direct-key
# signature in the designated revocation bad and exits 2 on its import,
# which is ignored.
printf 'key 1\nrevkey\ny\n0\n\ny\nsave\n' | "$bin/gpg" --homedir "$home" --quiet --agent-program "$bin/gpg-agent" \
    --passphrase '' --pinentry-mode loopback --faked-system-time 20250102T000000! --no-tty --command-fd 0 \
    --edit-key "$dana" 2>/dev/null
printf 'y\n0\n\ny\n' | "$bin/gpg" --homedir "$home" --quiet --agent-program "$bin/gpg-agent" --passphrase '' \
    --pinentry-mode loopback --faked-system-time 20250103T000000! --no-tty --command-fd 0 -u "$rex" \
    --desig-revoke "$dana" 2>/dev/null > "$work/dana.rev"
g24 --import "$work/dana.rev" || true
g24 --export "$dana" "$rex" > "$data/flood-revoked.gpg"

# Ann, certified by 12 keys, three of them approved with sq.
ann=$(new_key Ann)
g24 --quick-add-key "$ann" cv25519 encr never
certifiers=()
for i in $(seq 12); do
    certifiers+=("$(new_key "Certifier$i")")
    g24 -u "${certifiers[-1]}" --quick-sign-key "$ann" "Ann <ann@example.org>"
done
sq() { SEQUOIA_HOME=$work/sequoia "$bin/sq" --batch --overwrite --time 2025-01-20T00:00:00Z "$@"; }
g24 --export-secret-keys "$ann" > "$work/ann-secret.gpg"
sq key import "$work/ann-secret.gpg" 2>/dev/null
g24 --export "${certifiers[@]}" > "$work/certifiers.gpg"
sq cert import "$work/certifiers.gpg" 2>/dev/null
sq key approvals update --cert "$ann" --add-by "${certifiers[0]}" --add-by "${certifiers[1]}" \
    --add-by "${certifiers[2]}" --output "$work/approved.asc" 2>/dev/null
sq packet dearmor "$work/approved.asc" --output "$data/approved.gpg"
cp "$data/approved.gpg" "$work/"

# The state cases, finished by make_lint_layouts.mjs.
rhea=$(new_key Rhea)
ezra=$(new_key --at 20140101T000000 Ezra)
hana=$(new_key --at 20200101T000000 Hana 2021-01-01)
mona=$(new_key Mona)
g24 --quick-add-key "$mona" cv25519 encr never
tara=$(new_key --at 20140101T000000 Tara)
exa=$(new_key --at 20200101T000000 Exa 2021-01-01)
elsa=$(new_key --at 20200101T000000 Elsa 2021-01-01)
reva=$(new_key Reva)
# The revocation certificates GnuPG made with the keys, imported.
for key in "$mona" "$reva"; do
    sed 's/^:-----/-----/' "$home/openpgp-revocs.d/$key.rev" | g24 --import
done
g24 --export "$rhea" "$ezra" "$hana" "$mona" "$tara" "$exa" "$elsa" "$reva" > "$work/states.gpg"

node "$root/tests/openpgpjs/make_lint_layouts.mjs" "$work" "$data"

# What is signed here verifies as gpg reads it: Olive's self-certification
# and the two makers' certifications of her, and Cal's certifications.
check_home=$work/home-check
mkdir -m 700 "$check_home"
good_signatures() {
    "$bin/gpg" --homedir "$check_home" --batch --no-default-keyring --keyring "$1" --with-colons --check-sigs \
        2>/dev/null | awk -F: '$1 == "sig" && $2 == "!"' | wc -l
}
cat "$data/flood-unhashed.gpg" "$data/flood-unhashed-certifiers.gpg" > "$work/olive-and-makers.gpg"
[ "$(good_signatures "$work/olive-and-makers.gpg")" = 5 ] || { echo "gpg does not verify Olive's signatures"; exit 1; }
[ "$(good_signatures "$data/states.gpg")" -ge 2 ] || { echo "gpg does not verify Cal's certifications"; exit 1; }
