#!/usr/bin/env bash
# Checks the install rules and the .deb of a configured, built folder:
#   check_package.sh BUILD_DIR
# 1. `cmake --install` with a prefix and DESTDIR puts the executable and the
#    man page in place, and the installed executable works.
# 2. The .deb has sensible metadata, and unpacked (dpkg-deb -x) holds a
#    working executable and the man page.
# 3. With KEYRING_CHECK_INSTALL_DEB=1 (root only), the .deb is installed with
#    dpkg, `keyring-check` and `man keyring-check` are checked, and it is removed.
set -euo pipefail

build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
example=$top/examples/example-keyring.gpg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The example keyring: two flagged subpackets, the ADK line among them.
check_tool() {
    local tool=$1 status=0
    "$tool" "$example" > "$work/report" || status=$?
    [ "$status" -eq 2 ] || fail "$tool exited $status on the example keyring, not 2"
    grep -qx '\*\*\*\* ATTACK: Unhashed ADK key detected! \*\*\*\*' "$work/report" ||
        fail "$tool printed no ATTACK line"
    "$tool" --verify "$example" > "$work/report" || true
    grep -qx 'Signatures verified : 3 good, 0 bad, 0 without their key, 0 unsupported' "$work/report" ||
        fail "$tool does not verify the example keyring's signatures"
}

check_man_page() {
    local page=$1
    [ -f "$page" ] || fail "no man page at $page"
    zcat "$page" | grep -q '^\.SH EXIT STATUS' || fail "$page is not the keyring-check page"
    local rendered status=0
    rendered=$("$(dirname "$0")/man_page_renders.sh" "$page") || status=$?
    [ "$status" = 0 ] || [ "$status" = 77 ] || fail "$rendered"
}

# The bash completion offers every long option --help lists, and --color's
# values, whether or not bash splits the word at '='.
check_completion() {
    local script=$1 tool=$2
    [ -f "$script" ] || fail "no bash completion at $script"
    local listed offered
    listed=$("$tool" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
    offered=$(bash -c '
        source "$1"
        COMP_WORDS=(keyring-check --); COMP_CWORD=1; COMP_LINE="keyring-check --"; COMP_POINT=${#COMP_LINE}
        _keyring_check; printf "%s\n" "${COMPREPLY[@]}"' _ "$script" | sed 's/=$//' | sort -u)
    [ "$listed" = "$offered" ] || fail "the completion offers $(echo $offered), --help lists $(echo $listed)"
    local colours
    colours=$(bash -c '
        source "$1"
        COMP_WORDS=(keyring-check --color = al); COMP_CWORD=3; COMP_LINE="keyring-check --color=al"
        COMP_POINT=${#COMP_LINE}; _keyring_check; printf "%s\n" "${COMPREPLY[@]}"' _ "$script")
    [ "$colours" = always ] || fail "the completion of --color=al gives '$colours'"
    colours=$(bash -c '
        source "$1"
        COMP_WORDS=(keyring-check --color=n); COMP_CWORD=1; COMP_LINE="keyring-check --color=n"
        COMP_POINT=${#COMP_LINE}; _keyring_check; printf "%s\n" "${COMPREPLY[@]}"' _ "$script")
    [ "$colours" = --color=never ] || fail "the completion of --color=n gives '$colours'"
}

# 1. cmake --install, honouring the prefix and DESTDIR
DESTDIR=$work/destdir cmake --install "$build" --prefix /opt/kc > /dev/null
check_tool "$work/destdir/opt/kc/bin/keyring-check"
check_man_page "$work/destdir/opt/kc/share/man/man1/keyring-check.1.gz"
check_completion "$work/destdir/opt/kc/share/bash-completion/completions/keyring-check" \
    "$work/destdir/opt/kc/bin/keyring-check"
echo "ok: cmake --install puts bin/keyring-check, share/man/man1/keyring-check.1.gz and the bash completion in place"

# 1b. make install, as the README gives it, from the same build folder
make -C "$top" install BUILD_DIR="$build" DESTDIR="$work/make-destdir" PREFIX=/usr/local > /dev/null
check_tool "$work/make-destdir/usr/local/bin/keyring-check"
check_man_page "$work/make-destdir/usr/local/share/man/man1/keyring-check.1.gz"
check_completion "$work/make-destdir/usr/local/share/bash-completion/completions/keyring-check" \
    "$work/make-destdir/usr/local/bin/keyring-check"
echo "ok: make install puts the same files under PREFIX"

# 2. the .deb
(cd "$build" && cpack -G DEB > "$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$build"/keyring-check_*.deb)
dpkg-deb -f "$deb" Package Section Depends Description > "$work/fields"
grep -qx 'Package: keyring-check' "$work/fields" || fail "package name"
grep -qx 'Section: utils' "$work/fields" || fail "section"
grep -q '^Depends: .*libc6' "$work/fields" || fail "dependencies not computed from the binary"
grep -q '^Depends: .*libnettle' "$work/fields" || fail "the package does not declare Nettle"
grep -q '^Depends: .*libhogweed' "$work/fields" || fail "the package does not declare Nettle's hogweed"
grep -q '^Depends: .*libgmp' "$work/fields" || fail "the package does not declare GMP"
grep -q '^Depends: .*libssl3' "$work/fields" || fail "the package does not declare OpenSSL's libcrypto"
grep -q '^Depends: .*zlib1g' "$work/fields" || fail "the package does not declare zlib"
grep -q '^Depends: .*libbz2' "$work/fields" || fail "the package does not declare libbz2"
grep -q '^Depends: .*libsqlite3' "$work/fields" || fail "the package does not declare SQLite"
dpkg-deb -x "$deb" "$work/unpacked"
check_tool "$work/unpacked/usr/bin/keyring-check"
check_man_page "$work/unpacked/usr/share/man/man1/keyring-check.1.gz"
check_completion "$work/unpacked/usr/share/bash-completion/completions/keyring-check" \
    "$work/unpacked/usr/bin/keyring-check"
echo "ok: $(basename "$deb") unpacks to a working /usr/bin/keyring-check, its man page and its bash completion"

# 3. a real install
if [ "${KEYRING_CHECK_INSTALL_DEB:-0}" = 1 ]; then
    dpkg -i "$deb" > /dev/null
    check_tool keyring-check
    [ "$(command -v keyring-check)" = /usr/bin/keyring-check ] || fail "not on PATH"
    [ "$(man -w keyring-check)" = /usr/share/man/man1/keyring-check.1.gz ] || fail "man -w"
    check_completion /usr/share/bash-completion/completions/keyring-check keyring-check
    dpkg -r keyring-check > /dev/null
    echo "ok: dpkg -i installs keyring-check and its man page; dpkg -r removes them"
fi
