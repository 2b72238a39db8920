# What the fuzz runners share (sourced): each target's seeds, its options,
# and the figures read off libFuzzer's output.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# The fixtures of the verification targets: small keyrings only (the
# seeds of tests/fuzz/seeds first), so that each input verifies quickly.
small_keyrings() {
    ls "$top"/tests/fuzz/seeds/*.gpg
    find "$top"/tests/data "$top"/examples -name '*.gpg' -size -8k
}

# The files a target's corpus starts from: its committed corpus, and the
# fixtures of its format; the stores' verification targets, which take
# keyrings too, start from verify_binary's as well.
seeds() {
    [ -d "$top/tests/fuzz/corpus/$1" ] && find "$top/tests/fuzz/corpus/$1" -type f
    case $1 in
        verify_keybox|verify_keyboxd)
            [ -d "$top/tests/fuzz/corpus/verify_binary" ] && find "$top/tests/fuzz/corpus/verify_binary" -type f ;;
    esac
    case $1 in
        binary) ls "$top"/tests/data/*.gpg "$top"/tests/data/verify/*.gpg "$top"/tests/data/openpgpjs/*.gpg \
                   "$top"/examples/*.gpg "$top"/tests/fuzz/inputs/* "$top"/tests/fuzz/seeds/*.gpg ;;
        armor) ls "$top"/tests/data/armor/*.asc ;;
        keybox) ls "$top"/tests/data/keybox/*.kbx "$top"/tests/fuzz/seeds/*.kbx ;;
        compressed) ls "$top"/tests/data/compressed/*.gpg ;;
        keyboxd) ls "$top"/tests/data/*.gpg ;;
        store_lines) ls "$top"/tests/fuzz/store_lines/* ;;
        verify_*) small_keyrings ;;
    esac
}

# The base64 target's seeds: the armor fixtures' data lines, behind an octet
# that seeds the piece sizes.
base64_seeds() {
    local file
    for file in "$top"/tests/data/armor/*.asc; do
        { printf 'A'; grep -v -e '^-----' -e ':' "$file" || true; } > "$1/$(basename "$file").b64"
    done
}

# Puts the seeds of `target` into the folder `corpus`, keeping what it holds.
seed_corpus() {
    local target=$1 corpus=$2
    mkdir -p "$corpus"
    if [ "$target" = base64 ]; then
        base64_seeds "$corpus"
    else
        seeds "$target" | xargs -r -I{} cp -n {} "$corpus/"
    fi
}

# libFuzzer's options for `target`: the largest input (past the scan's
# 4 KiB windows, small for the stores and the verification: every octet
# costs every property; the inputs kept in tests/fuzz/inputs hold the
# larger cases), and the dictionary.
target_options() {
    local max_len=32768
    case $1 in
        compressed|keyboxd) max_len=16384 ;;
        verify_*) max_len=8192 ;;
    esac
    echo "-max_len=$max_len"
    case $1 in
        binary|keybox|compressed|keyboxd|verify_*) echo "-dict=$top/tests/fuzz/openpgp.dict" ;;
        armor) echo "-dict=$top/tests/fuzz/armor.dict" ;;
    esac
}

# A small quarantine: use-after-free is still caught for recent frees,
# and memory stays that of the target, not of freed blocks kept aside.
# Four frames of each allocation's stack, not thirty: recording them cost
# a tenth of every run; replaying an artifact (fuzz_replay, or the target
# with ASAN_OPTIONS set) gives the whole stack.
export ASAN_OPTIONS=quarantine_size_mb=16:malloc_context_size=4${ASAN_OPTIONS:+:$ASAN_OPTIONS}

# The figures of a run's log: a single process's final stats, or, for a
# forked run, the last status line.
stat_of() {  # stat_of LOG NAME
    grep -o "stat::$2: *[0-9]*" "$1" | tail -1 | grep -o '[0-9]*$' || echo 0
}
