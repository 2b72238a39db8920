#!/usr/bin/env bash
# Makes the compressed fixtures: the attacked example keyring inside one
# compressed packet (tag 8) of each algorithm, as gpg --import reads it:
# ZIP and BZip2 with a fixed length, ZLIB with partial lengths. The
# compressors are deterministic, so this gives the same files each time.
#   tests/data/make_compressed_fixtures.sh
set -euo pipefail

data=$(cd "$(dirname "$0")" && pwd)
python3 - "$data/../../examples/example-keyring.gpg" "$data/compressed" <<'PY'
import bz2, sys, zlib

keyring = open(sys.argv[1], "rb").read()
out = sys.argv[2]

def fixed(body):
    return bytes([0xC8, 0xFF]) + len(body).to_bytes(4, "big") + body

def partial(body):
    packet, at = bytearray([0xC8]), 0
    while len(body) - at > 512:
        packet += bytes([0xE9]) + body[at:at + 512]
        at += 512
    return bytes(packet) + bytes([0xFF]) + (len(body) - at).to_bytes(4, "big") + body[at:]

raw = zlib.compressobj(9, zlib.DEFLATED, -15)
zip_data = raw.compress(keyring) + raw.flush()
open(f"{out}/example-zip.gpg", "wb").write(fixed(bytes([1]) + zip_data))
open(f"{out}/example-zlib.gpg", "wb").write(partial(bytes([2]) + zlib.compress(keyring, 9)))
open(f"{out}/example-bzip2.gpg", "wb").write(fixed(bytes([3]) + bz2.compress(keyring, 9)))
PY
