#!/usr/bin/env bash
# Makes the fixtures of --lint in tests/data/lint:
#   weak.gpg     Tess (RSA), with GnuPG 2.2's --digest-algo and a fixed
#                --faked-system-time: her user ID "Tess <tess@example.org>"
#                certified with SHA-1 by Ursula in 2018 (before gpg's cut-off:
#                not weak), with SHA-1 by Victor in 2021 (weak) and with MD5
#                by Walter in 2015 (weak); her user ID "Tess <tess@old.example>"
#                self-signed with SHA-1 in 2020 (weak, and only Tess can mend
#                it); then Ursula, Victor and Walter
#   flooded.gpg  Fran (Ed25519), certified by 1,100 Ed25519 keys made by
#                Debian 13's GnuPG 2.4 (scripts/install-deps test puts it in
#                .judges), then two of them, Signer 1 and Signer 2, whose
#                certifications a repair keeps
#   expired.gpg  Eve, whose key expired on 2021-01-01, and Rob, who revoked
#                his key (gpg 2.4)
# Keys are random, so every run gives new files.
#   tests/data/make_lint_fixtures.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=$root/tests/data/lint
bin=$root/.judges/debian13/bin
mkdir -p "$data"
homes=()
cleanup() {
    for home in "${homes[@]}"; do
        gpgconf --homedir "$home" --kill all >/dev/null 2>&1 || true
        "$bin/gpg-connect-agent" --homedir "$home" --no-autostart KILLAGENT /bye >/dev/null 2>&1 || true
        rm -rf "$home"
    done
}
trap cleanup EXIT
new_home() {
    local home
    home=$(mktemp -d)
    chmod 700 "$home"
    homes+=("$home")
    echo "$home"
}

# Weak digests, with the system's GnuPG 2.2.
home22=$(new_home)
g22() {
    local when=$1
    shift
    gpg --homedir "$home22" --quiet --batch --passphrase '' --pinentry-mode loopback \
        --faked-system-time "$when!" --allow-weak-digest-algos --allow-weak-key-signatures "$@" 2>/dev/null
}
fpr22() { g22 20140101T000000 --with-colons -k "$1" | awk -F: '/^fpr/ {print $10; exit}'; }
for name in tess ursula victor walter; do
    g22 20140101T000000 --quick-generate-key "${name^} <$name@example.org>" rsa2048 sign,cert never
done
tess=$(fpr22 tess@example.org)
g22 20200601T000000 --cert-digest-algo SHA1 --quick-add-uid "$tess" "Tess <tess@old.example>"
g22 20180601T000000 --cert-digest-algo SHA1 -u "$(fpr22 ursula@example.org)" \
    --quick-sign-key "$tess" "Tess <tess@example.org>"
g22 20210601T000000 --cert-digest-algo SHA1 -u "$(fpr22 victor@example.org)" \
    --quick-sign-key "$tess" "Tess <tess@example.org>"
g22 20150601T000000 --cert-digest-algo MD5 -u "$(fpr22 walter@example.org)" \
    --quick-sign-key "$tess" "Tess <tess@example.org>"
g22 20220101T000000 --export "$tess" "$(fpr22 ursula@example.org)" "$(fpr22 victor@example.org)" \
    "$(fpr22 walter@example.org)" > "$data/weak.gpg"

# A flood, with GnuPG 2.4.
home24=$(new_home)
g24() {
    "$bin/gpg" --homedir "$home24" --quiet --batch --agent-program "$bin/gpg-agent" --passphrase '' \
        --pinentry-mode loopback --faked-system-time 20250101T000000! "$@" 2>/dev/null
}
fpr24() { g24 --with-colons -k "$1" | awk -F: '/^fpr/ {print $10; exit}'; }
g24 --quick-generate-key "Fran <fran@example.org>" ed25519 sign,cert never
fran=$(fpr24 fran@example.org)
signers=()
for i in $(seq 1 1100); do
    g24 --quick-generate-key "Signer $i <signer$i@example.org>" ed25519 sign,cert never
    signer=$(fpr24 "signer$i@example.org")
    signers+=("$signer")
    g24 -u "$signer" --quick-sign-key "$fran" "Fran <fran@example.org>"
done
g24 --export "$fran" "${signers[0]}" "${signers[1]}" > "$data/flooded.gpg"

# An expired key and a revoked one.
g24 --faked-system-time 20200101T000000! --quick-generate-key "Eve <eve@example.org>" ed25519 sign,cert 2021-01-01
g24 --quick-generate-key "Rob <rob@example.org>" ed25519 sign,cert never
rob=$(fpr24 rob@example.org)
# The revocation certificate GnuPG made with the key, imported.
sed 's/^:-----/-----/' "$home24/openpgp-revocs.d/$rob.rev" | g24 --import
g24 --export "$(fpr24 eve@example.org)" "$rob" > "$data/expired.gpg"
