#!/usr/bin/env bash
# OpenPGP.js 6 as the judge of version-6 keys: an attacked key still verifies
# (the unhashed area is not signed), which is why the check must look; and
# the check finds what was added.
#   judge.sh KEYRING_CHECK FIXTURE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v node >/dev/null || { echo "node not installed"; exit 77; }
[ -d "$here/node_modules/openpgp" ] || { echo "run 'npm ci' in $here first"; exit 77; }

tool=$1
data=$2
node "$here/verify.mjs" "$data/alice-v6-attacked.gpg" "$data/bob-v6-public.gpg"
status=0
"$tool" "$data/alice-v6-attacked.gpg" > /dev/null || status=$?
[ "$status" = 4 ] || { echo "FAIL: the check found $status, not 4"; exit 1; }
echo "ok: OpenPGP.js verifies the attacked key, and the check flags 4 subpackets"
