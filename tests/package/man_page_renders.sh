#!/bin/sh
# Renders a man page (plain or gzipped) and fails on any groff warning.
# Exits 77 (skipped) where groff is not installed.
command -v groff >/dev/null || exit 77
page=$1
[ -f "$page" ] || { echo "no man page at $page"; exit 1; }
warnings=$(gzip -dcf "$page" | groff -man -ww -z 2>&1)
[ -z "$warnings" ] || { echo "man page warnings: $warnings"; exit 1; }
