#!/usr/bin/env bash
# The stores' own tools judge the repairs made where they lie: Debian 13's
# GnuPG 2.4 with keyboxd, and sq 1.3 with its certificate directory.
#   - keyboxd's database, repaired in place, and a repaired copy put in
#     place: gpg finds every signature good, finds every key by fingerprint,
#     subkey ID and address, and exports nothing flagged;
#   - a live keyboxd holds the database's lock: the repair is refused, the
#     process named, and every file left as it was;
#   - sq's certificate directory, repaired in place (trust-root included):
#     sq lists the same certificates and user IDs, and exports nothing
#     flagged; a writer holding the writelock's flock keeps the repair out.
#   - a keybox blob (gpg 2.2) and a database row (gpg 2.4) whose keyblock
#     ends in a header reaching over the next one: gpg lists the same keys
#     before and after the repair, and the attacked key behind it is
#     reported and repaired;
#   store_judges.sh KEYRING_CHECK DATA_DIR JUDGE_BIN KEYRING_EDIT
# JUDGE_BIN holds gpg, gpg-agent, keyboxd, gpg-connect-agent and sq from
# Debian 13 (scripts/install-deps test puts them in .judges/debian13/bin).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
require_tools sqlite3 flock

tool=$1
data=$2
bin=$3
edit=$4
[ -x "$bin/gpg" ] && [ -x "$bin/keyboxd" ] && [ -x "$bin/sq" ] || skip "GnuPG 2.4 and sq 1.3 not unpacked in $bin"

alice=1697596F24AFFE1F7D0658EC05CD9662E2458F28
alice_subkey=EE2AA1FAD543EFA0
bob=6D2E1734727041C6FD59382BE2016C391F3F7464

trap 'for h in "$work"/home*; do [ -d "$h" ] && stop_daemons "$h"; done; rm -rf "$work"' EXIT

# What gpg must make of a repaired home: every signature good, every key
# found by fingerprint, subkey ID and each address, nothing flagged in an
# export.
judge_home() {
    local what=$1 sigs
    sigs=$(gpg24 --check-sigs 2>&1)
    grep -q '^gpg: 5 good signatures$' <<< "$sigs" || fail "$what: gpg --check-sigs: $sigs"
    ! grep -Eq '^sig[-%?]' <<< "$sigs" || fail "$what: a signature is not good: $sigs"
    for name in "$alice" "$bob" "$alice_subkey" alice@example.org alice@work.example bob@example.org; do
        gpg24 --list-keys "$name" > /dev/null 2>&1 || fail "$what: gpg does not find $name"
    done
    gpg24 --export > "$work/export.gpg"
    "$tool" "$work/export.gpg" > /dev/null || fail "$what: gpg's export has something flagged"
    echo "ok: $what: 5 good signatures, every key found, a clean export"
}

# keyboxd's database, filled by gpg itself.
home=$work/home1
new_keyboxd_home "$home"
gpg24 --import "$data/alice-certified-attacked.gpg" "$data/bob-public.gpg" 2> /dev/null
db=$home/public-keys.d/pubring.db
[ -e "$db.lock" ] || fail "keyboxd holds no lock on its database"
status=0
"$tool" "$db" > /dev/null || status=$?
[ "$status" = 4 ] || fail "the attacked database: $status findings, not 4"

# A live keyboxd: refused, named, nothing touched.
holder=$(head -1 "$db.lock" | tr -d ' ')
cp -p "$db" "$work/db.before"
status=0
err=$("$tool" --in-place "$home" 2>&1 > /dev/null) || status=$?
[ "$status" = 255 ] || fail "--in-place beside a live keyboxd: exit status $status"
[ "$err" = "$db is locked by process $holder (keyboxd), which holds it for as long as it runs: stop it with gpgconf --kill keyboxd" ] ||
    fail "--in-place beside a live keyboxd said: $err"
cmp -s "$db" "$work/db.before" || fail "--in-place beside a live keyboxd changed the database"
[ ! -e "$db~" ] || fail "--in-place beside a live keyboxd left a backup"
echo "ok: a live keyboxd's lock is refused and named"

# Stopped, the database is repaired in place.
cp "$db" "$work/attacked.db"
stop_daemons "$home"
status=0
"$tool" --in-place "$home" > /dev/null || status=$?
[ "$status" = 4 ] || fail "--in-place: exit status $status, not 4"
[ "$(sqlite3 "$db" 'PRAGMA integrity_check')" = ok ] || fail "--in-place: SQLite's integrity check fails"
judge_home "the database repaired in place"

# A repaired copy of the database, put in place by hand.
home=$work/home2
new_keyboxd_home "$home"
mkdir -m 700 "$home/public-keys.d"
status=0
"$tool" --strip "$work/attacked.db" "$home/public-keys.d/pubring.db" > /dev/null || status=$?
[ "$status" = 4 ] || fail "--strip to a copy: exit status $status, not 4"
judge_home "the database's repaired copy"

# sq's certificate directory, with a trust root.
certd=$work/certd
sq13() { "$bin/sq" --home "$work/sq" --key-store=none --cert-store "$certd" "$@"; }
sq13 cert import "$data/alice-certified-attacked.gpg" "$data/bob-public.gpg" > /dev/null 2>&1
sq13 pki link add --cert "$bob" --all > /dev/null 2>&1
[ -e "$certd/trust-root" ] || fail "sq made no trust root"
listed=$(sq13 cert list --gossip 2> /dev/null)
status=0
"$tool" "$certd" > /dev/null || status=$?
[ "$status" -gt 0 ] || fail "sq's store of the attacked key has nothing flagged"
findings=$status
cp -a "$certd" "$work/certd.before"

# A writer holding the flock keeps the repair out.
flock -o "$certd/writelock" sleep 30 &
writer=$!
for _ in $(seq 50); do grep -q "FLOCK .* $writer " /proc/locks && break; sleep 0.1; done
status=0
err=$("$tool" --in-place "$certd" 2>&1 > /dev/null) || status=$?
pkill -P "$writer" sleep || true
kill "$writer" 2> /dev/null || true
wait "$writer" 2> /dev/null || true
[ "$status" = 255 ] || fail "--in-place under sq's writelock: exit status $status"
[ "$err" = "$certd is locked by process $writer (flock), which holds its writelock: let it finish" ] ||
    fail "--in-place under sq's writelock said: $err"
diff -r "$certd" "$work/certd.before" > /dev/null || fail "--in-place under sq's writelock changed the store"
echo "ok: a writer's flock is refused and named"

status=0
"$tool" --in-place "$certd" > /dev/null || status=$?
[ "$status" = "$findings" ] || fail "--in-place of sq's store: exit status $status, not $findings"
"$tool" "$certd" > /dev/null || fail "sq's store still has something flagged"
cmp -s "$certd/trust-root" "$work/certd.before/trust-root" || fail "the clean trust root was written"
[ "$(sq13 cert list --gossip 2> /dev/null)" = "$listed" ] || fail "sq lists another store: $(sq13 cert list --gossip 2>&1)"
sq13 cert export --all > "$work/sq-export.gpg" 2> /dev/null
"$tool" "$work/sq-export.gpg" > /dev/null || fail "sq's export has something flagged"
echo "ok: sq lists the same certificates and user IDs from the repaired store, and exports nothing flagged"

# Each blob and row is a keyring of its own, as gpg reads it: a header at
# the end of Bob's keyblock that reaches over the next blob or row hides
# nothing, and the repair changes only Alice's attacked key.
listed_keys() { { grep -E '^fpr' || true; } | cut -d: -f10 | sort; }
judge_spanned() {
    local what=$1 store=$2 before=$3 after
    status=0
    "$tool" --in-place "$store" > /dev/null 2> "$work/err" || status=$?
    [ "$status" = 255 ] || fail "$what: --in-place exit status $status, not 255"
    grep -q 'does not read as a keyring of its own: a packet runs past its end; it is copied as it is$' "$work/err" ||
        fail "$what: --in-place said: $(cat "$work/err")"
    after=$(list_spanned)
    [ "$after" = "$before" ] || fail "$what: gpg lists other keys after the repair: $after"
    export_spanned "$alice" > "$work/alice.gpg"
    [ -s "$work/alice.gpg" ] || fail "$what: gpg exports no $alice after the repair"
    "$tool" "$work/alice.gpg" > /dev/null || fail "$what: the attacked key was not repaired"
    echo "ok: $what: gpg lists the same keys, and the key behind the header is repaired"
}

export GNUPGHOME=$work/gnupg22
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --import "$data/bob-public.gpg" "$data/alice-certified-attacked.gpg" 2> /dev/null
"$edit" span-blob "$GNUPGHOME/pubring.kbx" "$work/spanned.kbx" 1
# gpg lists every key it reads, and fails for the blob it cannot.
list_spanned() { { gpg --batch --no-default-keyring --keyring "$work/spanned.kbx" --with-colons --list-keys 2> /dev/null || true; } | listed_keys; }
export_spanned() { gpg --batch --no-default-keyring --keyring "$work/spanned.kbx" --export "$1" 2> /dev/null || true; }
before=$(list_spanned)
grep -q "$alice" <<< "$before" || fail "gpg 2.2 does not list the key behind the spanning blob: $before"
status=0
"$tool" "$work/spanned.kbx" > "$work/out" 2> /dev/null || status=$?
[ "$status" = 255 ] && grep -q 'ATTACK: Unhashed ADK' "$work/out" || fail "the spanning keybox's check: exit $status"
judge_spanned "a keybox blob that spans the next (gpg 2.2)" "$work/spanned.kbx" "$before"
gpgconf --kill all > /dev/null 2>&1 || true

home=$work/home3
new_keyboxd_home "$home"
gpg24 --import "$data/bob-public.gpg" "$data/alice-certified-attacked.gpg" 2> /dev/null
stop_daemons "$home"
db=$home/public-keys.d/pubring.db
reach=$(sqlite3 "$db" "SELECT printf('%08x', length(keyblob)) FROM pubkey WHERE hex(ubid) = '$alice'")
sqlite3 "$db" "UPDATE pubkey SET keyblob = keyblob || x'8a$reach' WHERE hex(ubid) = '$bob'"
list_spanned() { { gpg24 --with-colons --list-keys 2> /dev/null || true; } | listed_keys; }
export_spanned() { gpg24 --export "$1" 2> /dev/null || true; }
before=$(list_spanned)
stop_daemons "$home"
grep -q "$alice" <<< "$before" || fail "gpg 2.4 does not list the key behind the spanning row: $before"
judge_spanned "a database row that spans the next (gpg 2.4)" "$home" "$before"
stop_daemons "$home"

# common.conf read as gpg 2.4 reads it: Bob's key is only in the database,
# Alice's only in the keybox. For each variant the tool checks the store gpg
# lists keys from; where gpg refuses the file (and lists nothing), the tool
# names the line and fails.
base=$work/home-conf
new_keyboxd_home "$base"
home=$base
gpg24 --import "$data/bob-public.gpg" 2> /dev/null
stop_daemons "$base"
GNUPGHOME=$base gpg --batch --quiet --import "$data/alice-public.gpg" 2> /dev/null
GNUPGHOME=$base gpgconf --kill all > /dev/null 2>&1 || true
judge_conf() {
    local name=$1 before=$2 after=$3 used tool_used status
    home=$work/home-variant
    rm -rf "$home"
    cp -a "$base" "$home"
    rm -f "$home"/S.*
    { printf "$before"; printf 'keyboxd-program %s\n' "$bin/keyboxd"; printf "$after"; } > "$home/common.conf"
    used=none
    listing=$({ gpg24 --with-colons --list-keys 2> /dev/null || true; } | listed_keys)
    grep -q "$bob" <<< "$listing" && used=db
    grep -q "$alice" <<< "$listing" && used=kbx
    stop_daemons "$home"
    status=0
    "$tool" "$home" > "$work/out" 2> "$work/err" || status=$?
    case $(head -1 "$work/out") in
        "File: $home/public-keys.d/pubring.db") tool_used=db ;;
        "File: $home/pubring.kbx") tool_used=kbx ;;
        *) tool_used=other ;;
    esac
    if grep -q 'GnuPG refuses this line' "$work/err"; then
        [ "$status" = 255 ] || fail "common.conf $name: refused, but exit status $status"
        tool_used=none
    fi
    [ "$tool_used" = "$used" ] || fail "common.conf $name: gpg 2.4 uses $used, the tool $tool_used: $(cat "$work/err")"
    echo "ok: common.conf $name: gpg 2.4 and the tool use $used"
}
judge_conf plain '' 'use-keyboxd\n'
judge_conf 'a byte order mark' '\xef\xbb\xbf' 'use-keyboxd\n'
judge_conf 'a byte order mark later' '' '\xef\xbb\xbfuse-keyboxd\n'
judge_conf 'a NUL after the word' '' 'use-keyboxd\0junk\n'
judge_conf 'a NUL before the word' '' '\0use-keyboxd\n'
judge_conf 'a VT after the word' '' 'use-keyboxd\v\n'
judge_conf 'an FF after the word' '' 'use-keyboxd\f\n'
judge_conf 'blanks around' '' ' \t\vuse-keyboxd \r\n'
judge_conf 'past 64 KiB of comments' "$(printf '#%.0s' $(seq 70000))\n" 'use-keyboxd\n'
judge_conf 'no line feed' '' 'use-keyboxd'
judge_conf 'a comment' '' '# use-keyboxd\n'
judge_conf 'an argument' '' 'use-keyboxd yes\n'
judge_conf 'a comment after the word' '' 'use-keyboxd # on\n'
judge_conf 'capitals' '' 'USE-KEYBOXD\n'
judge_conf 'an abbreviation' '' 'use-keybox\n'
judge_conf 'an unknown option' '' 'verbose\nuse-keyboxd\n'
judge_conf 'a meta command' '' '[ignore]\nuse-keyboxd\n'
judge_conf 'a keyword of 99 octets' '' "use-keyboxd\\0$(printf 'a%.0s' $(seq 87))\n"
judge_conf 'a keyword of 100 octets' '' "use-keyboxd\\0$(printf 'a%.0s' $(seq 88))\n"
judge_conf 'no use-keyboxd' '' 'no-autostart\n'

# --verify --in-place takes an unbound user ID and a grafted subkey out of a
# keyboxd row, and their search rows with them, as keyboxd writes a row:
# gpg 2.4 no longer finds the key by the removed address nor by the removed
# subkey's fingerprint, and still finds it by all it holds. The row is
# made as a keyboxd that stored the attacked keyblock would hold it: gpg's
# import of Alice, then her keyblock with "Alice Work"'s self-certification
# broken and Bob's subkey with its binding added, and a fingerprint row for
# that subkey.
home=$work/home-verify
new_keyboxd_home "$home"
gpg24 --import "$data/verify/alice.gpg" 2> /dev/null
stop_daemons "$home"
db=$home/public-keys.d/pubring.db
"$edit" insert "$data/verify/alice.gpg" "$work/grafted.gpg" 13 "$data/verify/alice-bob.gpg" 16 2
"$edit" tamper "$work/grafted.gpg" "$work/attacked.gpg" 0 hashed
listed=$("$bin/gpg" --with-colons --import-options show-only --import "$data/verify/alice-bob.gpg" 2> /dev/null)
v_alice=$(awk -F: '/^fpr/ {print $10; exit}' <<< "$listed")
v_signing=$(awk -F: '/^fpr/ {n++; if (n == 2) print $10}' <<< "$listed")
v_grafted=$(awk -F: '/^pub/ {p++} /^fpr/ && p == 2 {n++; if (n == 2) print $10}' <<< "$listed")
sqlite3 "$db" "UPDATE pubkey SET keyblob = x'$(xxd -p "$work/attacked.gpg" | tr -d '\n')' WHERE hex(ubid) = '$v_alice';
    INSERT INTO fingerprint (fpr, kid, keygrip, subkey, ubid)
        VALUES (x'$v_grafted', x'${v_grafted:24}', x'$v_grafted', 3, x'$v_alice')"
for name in alice@work.example "$v_grafted"; do
    gpg24 --list-keys "$name" > /dev/null 2>&1 || fail "before --verify --in-place gpg 2.4 does not find $name"
done
stop_daemons "$home"
status=0
"$tool" --verify --in-place "$db" > "$work/out" 2> "$work/err" || status=$?
[ "$status" -gt 0 ] && [ "$status" != 255 ] || fail "--verify --in-place of the attacked row: exit status $status: $(cat "$work/err")"
for name in alice@work.example "$v_grafted"; do
    ! gpg24 --list-keys "$name" > /dev/null 2>&1 || fail "after --verify --in-place gpg 2.4 still finds $name"
done
for name in "$v_alice" "$v_signing" alice@example.org alice@old.example; do
    gpg24 --list-keys "$name" > /dev/null 2>&1 || fail "after --verify --in-place gpg 2.4 does not find $name"
done
stop_daemons "$home"
rows=$(sqlite3 "$db" "SELECT group_concat(subkey) FROM (SELECT subkey FROM fingerprint WHERE hex(ubid) = '$v_alice' ORDER BY subkey);
                      SELECT group_concat(uidno) FROM (SELECT uidno FROM userid WHERE hex(ubid) = '$v_alice' ORDER BY uidno)")
[ "$rows" = $'0,1,2\n1,2' ] || fail "after --verify --in-place the search rows are numbered $rows"
[ "$(sqlite3 "$db" 'PRAGMA integrity_check')" = ok ] || fail "--verify --in-place: SQLite's integrity check fails"
echo "ok: --verify --in-place takes a removed user ID's and subkey's search rows out: gpg 2.4 finds the key by nothing else"
