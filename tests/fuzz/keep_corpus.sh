#!/usr/bin/env bash
# Keeps what a campaign's corpus (CORPUS/TARGET) adds to the seeds: the
# smallest set of its inputs of at most 3 KiB that covers every edge the
# seeds and fixtures do not, written to tests/fuzz/corpus/TARGET in place of
# what was there (which counts among the candidates). Small on purpose: the
# inputs that matter, from which a campaign grows the rest again.
#   keep_corpus.sh BUILD_DIR CORPUS TARGET...
set -euo pipefail
build=$1 corpus=$2
shift 2
. "$(dirname "$0")/fuzz_lib.sh"
MAX_OCTETS=3072

for target in "$@"; do
    kept=$top/tests/fuzz/corpus/$target
    work=$(mktemp -d)
    mkdir "$work/base" "$work/candidates"
    # The seeds but the committed corpus: what a campaign starts from anyway.
    if [ "$target" = base64 ]; then
        base64_seeds "$work/base"
    else
        seeds "$target" | grep -v "^$kept/" | xargs -r -I{} cp -n {} "$work/base/"
    fi
    ls "$work/base" > "$work/seeds"
    for from in "$corpus/$target" "$kept"; do
        [ -d "$from" ] && find "$from" -type f -size -$(( MAX_OCTETS + 1 ))c -exec cp -n {} "$work/candidates/" \;
    done
    # Edges only, not their counts: the smallest set that reaches the code.
    # shellcheck disable=SC2046
    "$build/fuzz_$target" -merge=1 -use_counters=0 "$work/base" "$work/candidates" $(target_options "$target") \
        -artifact_prefix="$work/" > "$work/merge.log" 2>&1 || { tail "$work/merge.log"; exit 1; }
    rm -rf "$kept"
    mkdir -p "$kept"
    ls "$work/base" | grep -vxF -f "$work/seeds" | while read -r name; do cp "$work/base/$name" "$kept/"; done || true
    echo "tests/fuzz/corpus/$target: $(ls "$kept" | wc -l) inputs, $(du -sk "$kept" | cut -f1) KiB"
    rm -rf "$work"
done
