#!/usr/bin/env bash
# Makes keyboxd databases from the keybox fixtures, with keyboxd's schema
# (GnuPG 2.4's kbx/backend-sqlite.c): in each pubkey row the keyblock image
# of a keybox blob, without the blob, and the rows keyboxd derives from it.
#   attacked.db      the attacked key and Bob's (attacked.kbx), and an X.509
#                    row (x509.kbx), which is not examined
#   certified.db     the same keys before the attack (certified.kbx)
#   not-keyboxd.db   an SQLite database of another kind
# Needs Python 3 and its sqlite3 module; the output is the same each run.
#   tests/data/make_keyboxd_fixtures.sh
set -euo pipefail
data=$(cd "$(dirname "$0")" && pwd)
python3 - "$data" <<'PY'
import os, sqlite3, sys

data = sys.argv[1]
out = os.path.join(data, "keyboxd")
SCHEMA = """
CREATE TABLE config (name TEXT NOT NULL UNIQUE, value TEXT NOT NULL);
CREATE TABLE pubkey (ubid BLOB NOT NULL PRIMARY KEY, type INTEGER NOT NULL,
   ephemeral INTEGER NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0, keyblob BLOB NOT NULL);
CREATE TABLE fingerprint (fpr BLOB NOT NULL PRIMARY KEY, kid BLOB NOT NULL, keygrip BLOB NOT NULL,
   subkey INTEGER NOT NULL, ubid BLOB NOT NULL REFERENCES pubkey);
CREATE INDEX fingerprintidx0 on fingerprint (ubid);
CREATE INDEX fingerprintidx1 on fingerprint (fpr);
CREATE INDEX fingerprintidx2 on fingerprint (keygrip);
CREATE TABLE userid (uid TEXT NOT NULL, addrspec TEXT, type INTEGER NOT NULL, uidno INTEGER NOT NULL,
   ubid BLOB NOT NULL REFERENCES pubkey);
CREATE INDEX userididx0 on userid (ubid);
CREATE INDEX userididx1 on userid (uid);
CREATE INDEX userididx3 on userid (addrspec);
CREATE TABLE issuer (sn TEXT NOT NULL, dn TEXT NOT NULL, ubid BLOB NOT NULL REFERENCES pubkey);
CREATE INDEX issueridx1 on issuer (dn);
"""

def be(b, at, n):
    return int.from_bytes(b[at:at + n], "big")

def blobs(path):
    raw = open(path, "rb").read()
    at = 0
    while at < len(raw):
        length = be(raw, at, 4)
        yield raw[at:at + length]
        at += length

def packets(keyblock):
    at = 0
    while at < len(keyblock):
        ctb = keyblock[at]
        if ctb & 0x40:  # new format: one-octet and two-octet lengths only here
            tag = ctb & 0x3F
            first = keyblock[at + 1]
            if first < 192:
                size, header = first, 2
            else:
                size, header = ((first - 192) << 8) + keyblock[at + 2] + 192, 3
        else:
            tag = (ctb >> 2) & 0x0F
            octets = [1, 2, 4][ctb & 3]
            size, header = be(keyblock, at + 1, octets), 1 + octets
        yield tag, keyblock[at + header:at + header + size]
        at += header + size

def openpgp_rows(path):
    for blob in blobs(path):
        if blob[4] != 2:
            continue
        keyblock = blob[be(blob, 8, 4):be(blob, 8, 4) + be(blob, 12, 4)]
        keys = be(blob, 16, 2)
        info = be(blob, 18, 2)
        fingerprints = [blob[20 + i * info:20 + i * info + 20] for i in range(keys)]
        uids = [body.decode("utf-8", "replace") for tag, body in packets(keyblock) if tag == 13]
        yield fingerprints, keyblock, uids

def x509_row(path):
    for blob in blobs(path):
        if blob[4] == 3:
            cert = blob[be(blob, 8, 4):be(blob, 8, 4) + be(blob, 12, 4)]
            return bytes(20 * [0x29]), cert

def make(name, keybox, x509=None):
    path = os.path.join(out, name)
    if os.path.exists(path):
        os.unlink(path)
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)
    db.execute("INSERT INTO config VALUES ('dbversion', '1'), ('created', '2026-12-13 12:00:00')")
    for fingerprints, keyblock, uids in openpgp_rows(os.path.join(data, "keybox", keybox)):
        ubid = fingerprints[0]
        db.execute("INSERT INTO pubkey (ubid, type, keyblob) VALUES (?, 1, ?)", (ubid, keyblock))
        for n, fpr in enumerate(fingerprints):
            db.execute("INSERT INTO fingerprint VALUES (?, ?, ?, ?, ?)", (fpr, fpr[12:], bytes(20), n, ubid))
        for n, uid in enumerate(uids, 1):
            address = uid[uid.find("<") + 1:uid.find(">")] if "<" in uid else None
            db.execute("INSERT INTO userid VALUES (?, ?, 1, ?, ?)", (uid, address, n, ubid))
    if x509:
        ubid, cert = x509_row(os.path.join(data, "keybox", x509))
        db.execute("INSERT INTO pubkey (ubid, type, keyblob) VALUES (?, 2, ?)", (ubid, cert))
        db.execute("INSERT INTO fingerprint VALUES (?, ?, ?, 0, ?)", (ubid, ubid[12:], bytes(20), ubid))
        db.execute("INSERT INTO issuer VALUES ('01', 'CN=Dave Example', ?)", (ubid,))
    db.commit()
    db.close()

os.makedirs(out, exist_ok=True)
make("attacked.db", "attacked.kbx", "x509.kbx")
make("certified.db", "certified.kbx")
path = os.path.join(out, "not-keyboxd.db")
if os.path.exists(path):
    os.unlink(path)
db = sqlite3.connect(path)
db.execute("CREATE TABLE notes (text TEXT)")
db.execute("INSERT INTO notes VALUES ('not keys')")
db.commit()
db.close()
PY
