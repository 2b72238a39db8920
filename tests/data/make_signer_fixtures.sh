#!/usr/bin/env bash
# Makes the fixtures of who made a signature in tests/data/verify, with
# Debian 13's GnuPG 2.4 (scripts/install-deps test puts it in .judges):
#   designated-revoker.gpg        Dana (Ed25519, an encryption subkey), who
#                                 names Rex her designated revoker in her
#                                 direct-key signature; Rex's certification of
#                                 Dana's user ID and his revocation of it
#                                 (0x30); Rex's revocation of Dana's key (0x20,
#                                 gpg --desig-revoke); then Rex
#   designated-revoker-alone.gpg  the same without Rex
#   v5-certification.gpg          Rex, certified by Vera's version-5 Ed448 key,
#                                 then Vera
# Keys are random, so every run gives new files.
#   tests/data/make_signer_fixtures.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=$root/tests/data/verify
bin=$root/.judges/debian13/bin
home=$(mktemp -d)
chmod 700 "$home"
trap '"$bin/gpg-connect-agent" --homedir "$home" --no-autostart KILLAGENT /bye >/dev/null 2>&1 || true; rm -rf "$home"' EXIT
options=(--homedir "$home" --quiet --agent-program "$bin/gpg-agent" --passphrase '' --pinentry-mode loopback
         --faked-system-time 20250101T000000!)
g() { "$bin/gpg" "${options[@]}" --batch "$@" 2>/dev/null; }
fpr() { g --with-colons -k "$1" | awk -F: '/^fpr/ {print $10; exit}'; }

g --quick-generate-key "Rex <rex@example.org>" ed25519 sign,cert never
rex=$(fpr rex@example.org)
g --gen-key <<EOF
Key-Type: eddsa
Key-Curve: ed25519
Key-Usage: sign,cert
Subkey-Type: ecdh
Subkey-Curve: cv25519
Subkey-Usage: encrypt
Name-Real: Dana
Name-Email: dana@example.org
Revoker: 22:$rex
Expire-Date: 0
%commit
EOF
dana=$(fpr dana@example.org)
g -u "$rex" --quick-sign-key "$dana" "Dana <dana@example.org>"
g --yes -u "$rex" --quick-revoke-sig "$dana" "$rex" > /dev/null
# --desig-revoke refuses batch mode: its questions are answered on the
# command descriptor (yes, no reason, no text, yes). Importing what it
# writes revokes Dana's key; gpg also calls the copy of Dana's own
# direct-key signature in it bad and exits 2, which is ignored.
printf 'y\n0\n\ny\n' | "$bin/gpg" "${options[@]}" --no-tty --command-fd 0 --desig-revoke "$dana" \
    > "$home/revocation.gpg" 2>/dev/null
g --import "$home/revocation.gpg" || true
g --export "$dana" "$rex" > "$data/designated-revoker.gpg"
g --export "$dana" > "$data/designated-revoker-alone.gpg"

g --compliance=gnupg --quick-generate-key "Vera <vera@example.org>" ed448 sign,cert never
vera=$(fpr vera@example.org)
g -u "$vera" --quick-sign-key "$rex" "Rex <rex@example.org>"
g --export "$rex" "$vera" > "$data/v5-certification.gpg"
ls -l "$data/designated-revoker.gpg" "$data/designated-revoker-alone.gpg" "$data/v5-certification.gpg"
