# Sourced by the shell tests: tools they need (exit 77, skipped, without
# them), a scratch folder removed at exit, a fresh gpg home in it, and a
# failure that says what went wrong.

require_tools() {
    local tool
    for tool; do
        command -v "$tool" >/dev/null || { echo "$tool not installed"; exit 77; }
    done
}

work=$(mktemp -d)
trap 'GNUPGHOME=$work/gnupg gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*"
    exit 1
}

# A gpg home with nothing in it, as GNUPGHOME.
fresh_gpg_home() {
    export GNUPGHOME=$work/gnupg
    gpgconf --kill all >/dev/null 2>&1 || true
    rm -rf "$GNUPGHOME"
    mkdir -m 700 "$GNUPGHOME"
}
