#!/usr/bin/env bash
# Upload figures of orvel-upload against the device simulator, each next to its reference from
# the same run (the machines are shared and noisy: the ratios are what counts).
#   1 GiB file to a sink device        vs socat -u -b 131072 file -> listener -> /dev/null
#   300 assets (600 files) to a device vs tar cf - | socat -b 131072 | tar xf -
#   the same batch to two devices at once  vs the same batch to one device
#   start -> first byte of 1009        median of 20 runs
#   peak RSS, 1 GiB and 5 GiB (sparse)  /usr/bin/time
# Timed runs are interleaved with their reference and the median of ORVEL_BENCH_RUNS is taken.
set -euo pipefail
bin=$(cd "${1:?usage: upload_bench.sh BIN_DIR WORK_DIR}" && pwd)
work=${2:?usage: upload_bench.sh BIN_DIR WORK_DIR}
runs=${ORVEL_BENCH_RUNS:-3}
mgmt=127.0.6.1 sink=127.0.6.2 store=127.0.6.3 start=127.0.6.4 ref=127.0.6.5 store2=127.0.6.6
sinkCode=135790 storeCode=246801 startCode=357912 store2Code=246802

mkdir -p "$work"
cd "$work"
# Batch journals of the runs stay in the work folder, not in the user's own state folder.
export XDG_STATE_HOME="$PWD/state"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }
calc() { echo "$1" | bc -l; }
verdict() {  # value op goal
    if [ "$(calc "$1 $2 $3")" = 1 ]; then echo met; else echo MISSED; fi
}
wait_listening() {
    for _ in $(seq 200); do grep -q 'listening on' "$1" 2>/dev/null && return 0; sleep 0.05; done
    echo "upload_bench: a simulator did not start: $1" >&2; cat "$1" >&2; exit 1
}
wait_port() {
    for _ in $(seq 200); do ss -ltn | grep -q "$1:$2 " && return 0; sleep 0.02; done
    echo "upload_bench: nothing listens on $1:$2" >&2; exit 1
}

# --- batches, made once in the build tree -----------------------------------------------------
mkbatch() { mkdir -p "$1/images" "$1/thumb" "$1/videos"; }
if [ ! -f big/images/big.jpg ]; then
    mkbatch big; truncate -s 1G big/images/big.jpg; head -c 20480 /dev/urandom > big/thumb/big.jpg
fi
if [ ! -f huge/images/huge.jpg ]; then
    mkbatch huge; truncate -s 5G huge/images/huge.jpg; head -c 20480 /dev/urandom > huge/thumb/huge.jpg
fi
if [ ! -f many/.done ]; then
    rm -rf many; mkbatch many
    for i in $(seq -w 1 300); do
        head -c 307200 /dev/urandom > "many/images/photo_$i.jpg"
        head -c 20480 /dev/urandom > "many/thumb/photo_$i.jpg"
    done
    touch many/.done
fi
if [ ! -f tiny/images/p.jpg ]; then
    mkbatch tiny; head -c 1000 /dev/urandom > tiny/images/p.jpg; head -c 100 /dev/urandom > tiny/thumb/p.jpg
fi

# --- simulators --------------------------------------------------------------------------------
"$bin/orvel-sim" mgmt --listen "$mgmt" --token "$sinkCode=BENCH-SINK@$sink" \
    --token "$storeCode=BENCH-STORE@$store" --token "$startCode=BENCH-START@$start" \
    --token "$store2Code=BENCH-STORE2@$store2" > mgmt.log 2>&1 &
pids+=($!)
"$bin/orvel-sim" device --listen "$sink" --sink > sink.log 2>&1 &
pids+=($!)
rm -rf store
"$bin/orvel-sim" device --listen "$store" --out store > store.log 2>&1 &
pids+=($!)
rm -rf store2
"$bin/orvel-sim" device --listen "$store2" --out store2 > store2.log 2>&1 &
pids+=($!)
wait_listening mgmt.log; wait_listening sink.log; wait_listening store.log; wait_listening store2.log

upload() {  # code folder [code...] -> seconds; every code is a device the batch goes to
    local s e codes=(--code "$1") folder=$2
    shift 2
    for c in "$@"; do codes+=(--code "$c"); done
    s=$(now)
    if ! ORVEL_HOST_AUTO=$mgmt "$bin/orvel-upload" "${codes[@]}" --folder "$folder" > upload.out 2> upload.err; then
        echo "upload_bench: orvel-upload failed" >&2; cat upload.err >&2; exit 1
    fi
    e=$(now)
    calc "$e - $s"
}
socat_file() {  # file -> seconds
    local s e l
    socat -u -b 131072 TCP-LISTEN:18081,bind="$ref",reuseaddr /dev/null & l=$!
    wait_port "$ref" 18081
    s=$(now)
    socat -u -b 131072 "$1" TCP:"$ref":18081
    wait "$l" || true
    e=$(now)
    calc "$e - $s"
}
tar_socat() {  # folder -> seconds
    local s e l
    rm -rf tarout; mkdir tarout
    socat -u -b 131072 TCP-LISTEN:18082,bind="$ref",reuseaddr STDOUT | tar xf - -C tarout & l=$!
    wait_port "$ref" 18082
    s=$(now)
    tar cf - -C "$1" images thumb videos | socat -u -b 131072 STDIN TCP:"$ref":18082
    wait "$l" || true
    e=$(now)
    calc "$e - $s"
}

echo "== orvel-upload benchmarks (median of $runs interleaved runs each)"

# --- 1 GiB to the sink -------------------------------------------------------------------------
ours=(); refs=()
for _ in $(seq "$runs"); do
    refs+=("$(socat_file big/images/big.jpg)")
    ours+=("$(upload "$sinkCode" big)")
done
o=$(printf '%s\n' "${ours[@]}" | median); r=$(printf '%s\n' "${refs[@]}" | median)
bytes=$((1073741824 + 20480))
ratio=$(calc "$r / $o")
printf '1 GiB file to sink device: orvel-upload %.2f GB/s (%.3f s) | socat reference %.2f GB/s (%.3f s) | ratio %.2f (goal >= 1.2: %s)\n' \
    "$(calc "$bytes / $o / 1000000000")" "$o" "$(calc "1073741824 / $r / 1000000000")" "$r" "$ratio" "$(verdict "$ratio" '>=' 1.2)"
sinkAlone=$("$bin/orvel-sim-sink-sender" "$sink" 1024)
echo "   sink alone (orvel-sim-sink-sender, 1 GiB): $sinkAlone"

# --- 300 assets, 600 files ---------------------------------------------------------------------
ours=(); refs=()
for _ in $(seq "$runs"); do
    refs+=("$(tar_socat many)")
    rm -rf store/*
    ours+=("$(upload "$storeCode" many)")
done
o=$(printf '%s\n' "${ours[@]}" | median); r=$(printf '%s\n' "${refs[@]}" | median)
stored=$(find store -type f | wc -l)
ratio=$(calc "$r / $o")
printf '300 assets (600 files, 96 MB) to a storing device: orvel-upload %.3f s | tar|socat|tar reference %.3f s | ratio %.2f (goal >= 0.8: %s); files stored: %d\n' \
    "$o" "$r" "$ratio" "$(verdict "$ratio" '>=' 0.8)" "$stored"
rm -rf store/* tarout

# --- the same batch to two devices at once -----------------------------------------------------
# One engine per device on orvel-upload's one loop: the throughput of both together against one.
ones=(); twos=()
for _ in $(seq "$runs"); do
    rm -rf store/* store2/*
    ones+=("$(upload "$storeCode" many)")
    rm -rf store/* store2/*
    twos+=("$(upload "$storeCode" many "$store2Code")")
done
o1=$(printf '%s\n' "${ones[@]}" | median); o2=$(printf '%s\n' "${twos[@]}" | median)
stored2=$(find store2 -type f | wc -l)
printf '300 assets to two storing devices at once: %.3f s | to one device %.3f s | throughput two / one %.2f; files stored on the second: %d\n' \
    "$o2" "$o1" "$(calc "2 * $o1 / $o2")" "$stored2"
rm -rf store/* store2/*

# --- start to first byte of 1009 ---------------------------------------------------------------
line=$("$bin/orvel-upload-start-bench" "$bin/orvel-upload" "$mgmt" "$start" tiny 20 "$startCode")
med=$(echo "$line" | sed -E 's/.*median ([0-9.]+) ms.*/\1/')
echo "$line (goal < 50 ms: $(verdict "$med" '<' 50))"

# --- peak resident memory ----------------------------------------------------------------------
rss() {  # code folder -> KiB
    ORVEL_HOST_AUTO=$mgmt /usr/bin/time -f '%M' -o rss.txt "$bin/orvel-upload" --code "$1" --folder "$2" \
        > upload.out 2> upload.err || { echo "upload_bench: orvel-upload failed" >&2; cat upload.err >&2; exit 1; }
    cat rss.txt
}
r1=$(rss "$sinkCode" big); r5=$(rss "$sinkCode" huge); rm=$(rss "$storeCode" many); rm -rf store/*
printf 'peak RSS of orvel-upload: 1 GiB %.1f MiB, 5 GiB %.1f MiB, 600 files %.1f MiB (goal <= 24 MiB, flat: %s)\n' \
    "$(calc "$r1 / 1024")" "$(calc "$r5 / 1024")" "$(calc "$rm / 1024")" \
    "$(verdict "$(calc "($r1 <= 24576) && ($r5 <= 24576) && ($r5 - $r1 <= 1024)")" '==' 1)"

# --- many small files: 600, 5,000 and 50,000 (pictures of 2 KB with thumbnails of 200 B) --------
# Every per-file step must cost the same at any batch size: time per file within 1.5x across the
# three sizes, 50,000 files at >= 0.25x tar | socat | tar, peak RSS <= 64 MiB.
smallbatch() {  # name pictures
    [ -f "$1/.done" ] && return 0
    rm -rf "$1"; mkbatch "$1"
    # One process per folder instead of one per file: split cuts a random stream into files.
    head -c $(($2 * 2048)) /dev/urandom > "$1/all"; split -b 2048 -a 5 -d --additional-suffix=.jpg "$1/all" "$1/images/p_"
    head -c $(($2 * 200)) /dev/urandom > "$1/all"; split -b 200 -a 5 -d --additional-suffix=.jpg "$1/all" "$1/thumb/p_"
    rm "$1/all"; touch "$1/.done"
}
smallbatch small600 300; smallbatch small5k 2500; smallbatch small50k 25000
declare -A perFile
for b in small600:600 small5k:5000 small50k:50000; do
    name=${b%%:*} files=${b##*:}
    ours=()
    for _ in $(seq "$runs"); do ours+=("$(upload "$sinkCode" "$name")"); done
    o=$(printf '%s\n' "${ours[@]}" | median)
    perFile[$name]=$(calc "$o / $files * 1000000")
    printf '%6d small files to sink device: orvel-upload %.3f s, %.1f us per file\n' "$files" "$o" "${perFile[$name]}"
done
# The device's own floor: a minimal client that does only what the contract needs per file.
floor=$("$bin/orvel-sim-sink-sender" "$sink" --small 5000)
floorUs=$(echo "$floor" | sed -E 's/.*= ([0-9.]+) us per file/\1/')
printf '   %s | orvel-upload at 5,000 files / floor: %.2f\n' "$floor" "$(calc "${perFile[small5k]} / $floorUs")"
lo=$(printf '%s\n' "${perFile[@]}" | sort -g | head -1); hi=$(printf '%s\n' "${perFile[@]}" | sort -g | tail -1)
spread=$(calc "$hi / $lo")
printf 'time per file, slowest / fastest of the three: %.2f (goal <= 1.5: %s)\n' "$spread" "$(verdict "$spread" '<=' 1.5)"
ours=(); refs=()
for _ in $(seq "$runs"); do
    refs+=("$(tar_socat small50k)")
    ours+=("$(upload "$sinkCode" small50k)")
done
o=$(printf '%s\n' "${ours[@]}" | median); r=$(printf '%s\n' "${refs[@]}" | median)
ratio=$(calc "$r / $o")
printf '50,000 small files: orvel-upload %.3f s | tar|socat|tar reference %.3f s | ratio %.2f (goal >= 0.25: %s)\n' \
    "$o" "$r" "$ratio" "$(verdict "$ratio" '>=' 0.25)"
rm -rf tarout
r50=$(rss "$sinkCode" small50k)
printf 'peak RSS of orvel-upload, 50,000 small files: %.1f MiB (goal <= 64 MiB: %s)\n' \
    "$(calc "$r50 / 1024")" "$(verdict "$r50" '<=' 65536)"
