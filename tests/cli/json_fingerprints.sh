#!/usr/bin/env bash
# The JSON report names keys and subkeys by the fingerprints gpg gives them,
# for public and secret keyrings.
#   json_fingerprints.sh KEYRING_CHECK DATA_DIR EXAMPLE_KEYRING
set -euo pipefail
. "$(dirname "$0")/lib.sh"
require_tools gpg jq

tool=$1
data=$2
example=$3

for keyring in "$example" "$data/alice-secret-keyflags.gpg"; do
    fresh_gpg_home
    gpg --batch --quiet --import "$keyring" 2>/dev/null
    gpg_primary=$(gpg --batch --with-colons --fingerprint | awk -F: '/^fpr/ {print $10; exit}')
    gpg_subkey=$(gpg --batch --with-colons --fingerprint --with-subkey-fingerprint |
        awk -F: '/^fpr/ {n++} /^fpr/ && n == 2 {print $10}')

    "$tool" --json "$keyring" > "$work/report.jsonl" || true
    keys=$(jq -r 'select(.type == "finding") | .key' "$work/report.jsonl" | sort -u)
    [ "$keys" = "$gpg_primary" ] || fail "$keyring: key $keys, gpg says $gpg_primary"
    subkeys=$(jq -r 'select(.type == "finding" and .target.kind == "subkey") | .target.fingerprint' \
        "$work/report.jsonl" | sort -u)
    [ -z "$subkeys" ] || [ "$subkeys" = "$gpg_subkey" ] || fail "$keyring: subkey $subkeys, gpg says $gpg_subkey"
    echo "ok: $keyring: $keys ${subkeys:-}"
done
