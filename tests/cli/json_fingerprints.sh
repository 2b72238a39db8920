#!/usr/bin/env bash
# The JSON report names keys and subkeys by the fingerprints gpg gives them,
# for public and secret keyrings.
#   json_fingerprints.sh KEYRING_CHECK DATA_DIR EXAMPLE_KEYRING
set -euo pipefail
command -v gpg >/dev/null || { echo "gpg not installed"; exit 77; }
command -v jq >/dev/null || { echo "jq not installed"; exit 77; }

tool=$1
data=$2
example=$3
work=$(mktemp -d)
trap 'GNUPGHOME=$work/gnupg gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

for keyring in "$example" "$data/alice-secret-keyflags.gpg"; do
    export GNUPGHOME=$work/gnupg
    rm -rf "$GNUPGHOME"
    mkdir -m 700 "$GNUPGHOME"
    gpg --batch --quiet --import "$keyring" 2>/dev/null
    gpg_primary=$(gpg --batch --with-colons --fingerprint | awk -F: '/^fpr/ {print $10; exit}')
    gpg_subkey=$(gpg --batch --with-colons --fingerprint --with-subkey-fingerprint |
        awk -F: '/^fpr/ {n++} /^fpr/ && n == 2 {print $10}')

    "$tool" --json "$keyring" > "$work/report.jsonl" || true
    keys=$(jq -r 'select(.type == "finding") | .key' "$work/report.jsonl" | sort -u)
    [ "$keys" = "$gpg_primary" ] || { echo "$keyring: key $keys, gpg says $gpg_primary"; exit 1; }
    subkeys=$(jq -r 'select(.type == "finding" and .target.kind == "subkey") | .target.fingerprint' \
        "$work/report.jsonl" | sort -u)
    [ -z "$subkeys" ] || [ "$subkeys" = "$gpg_subkey" ] ||
        { echo "$keyring: subkey $subkeys, gpg says $gpg_subkey"; exit 1; }
    echo "ok: $keyring: $keys ${subkeys:-}"
done
