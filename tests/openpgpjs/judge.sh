#!/usr/bin/env bash
# OpenPGP.js 6 as the judge of version-6 keys: an attacked key still verifies
# (the unhashed area is not signed), which is why the check must look; the
# check finds what was added; and the key --strip gives back verifies, every
# user ID, certification and subkey, and is the key before the attack.
#   judge.sh KEYRING_CHECK FIXTURE_DIR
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
