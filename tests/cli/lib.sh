# Sourced by the shell tests: tools they need (exit 77, skipped, without
# them; a failure where KEYRING_CHECK_ALL_JUDGES=1, as `make test` sets), a
# scratch folder removed at exit, a fresh gpg home in it, and a
# failure that says what went wrong.

require_tools() {
    local tool
    for tool; do
        command -v "$tool" >/dev/null || skip "$tool not installed"
    done
}

skip() {
    echo "$*"
    [ "${KEYRING_CHECK_ALL_JUDGES:-0}" = 1 ] && exit 1
    exit 77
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

# Debian 13's GnuPG 2.4 from $bin: a home that keeps its keys in keyboxd's
# database, gpg in the home $home, and its daemons stopped.
new_keyboxd_home() {
    mkdir -m 700 "$1"
    printf 'use-keyboxd\nkeyboxd-program %s\n' "$bin/keyboxd" > "$1/common.conf"
}
gpg24() { "$bin/gpg" --homedir "$home" --batch --agent-program "$bin/gpg-agent" "$@"; }
stop_daemons() {
    "$bin/gpg-connect-agent" --homedir "$1" --no-autostart --keyboxd KILLKEYBOXD /bye > /dev/null 2>&1 || true
    "$bin/gpg-connect-agent" --homedir "$1" --no-autostart KILLAGENT /bye > /dev/null 2>&1 || true
    for _ in $(seq 50); do [ -e "$1/public-keys.d/pubring.db.lock" ] || return 0; sleep 0.1; done
    fail "keyboxd of $1 did not stop"
}
