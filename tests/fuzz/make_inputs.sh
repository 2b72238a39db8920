#!/usr/bin/env bash
# Writes the hand-made fuzz inputs: the framing and subpacket corners that a
# fuzzer reaches only by luck. Inputs the fuzzer found that broke something
# are kept beside them under the name of the fault they showed.
set -euo pipefail
cd "$(dirname "$0")/inputs"
key='\x98\x03\x04\x00\x00'
uid='\xb4\x05Alice'
put() { printf "$2" > "$1"; }

put five-octet-zero-length-ends-body    "$key$uid"'\x88\x0d\x04\x13\x01\x08\x00\x00\x00\x05\xff\x00\x00\x00\x00'
put five-octet-zero-length-before-hash  "$key$uid"'\x88\x0f\x04\x13\x01\x08\x00\x00\x00\x05\xff\x00\x00\x00\x00\x0a\x00'
put zero-length-subpacket-chain         "$key$uid"'\x88\x0c\x04\x13\x01\x08\x00\x00\x00\x04\x00\x00\x01\x10\xb0\x01\x00'
put five-octet-length-critical-adk      "$key$uid"'\x88\x0f\x04\x13\x01\x08\x00\x00\x00\x07\xff\x00\x00\x00\x02\x8a\x00\xb0\x02\x00\x03'
put declared-length-at-limit            "$key"'\xb6\xff\xff\xff\xe0Alice'
put new-format-five-octet-length        '\xc6\xff\x00\x00\x00\x03\x04\x00\x00\xcd\x05Alice'
put cut-inside-signature                "$key$uid"'\x88\x20\x04\x13\x01\x08\x00\x02'
put signature-after-flagged-trust       "$key$uid"'\x88\x0c\x04\x13\x01\x08\x00\x00\x00\x02\x01\x0a\xab\xcd\xb0\x01\x00\xb0\x01\x00'
# A body larger than the packet step's stack buffer, then a flagged signature.
{ printf '\xc6\xff\x00\x01\x11\x70'; head -c 70000 /dev/zero
  printf "$uid"'\x88\x0c\x04\x13\x01\x08\x00\x00\x00\x02\x01\x0a\xab\xcd\xb0\x01\x00'; } > large-body-then-flagged
# Two keybox blobs (and two keyboxd rows) cut from one keyring: the flagged
# signature's header in the first, its body in the second.
put packet-across-items                 '\x41'"$key$uid"'\x88\x0c\x04\x13\x01\x08\x00\x00\x00\x02\x01\x0a\xab\xcd\xb0\x01\x00'"$key$uid"
