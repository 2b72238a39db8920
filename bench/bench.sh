#!/usr/bin/env bash
# Throughput and memory of keyring-check against the floor of merely reading
# (check mode) or copying (repair mode) the same file, measured side by side.
#   bench/bench.sh BUILD_DIR [SIZE_MIB...]     (default sizes: 64 512)
# The frame floor is a loop that only frames the packets (headers read, bodies
# skipped): the floor of any design of the check. Prints medians of REPS runs
# (default 5), MB/s, the ratio of each mode to its floor, and the peak
# resident memory of each run. It asserts nothing. MB/s counts the binary
# keyring's octets: for base64_decode, the armor's data lines decoded alone,
# it is decoded octets a second; base64_nettle is the same with Nettle's
# decoder. armor_repair is taken to the binary repair.
set -euo pipefail

build=$1
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(64 512)
reps=${REPS:-5}
tool=$build/keyring-check
data=$build/bench-data
mkdir -p "$data"

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

# Each run: its name, the floor its ratio is taken to (or -), and its command.
# The repair syncs its copy to disk before it puts it in place, so its floor
# is a durable copy.
runs() {
    local keyring=$1
    cat <<EOT
read_cat - cat $keyring
read_dd_256K - dd if=$keyring of=/dev/null bs=256K
read_dd_1M - dd if=$keyring of=/dev/null bs=1M
read_floor - fastest
frame_floor read_floor $build/frame_only $keyring
check read_floor $tool $keyring
check/frame frame_floor -
check_--json read_floor $tool --json $keyring
check_--strict read_floor $tool --strict $keyring
check_--lint check $tool --lint $keyring
base64_decode read_floor $build/base64_tool $data/keyring-$size.b64
base64_nettle read_floor $build/base64_tool --nettle $data/keyring-$size.b64
armor_check check $tool $data/keyring-$size.asc
keybox_check check $tool $data/keyring-$size.kbx
keyboxd_check check $tool $data/keyring-$size.db
zlib_floor - $build/zlib_tool expand $data/keyring-$size.zlib
compressed_check zlib_floor $tool $data/keyring-$size.zlib
copy_floor - dd if=$keyring of=$data/out.gpg bs=1M conv=fsync
repair copy_floor $tool $keyring $data/out.gpg
repair_--strip copy_floor $tool --strip $keyring $data/out.gpg
armor_repair repair $tool $data/keyring-$size.asc $data/out.asc
EOT
}

printf '%-8s %-16s %10s %10s %9s %10s\n' size run median_s MB/s ratio peak_KiB
for size in "${sizes[@]}"; do
    keyring=$data/keyring-$size.gpg
    [ -f "$keyring" ] || "$build/make_keyring" "$size" "$keyring"
    # The same keys armored (no checksum, which is optional) and in a keybox.
    [ -f "$data/keyring-$size.asc" ] ||
        { echo "-----BEGIN PGP PUBLIC KEY BLOCK-----"; echo; base64 -w 64 "$keyring"
          echo "-----END PGP PUBLIC KEY BLOCK-----"; } > "$data/keyring-$size.asc"
    # The armor's data lines alone, for base64 decoding on its own.
    [ -f "$data/keyring-$size.b64" ] || base64 -w 64 "$keyring" > "$data/keyring-$size.b64"
    [ -f "$data/keyring-$size.kbx" ] || "$build/to_keybox" "$keyring" "$data/keyring-$size.kbx"
    [ -f "$data/keyring-$size.zlib" ] || "$build/zlib_tool" compress "$keyring" "$data/keyring-$size.zlib"
    # keyboxd's database of the same keys, a row per key.
    [ -f "$data/keyring-$size.db" ] || "$build/to_store" keyboxd "$keyring" "$data/keyring-$size.db"
    bytes=$(stat -c %s "$keyring")
    cat "$keyring" "$data/keyring-$size".{asc,b64,kbx,zlib,db} > /dev/null  # warm the page cache
    results=$(mktemp -d)

    # Round robin: each repetition runs every command once, so that a slow
    # spell of the machine weighs on all of them alike.
    for _ in $(seq "$reps"); do
        while read -r name _floor command; do
            [ "$command" = - ] || [ "$command" = fastest ] && continue
            rm -f "$data/out.gpg" "$data/out.asc"
            sync  # no writeback left over from the run before
            # shellcheck disable=SC2086
            read -r seconds rss _status < <("$build/measure" -o /dev/null -- $command)
            echo "$seconds $rss" >> "$results/${name//\//_}"
        done < <(runs "$keyring")
    done

    # The read floor: the fastest plain reader, which differs from run to
    # run and machine to machine.
    fastest=$(for reader in read_cat read_dd_256K read_dd_1M; do cut -d' ' -f1 "$results/$reader" | median; done |
              sort -n | head -n 1)
    for reader in read_cat read_dd_256K read_dd_1M; do
        if [ "$(cut -d' ' -f1 "$results/$reader" | median)" = "$fastest" ]; then
            cp "$results/$reader" "$results/read_floor"
            break
        fi
    done
    declare -A median_of=() peak_of=()
    while read -r name floor command; do
        file=$results/${name//\//_}
        [ "$command" = - ] && file=$results/${name%%/*}
        median_of[$name]=$(cut -d' ' -f1 "$file" | median)
        peak_of[$name]=$(cut -d' ' -f2 "$file" | sort -n | tail -n 1)
        [ "$command" = - ] && floor=${name#*/}_floor
        floor_s=
        [ "$floor" != - ] && floor_s=${median_of[$floor]}
        awk -v s="$size" -v r="${name//_/ }" -v t="${median_of[$name]}" -v f="$floor_s" \
            -v k="${peak_of[$name]}" -v b="$bytes" \
            'BEGIN {printf "%-8s %-16s %10.4f %10.0f %9s %10d\n", s " MiB", r, t, b / t / 1e6,
                    f == "" ? "-" : sprintf("%.2fx", t / f), k}'
    done < <(runs "$keyring")
    rm -rf "$results" "$data/out.gpg" "$data/out.asc"
done

# Certificate directories of BENCH_CERTS (default 20,000) certificates and of
# a tenth as many, from the last size's keyring, each checked against the
# check of one file that holds the same certificates (median of REPS runs).
certs=${BENCH_CERTS:-20000}
printf '\n%-30s %10s %9s %10s\n' run median_s ratio peak_KiB
for count in $((certs / 10)) "$certs"; do
    certd=$data/certd-$count
    [ -d "$certd" ] || "$build/to_store" certd "$data/keyring-${sizes[-1]}.gpg" "$certd" "$count"
    results=$(mktemp -d)
    # Each run: its name, the run its ratio is taken to, and its command.
    certd_runs="one_file one_file $tool $certd.gpg
files_floor one_file $build/read_files $certd
directory one_file $tool $certd
directory/files_floor files_floor -"
    for _ in $(seq "$reps"); do
        while read -r name _base command; do
            [ "$command" = - ] && continue
            # shellcheck disable=SC2086
            read -r seconds rss _status < <("$build/measure" -o /dev/null -- $command)
            echo "$seconds $rss" >> "$results/$name"
        done <<< "$certd_runs"
    done
    while read -r name base command; do
        file=$results/${name%%/*}
        [ "$command" = - ] && base=${name#*/}
        t=$(cut -d' ' -f1 "$file" | median)
        b=$(cut -d' ' -f1 "$results/$base" | median)
        k=$(cut -d' ' -f2 "$file" | sort -n | tail -n 1)
        awk -v r="certd_${count}_$name" -v t="$t" -v b="$b" -v k="$k" \
            'BEGIN {printf "%-30s %10.4f %9s %10d\n", r, t, sprintf("%.2fx", t / b), k}'
    done <<< "$certd_runs"
    rm -rf "$results"
done

# Memory whatever the input's shape: a text file of BENCH_MEMORY_MIB (default
# 1024) with lines of text, one line of half that size, and one key block at
# its end; a keybox of BENCH_EMPTY_BLOBS (default 20 million) OpenPGP blobs
# with empty keyblocks; BENCH_EMPTY_BLOCKS (default 3.7 million) empty armor
# blocks; keyboxd's database of BENCH_EMPTY_ROWS (default 2 million) rows
# with empty keyblocks; a key of BENCH_CERTIFICATIONS (default 50,000)
# certifications, one of them malformed, checked and repaired under
# --strict. Each checked and repaired once.
memory_mib=${BENCH_MEMORY_MIB:-1024}
empty_blobs=${BENCH_EMPTY_BLOBS:-20000000}
empty_blocks=${BENCH_EMPTY_BLOCKS:-3700000}
empty_rows=${BENCH_EMPTY_ROWS:-2000000}
certifications=${BENCH_CERTIFICATIONS:-50000}
certified=$data/certified-$certifications.gpg
[ -f "$certified" ] || "$build/make_keyring" --certified "$certifications" "$certified"
text=$data/text-$memory_mib.asc
if [ ! -f "$text" ]; then
    half=$((memory_mib * 1024 * 1024 / 2))
    { head -c "$half" < <(yes 'Text around a key block, as a web page or a mail holds it.')
      head -c "$half" /dev/zero | tr '\0' 'x'; echo
      echo "-----BEGIN PGP PUBLIC KEY BLOCK-----"; echo
      base64 -w 64 "$(dirname "$0")/../examples/example-keyring.gpg"
      echo "-----END PGP PUBLIC KEY BLOCK-----"; } > "$text"
fi
empty=$data/empty-$empty_blobs.kbx
[ -f "$empty" ] || "$build/to_keybox" --empty "$empty_blobs" "$empty"
rows=$data/empty-$empty_rows.db
[ -f "$rows" ] || "$build/to_store" empty-rows "$empty_rows" "$rows"
blocks=$data/empty-$empty_blocks.asc
[ -f "$blocks" ] || awk -v n="$empty_blocks" 'BEGIN {
    for (i = 0; i < n; i++) printf "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n-----END PGP PUBLIC KEY BLOCK-----\n" }' > "$blocks"
printf '\n%-30s %10s %10s\n' run seconds peak_KiB
while read -r name command; do
    rm -f "$data/out.copy"
    sync
    # shellcheck disable=SC2086
    read -r seconds rss _status < <(TMPDIR=$data "$build/measure" -o /dev/null -- $command)
    printf '%-30s %10.3f %10d\n' "$name" "$seconds" "$rss"
done <<EOT
text_${memory_mib}MiB_check $tool $text
text_${memory_mib}MiB_repair $tool $text $data/out.copy
empty_blobs_${empty_blobs}_check $tool $empty
empty_blobs_${empty_blobs}_repair $tool $empty $data/out.copy
empty_blocks_${empty_blocks}_check $tool $blocks
empty_blocks_${empty_blocks}_repair $tool $blocks $data/out.copy
empty_rows_${empty_rows}_check $tool $rows
empty_rows_${empty_rows}_repair $tool $rows $data/out.copy
certified_${certifications}_strict $tool --strict $certified
certified_${certifications}_strict_repair $tool --strict $certified $data/out.copy
EOT
rm -f "$data/out.copy"

# Signature verification on a real keyring (BENCH_VERIFY_KEYRING, default
# debian-keyring, about 50,000 signatures, most of them RSA-4096): --verify
# with one thread and with the default (one per processor), against the
# floor of Nettle's verify calls alone on the same signatures
# (bench/verify_floor, timed inside), and against Debian 13's gpg 2.4
# `--check-sigs` on the same file (once; BENCH_GPG=0 leaves it out). The
# counts are set beside gpg's: gpg does not list embedded primary-key
# bindings, which the tool counts. Then the key index's size on the largest
# bench keyring.
verify_keyring=${BENCH_VERIFY_KEYRING:-/usr/share/keyrings/debian-keyring.gpg}
gpg24=$(dirname "$0")/../.judges/debian13/bin/gpg
printf '\n%-30s %10s %9s %10s\n' run median_s ratio peak_KiB
results=$(mktemp -d)
cat "$verify_keyring" > /dev/null
# --verify with 1, 2 and 4 jobs and one per processor (the default).
cores=$(nproc)
verify_jobs=(1)
for jobs in 2 4 "$cores"; do
    [ "$jobs" -le "$cores" ] && [ "$jobs" -gt "${verify_jobs[-1]}" ] && verify_jobs+=("$jobs")
done
for _ in $(seq "$reps"); do
    for jobs in "${verify_jobs[@]}"; do
        read -r seconds rss _status < <("$build/measure" -o /dev/null -- "$tool" --verify --jobs "$jobs" "$verify_keyring")
        echo "$seconds $rss" >> "$results/jobs_$jobs"
    done
    read -r seconds _rest < <("$build/verify_floor" "$verify_keyring")
    echo "$seconds 0" >> "$results/floor"
done
floor=$(cut -d' ' -f1 "$results/floor" | median)
one=$(cut -d' ' -f1 "$results/jobs_1" | median)
default=$(cut -d' ' -f1 "$results/jobs_${verify_jobs[-1]}" | median)
gpg_s=
if [ "${BENCH_GPG:-1}" != 0 ] && [ -x "$gpg24" ]; then
    home=$(mktemp -d)
    cp "$verify_keyring" "$home/keyring.gpg"
    read -r gpg_s _rss _status < <("$build/measure" -o "$results/gpg" -- "$gpg24" --homedir "$home" --batch \
        --no-default-keyring --keyring "$home/keyring.gpg" --check-sigs --with-colons \
        --allow-weak-digest-algos --allow-weak-key-signatures)
    gpg_counts=$(awk -F: '/^(sig|rev):/ { n[$2]++ } END { printf "%d good, %d bad, %d without their key, %d errors", n["!"], n["-"], n["?"], n["%"] }' "$results/gpg")
    GNUPGHOME=$home gpgconf --kill all > /dev/null 2>&1 || true
    rm -rf "$home"
fi
awk -v t="$floor" 'BEGIN {printf "%-30s %10.4f %9s %10s\n", "verify_nettle_floor", t, "-", "-"}'
# Each with its ratio to the floor, its speed-up on one job, and that
# speed-up per job.
printf '%-30s %10s %9s %10s %9s %9s\n' run median_s ratio peak_KiB speed-up per_job
for jobs in "${verify_jobs[@]}"; do
    t=$(cut -d' ' -f1 "$results/jobs_$jobs" | median)
    k=$(cut -d' ' -f2 "$results/jobs_$jobs" | sort -n | tail -n 1)
    awk -v r="verify_jobs_$jobs" -v t="$t" -v f="$floor" -v k="$k" -v one="$one" -v n="$jobs" \
        'BEGIN {printf "%-30s %10.4f %9s %10d %9s %9.2f\n", r, t, sprintf("%.2fx", t / f), k,
                sprintf("%.2fx", one / t), one / t / n}'
done
if [ -n "$gpg_s" ]; then
    awk -v g="$gpg_s" -v a="$one" -v b="$default" 'BEGIN {
        printf "%-30s %10.4f %9s\n", "gpg_2.4_check_sigs", g, "-"
        printf "%-30s %10s %9s\n", "gpg/verify_jobs_1", "-", sprintf("%.1fx", g / a)
        printf "%-30s %10s %9s\n", "gpg/verify_jobs_default", "-", sprintf("%.1fx", g / b) }'
    echo "gpg 2.4 lists: $gpg_counts"
fi
"$tool" --verify "$verify_keyring" | sed -n 's/^Signatures verified : /the tool counts: /p'
echo "embedded primary-key bindings: $("$gpg24" --list-packets "$verify_keyring" 2>/dev/null | grep -c 'subpkt 32 ' || true)"
read -r keys octets < <("$build/verify_floor" --index "$data/keyring-${sizes[-1]}.gpg")
echo "key index of the ${sizes[-1]} MiB bench keyring: $keys keys, $octets octets"
rm -rf "$results"

# The worst case of --verify per MiB, with --jobs 1, on keyrings made to be
# slow or to hide a part from it (bench/make_hostile, BENCH_HOSTILE_MB
# mebibytes each, default 2): DSA and RSA keys at the caps with many
# signatures; certifications naming a key ID that 8 version-3 RSA keys of
# 16,384 bits share; the two drains of a keyblock's budget of work
# (certifications naming an RSA key of 16,384 bits by five unhashed
# issuers, or a key ID that nine version-3 ones share, then a grafted
# subkey); 45,000 identical version-3 keys that each certification's
# lookups walk; certifications after a subkey, each tried over every user
# ID (half the size in user IDs, half in certifications); and the two at
# once (a third each). Each signature's hash prefix is right, so each try
# costs its public-key operation. Set beside the verifying keyring's
# seconds per MiB. Each run is given BENCH_HOSTILE_SECONDS (default 300) at
# most; one stopped says so, and its figures are lower bounds.
hostile_mb=${BENCH_HOSTILE_MB:-2}
hostile_seconds=${BENCH_HOSTILE_SECONDS:-300}
printf '\n%-32s %10s %10s %9s\n' run seconds s_per_MiB vs_real
real_per_mib=$(awk -v t="$one" -v b="$(stat -c %s "$verify_keyring")" 'BEGIN {printf "%.4f", t / (b / 1048576)}')
awk -v t="$one" -v p="$real_per_mib" 'BEGIN {printf "%-32s %10.4f %10.4f %9s\n", "verify_real_keyring", t, p, "1.0x"}'
for kind in dsa rsa candidates drain-hints drain-candidates identical outside cubic; do
    "$build/make_hostile" "$kind" "$hostile_mb" "$data/hostile-$kind.gpg"
    read -r seconds _rss status < <("$build/measure" -o /dev/null -- timeout "$hostile_seconds" \
        "$tool" --verify --jobs 1 "$data/hostile-$kind.gpg")
    awk -v r="verify_hostile_$kind" -v t="$seconds" -v b="$(stat -c %s "$data/hostile-$kind.gpg")" -v p="$real_per_mib" \
        -v s="$status" 'BEGIN {x = t / (b / 1048576); printf "%-32s %10.4f %10.4f %9s%s\n", r, t, x, sprintf("%.1fx", x / p),
                                                        s == 124 ? " (stopped: not done)" : ""}'
    rm -f "$data/hostile-$kind.gpg"
done

# Lint on a key flooded with third-party certifications
# (bench/make_flooded, BENCH_FLOOD_CERTS of them, default 1,000,000, each
# by a key the file lacks): the check and the repair with --lint, and the
# repair with --lint --verify, time and peak memory, beside the plain
# check; then the same repairs of floods an attacker lays out to pass for
# the key's own or to hide their makers (forged self-certifications, the
# key's key ID behind random octets, makers named only unhashed), each
# with the octets of the copy it writes; and Debian 13's gpg 2.4
# `--check-sigs` on a tenth of the first flood (BENCH_GPG=0 leaves it out).
flood_certs=${BENCH_FLOOD_CERTS:-1000000}
"$build/make_flooded" "$flood_certs" "$data/flooded.gpg"
"$build/make_flooded" "$((flood_certs / 10))" "$data/flooded-tenth.gpg"
printf '\n%-36s %10s %10s %12s %12s\n' run seconds peak_KiB octets copy_octets
flood_run() {
    local run=$1 keyring=$2
    shift 2
    rm -f "$data/flooded-repaired.gpg"
    read -r seconds rss _status < <("$build/measure" -o /dev/null -- "$tool" "$@")
    local copy=-
    [ ! -f "$data/flooded-repaired.gpg" ] || copy=$(stat -c %s "$data/flooded-repaired.gpg")
    awk -v r="$run" -v t="$seconds" -v k="$rss" -v b="$(stat -c %s "$keyring")" -v c="$copy" \
        'BEGIN {printf "%-36s %10.4f %10d %12d %12s\n", r, t, k, b, c}'
}
flood_run flood_check "$data/flooded.gpg" "$data/flooded.gpg"
flood_run flood_lint_check "$data/flooded.gpg" --lint "$data/flooded.gpg"
flood_run flood_lint_repair "$data/flooded.gpg" --lint --strip -y "$data/flooded.gpg" "$data/flooded-repaired.gpg"
flood_run flood_lint_verify_repair "$data/flooded.gpg" \
    --lint --verify --strip -y "$data/flooded.gpg" "$data/flooded-repaired.gpg"
for layout in forged-self key-id unhashed; do
    "$build/make_flooded" --layout "$layout" "$flood_certs" "$data/flooded-$layout.gpg"
    flood_run "flood_${layout}_lint_repair" "$data/flooded-$layout.gpg" \
        --lint --strip -y "$data/flooded-$layout.gpg" "$data/flooded-repaired.gpg"
    flood_run "flood_${layout}_lint_verify_repair" "$data/flooded-$layout.gpg" \
        --lint --verify --strip -y "$data/flooded-$layout.gpg" "$data/flooded-repaired.gpg"
    rm -f "$data/flooded-$layout.gpg"
done
if [ "${BENCH_GPG:-1}" != 0 ] && [ -x "$gpg24" ]; then
    home=$(mktemp -d)
    cp "$data/flooded-tenth.gpg" "$home/keyring.gpg"
    # gpg's time grows with the square of the certifications: it is given
    # BENCH_GPG_FLOOD_SECONDS (default 600) at most.
    read -r seconds rss status < <("$build/measure" -o /dev/null -- timeout "${BENCH_GPG_FLOOD_SECONDS:-600}" \
        "$gpg24" --homedir "$home" --batch --no-default-keyring --keyring "$home/keyring.gpg" --check-sigs --with-colons)
    awk -v t="$seconds" -v k="$rss" -v b="$(stat -c %s "$data/flooded-tenth.gpg")" -v s="$status" \
        'BEGIN {printf "%-36s %10.4f %10d %12d %12s%s\n", "gpg_2.4_check_sigs_tenth", t, k, b, "-", s == 124 ? " (stopped: not done)" : ""}'
    GNUPGHOME=$home gpgconf --kill all > /dev/null 2>&1 || true
    rm -rf "$home"
fi
rm -f "$data/flooded.gpg" "$data/flooded-tenth.gpg" "$data/flooded-repaired.gpg"

# The reading budgets, at rest and then with two processes competing for
# the processors (BENCH_BUSY=0 leaves that out): the check, --strict and
# --json against the read floor, on the largest bench keyring and on a
# keyring of real keys (Debian's keyrings, BENCH_REAL_MB megabytes of them,
# default 500); the armored check against the binary one; keyboxd's
# database of a real GnuPG 2.4 home (BENCH_VERIFY_KEYRING imported by
# Debian 13's gpg) against the same keys in one file. Each is the minimum of
# BUDGET_REPS (default 11) interleaved runs, the run the machine disturbed
# least, with the peak resident memory of all of them.
budget_reps=${BUDGET_REPS:-11}
real=$data/real-${BENCH_REAL_MB:-500}.gpg
if [ ! -f "$real" ]; then
    real_keyrings=()
    for name in debian-keyring debian-nonupload debian-maintainers; do
        [ -f "/usr/share/keyrings/$name.gpg" ] && real_keyrings+=("/usr/share/keyrings/$name.gpg")
    done
    if [ ${#real_keyrings[@]} -gt 0 ]; then
        while [ "$(stat -c %s "$real" 2>/dev/null || echo 0)" -lt $((${BENCH_REAL_MB:-500} * 1000000)) ]; do
            cat "${real_keyrings[@]}" >> "$real"
        done
    fi
fi
kbxd_home=$data/keyboxd-home
if [ ! -f "$kbxd_home/public-keys.d/pubring.db" ] && [ -x "$gpg24" ]; then
    judges=$(dirname "$gpg24")
    rm -rf "$kbxd_home"
    mkdir -m 700 "$kbxd_home"
    printf 'use-keyboxd\nkeyboxd-program %s\n' "$judges/keyboxd" > "$kbxd_home/common.conf"
    "$gpg24" --homedir "$kbxd_home" --batch --agent-program "$judges/gpg-agent" --import "$verify_keyring" > /dev/null 2>&1 || true
    "$judges/gpg-connect-agent" --homedir "$kbxd_home" --no-autostart --keyboxd KILLKEYBOXD /bye > /dev/null 2>&1 || true
    "$judges/gpg-connect-agent" --homedir "$kbxd_home" --no-autostart KILLAGENT /bye > /dev/null 2>&1 || true
    for _ in $(seq 50); do [ -e "$kbxd_home/public-keys.d/pubring.db.lock" ] || break; sleep 0.1; done
fi
largest=$data/keyring-${sizes[-1]}
budget_runs() {
    cat <<EOT
bench_read_cat - cat $largest.gpg
bench_read_dd_256K - dd if=$largest.gpg of=/dev/null bs=256K
bench_read_dd_1M - dd if=$largest.gpg of=/dev/null bs=1M
bench_read_floor - fastest
bench_check bench_read_floor $tool $largest.gpg
bench_check_--strict bench_read_floor $tool --strict $largest.gpg
bench_check_--json bench_read_floor $tool --json $largest.gpg
bench_check_--lint bench_check $tool --lint $largest.gpg
armor_check bench_check $tool $largest.asc
EOT
    if [ -f "$real" ]; then
        cat <<EOT
real_read_cat - cat $real
real_read_dd_256K - dd if=$real of=/dev/null bs=256K
real_read_dd_1M - dd if=$real of=/dev/null bs=1M
real_read_floor - fastest
real_check real_read_floor $tool $real
real_check_--strict real_read_floor $tool --strict $real
real_check_--json real_read_floor $tool --json $real
real_check_--lint real_check $tool --lint $real
EOT
    fi
    if [ -f "$kbxd_home/public-keys.d/pubring.db" ]; then
        cat <<EOT
home_keys_in_one_file - $tool $verify_keyring
home_keyboxd_check home_keys_in_one_file $tool $kbxd_home/public-keys.d/pubring.db
EOT
    fi
}
competitors=()
stop_competitors() {
    [ ${#competitors[@]} -eq 0 ] || kill "${competitors[@]}" 2> /dev/null || true
    competitors=()
}
trap stop_competitors EXIT
for load in at_rest busy; do
    if [ "$load" = busy ]; then
        [ "${BENCH_BUSY:-1}" = 0 ] && break
        for _ in 1 2; do yes > /dev/null & competitors+=($!); done
    fi
    printf '\n%-8s %-24s %10s %9s %10s\n' load run min_s ratio peak_KiB
    results=$(mktemp -d)
    cat "$largest.gpg" "$largest.asc" > /dev/null
    [ -f "$real" ] && cat "$real" > /dev/null
    for _ in $(seq "$budget_reps"); do
        while read -r name _floor command; do
            [ "$command" = fastest ] && continue
            # shellcheck disable=SC2086
            read -r seconds rss _status < <("$build/measure" -o /dev/null -- $command)
            echo "$seconds $rss" >> "$results/$name"
        done < <(budget_runs)
    done
    # Each read floor: the fastest of its plain readers.
    while read -r name _floor command; do
        [ "$command" = fastest ] || continue
        cat "$results/${name%_floor}"_{cat,dd_256K,dd_1M} | sort -n | head -n 1 > "$results/$name"
    done < <(budget_runs)
    while read -r name floor _command; do
        t=$(cut -d' ' -f1 "$results/$name" | sort -n | head -n 1)
        k=$(cut -d' ' -f2 "$results/$name" | sort -n | tail -n 1)
        f=
        [ "$floor" != - ] && f=$(cut -d' ' -f1 "$results/$floor" | sort -n | head -n 1)
        awk -v l="$load" -v r="$name" -v t="$t" -v f="$f" -v k="$k" \
            'BEGIN {printf "%-8s %-24s %10.4f %9s %10d\n", l, r, t, f == "" ? "-" : sprintf("%.2fx", t / f), k}'
    done < <(budget_runs)
    rm -rf "$results"
    stop_competitors
done
