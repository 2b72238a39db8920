#!/usr/bin/env bash
# SQLite judges the repaired copy of a keyboxd database: it passes SQLite's
# integrity check, every table and row is as it was, and of the pubkey rows
# only the keyblobs of repaired OpenPGP keys differ.
#   keyboxd_copy.sh KEYRING_CHECK DATA_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"
require_tools sqlite3

tool=$1
in=$2/keyboxd/attacked.db

for mode in --drop --strip; do
    rm -f "$work/out.db"
    "$tool" "$mode" "$in" "$work/out.db" > /dev/null || true
    [ "$(sqlite3 "$work/out.db" 'PRAGMA integrity_check')" = ok ] || fail "$mode: the copy fails SQLite's integrity check"
    for query in 'SELECT * FROM config' 'SELECT hex(fpr), hex(kid), hex(keygrip), subkey, hex(ubid) FROM fingerprint' \
                 'SELECT * FROM userid' 'SELECT * FROM issuer' \
                 'SELECT rowid, hex(ubid), type, ephemeral, revoked FROM pubkey' \
                 'SELECT rowid, hex(keyblob) FROM pubkey WHERE type <> 1' \
                 "SELECT sql FROM sqlite_schema ORDER BY name"; do
        [ "$(sqlite3 "$in" "$query")" = "$(sqlite3 "$work/out.db" "$query")" ] || fail "$mode: $query differs"
    done
    changed=$(sqlite3 "$work/out.db" "ATTACH '$in' AS old;
        SELECT hex(p.ubid) FROM pubkey p JOIN old.pubkey o ON p.rowid = o.rowid WHERE p.keyblob <> o.keyblob")
    [ "$changed" = 1697596F24AFFE1F7D0658EC05CD9662E2458F28 ] || fail "$mode: changed keyblobs: ${changed:-none}"
    echo "ok: $mode changes Alice's keyblob and nothing else"
done

# Repaired where it lies, the database holds what the stripped copy holds,
# row for row, and its backup holds every row as it was.
mkdir -p "$work/home/public-keys.d"
echo use-keyboxd > "$work/home/common.conf"
cp "$in" "$work/home/public-keys.d/pubring.db"
rm -f "$work/out.db"
"$tool" --strip "$in" "$work/out.db" > /dev/null || true
status=0
"$tool" --in-place "$work/home" > /dev/null || status=$?
[ "$status" = 4 ] || fail "--in-place: exit status $status, not 4"
live=$work/home/public-keys.d/pubring.db
[ "$(sqlite3 "$live" 'PRAGMA integrity_check')" = ok ] || fail "--in-place: the database fails SQLite's integrity check"
for query in 'SELECT * FROM config' 'SELECT hex(fpr), hex(kid), hex(keygrip), subkey, hex(ubid) FROM fingerprint' \
             'SELECT * FROM userid' 'SELECT * FROM issuer' \
             'SELECT rowid, hex(ubid), type, ephemeral, revoked, hex(keyblob) FROM pubkey' \
             "SELECT sql FROM sqlite_schema ORDER BY name"; do
    [ "$(sqlite3 "$work/out.db" "$query")" = "$(sqlite3 "$live" "$query")" ] || fail "--in-place: $query differs"
    [ "$(sqlite3 "$in" "$query")" = "$(sqlite3 "$live~" "$query")" ] || fail "--in-place backup: $query differs"
done
[ ! -e "$live.lock" ] || fail "--in-place left the lock"
[ "$(ls -A "$work/home/public-keys.d" | tr '\n' ' ')" = "pubring.db pubring.db~ " ] || fail "--in-place left other files"
echo "ok: --in-place puts the stripped keyblob into the database and keeps it as it was in pubring.db~"
