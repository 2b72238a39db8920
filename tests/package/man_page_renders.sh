#!/bin/sh
# Renders a man page (plain or gzipped) and fails on any groff warning.
# Exits 77 (skipped) where groff is not installed, 1 where every judge must run.
if ! command -v groff >/dev/null; then
    echo "groff not installed"
    [ "${KEYRING_CHECK_ALL_JUDGES:-0}" = 1 ] && exit 1
    exit 77
fi
page=$1
[ -f "$page" ] || { echo "no man page at $page"; exit 1; }
warnings=$(gzip -dcf "$page" | groff -man -ww -z 2>&1)
[ -z "$warnings" ] || { echo "man page warnings: $warnings"; exit 1; }
