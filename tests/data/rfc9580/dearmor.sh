#!/bin/sh
# Writes the binary form of the RFC 9580 appendix A.3 and A.4 keys beside
# their armored text (the base64 between the blank line and the END line).
set -eu
cd "$(dirname "$0")"
for key in v6-minimal-cert v6-minimal-secret; do
    sed -n '/^$/,/^-----END/p' "$key.asc" | grep -v -e '^$' -e '^-----' -e '^=' | base64 -d > "$key.gpg"
done
