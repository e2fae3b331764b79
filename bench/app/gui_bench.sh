#!/usr/bin/env bash
# Benchmarks of the window (not tests): each figure is printed next to its reference.
#  1. An upload through the GUI (window open, progress drawing, software GL) against orvel-upload
#     on the same batch and the same sink device; goal: GUI throughput >= 0.9 of the CLI's.
#  2. A folder of 1,000 pictures of 4000 x 3000: time from choosing it until every visible tile
#     shows its picture (goal < 5 s), frames while decoding, peak RSS (goal < 600 MiB).
#  3. A grid of 20,000 small pictures next to one of 1,000: time to first tiles, frame times
#     while the wheel scrolls through the whole grid (goal p99 < 16.7 ms), peak RSS.
# Usage: bench/app/gui_bench.sh BIN_DIR [WORK_DIR]
# GUI_BENCH_PARTS picks parts ("upload big grid", the default, runs all three).
set -euo pipefail
bin=$(cd "${1:?usage: $0 BIN_DIR [WORK_DIR]}" && pwd)
work=${2:-${TMPDIR:-/tmp}/orvel-gui-bench}
# Loopback addresses may be moved (several benches can share a machine).
mgmt_addr=${ORVEL_BENCH_MGMT_ADDR:-127.0.8.240}
device_addr=${ORVEL_BENCH_DEVICE_ADDR:-127.0.8.241}
code=424242
parts=" ${GUI_BENCH_PARTS:-upload big grid} "
want() { [[ $parts == *" $1 "* ]]; }
mkdir -p "$work"
work=$(cd "$work" && pwd)

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

wait_for() {  # wait_for SECONDS COMMAND...
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    until "$@"; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.05
    done
}

# A virtual display of our own.
rm -f "$work/display"
Xvfb -displayfd 1 -screen 0 1400x900x24 -nolisten tcp >"$work/display" 2>/dev/null &
pids+=($!)
wait_for 10 test -s "$work/display"
export DISPLAY=:$(head -1 "$work/display")
wait_for 10 xdpyinfo >/dev/null 2>&1 || { echo "gui_bench: the virtual display $DISPLAY does not answer" >&2; exit 1; }
export LIBGL_ALWAYS_SOFTWARE=1

# Simulators: the management server, and a device that keeps nothing (--sink).
"$bin/orvel-sim" mgmt --listen $mgmt_addr --token "$code=bench@$device_addr" --heartbeat-ms 0 \
    >"$work/mgmt.out" 2>&1 &
pids+=($!)
"$bin/orvel-sim" device --listen $device_addr --out "$work/device" --sink --heartbeat-ms 0 \
    >"$work/device.out" 2>&1 &
pids+=($!)
wait_for 10 grep -q "listening on" "$work/mgmt.out"
wait_for 10 grep -q "listening on" "$work/device.out"
export ORVEL_HOST_AUTO=$mgmt_addr

# Milliseconds between the first lines holding two texts in an app_log.txt.
log_ms() {  # log_ms FILE FROM_TEXT TO_TEXT
    python3 - "$@" <<'EOF'
import sys, datetime
path, a, b = sys.argv[1:4]
def stamp(line):
    t = line.split(": ", 1)[0]
    fmt = "%Y-%m-%d %H:%M:%S.%f"
    return datetime.datetime.strptime(t if "." in t else t + ".0", fmt)
ta = tb = None
for line in open(path, encoding="utf-8", errors="replace"):
    if ta is None and a in line: ta = stamp(line)
    if ta is not None and tb is None and b in line: tb = stamp(line)
print(int((tb - ta).total_seconds() * 1000) if ta and tb else -1)
EOF
}

window_id() { xdotool search --onlyvisible --name '^orvel$' 2>/dev/null | head -1; }
has_window() { [ -n "$(window_id)" ]; }

# The window's host in a folder of its own (the app writes app_log.txt into its working folder).
start_gui() {  # start_gui DIR BATCH
    local dir=$1 batch=$2
    rm -rf "$dir"
    mkdir -p "$dir/stubs"
    printf '#!/bin/sh\necho %s\n' "$batch" >"$dir/stubs/zenity"
    chmod +x "$dir/stubs/zenity"
    (cd "$dir" && PATH="$dir/stubs:$PATH" ORVEL_ENGINE_DEBUG=1 exec "$bin/orvel" >"$dir/host.out" 2>"$dir/host.err") &
    gui=$!
    pids+=($gui)
    wait_for 20 has_window
    win=$(window_id)
    xdotool mousemove --window "$win" 640 370 click 1
    xdotool type --delay 20 "$code"
    xdotool mousemove --window "$win" 640 454 click 1
    wait_for 20 grep -q "cmd : " "$dir/app_log.txt"
    sleep 0.3  # the connected view's first frame
    chosen=$(date +%s%N)
    xdotool mousemove --window "$win" 1023 678 click 1
    wait_for 60 grep -q "子文件夹下的文件: " "$dir/app_log.txt"
}

stop_gui() {
    kill "$gui" 2>/dev/null || true
    wait "$gui" 2>/dev/null || true
}

# ------------------------------------------------------------------ 1. GUI upload vs orvel-upload
if want upload; then
batch=$work/upload-batch
if [ ! -d "$batch/images" ]; then
    mkdir -p "$batch.tmp/images" "$batch.tmp/thumb"
    for i in $(seq 1 16); do
        head -c $((48 * 1024 * 1024)) /dev/urandom >"$batch.tmp/images/p$i.jpg"
        head -c $((256 * 1024)) /dev/urandom >"$batch.tmp/thumb/p$i.jpg"
    done
    mv "$batch.tmp" "$batch"
fi
bytes=$(du -sb "$batch" | cut -f1)

runs=3
cli_best=0
for run in $(seq $runs); do
    rm -rf "$work/cli" && mkdir -p "$work/cli"
    (cd "$work/cli" && "$bin/orvel-upload" --code $code --folder "$batch" >/dev/null 2>&1)
    ms=$(log_ms "$work/cli/app_log.txt" "从异步队列中取到item" "发送完成")
    [ "$ms" -gt 0 ] && { [ "$cli_best" -eq 0 ] || [ "$ms" -lt "$cli_best" ]; } && cli_best=$ms
done

gui_best=0
for run in $(seq $runs); do
    start_gui "$work/gui" "$batch"
    # Let the "folder chosen" bar run out: its animation is not part of an upload's drawing.
    sleep 2.5
    xdotool mousemove --window "$win" 1185 678 click 1
    xdotool mousemove --window "$win" 5 700
    wait_for 300 grep -q "发送完成" "$work/gui/app_log.txt"
    ms=$(log_ms "$work/gui/app_log.txt" "上传按钮被点击" "发送完成")
    [ "$ms" -gt 0 ] && { [ "$gui_best" -eq 0 ] || [ "$ms" -lt "$gui_best" ]; } && gui_best=$ms
    stop_gui
done
frames=$(grep -o "orvel engine: [0-9]* frames.*" "$work/gui/host.err" || echo "frames: n/a")

echo
echo "GUI upload, $((bytes / 1048576)) MiB in 16 assets to a sink device (best of $runs):"
awk -v c="$cli_best" -v g="$gui_best" -v b="$bytes" 'BEGIN {
    printf "  orvel-upload (reference)  %8.1f MiB/s   (%d ms)\n", b / 1048576 / (c / 1000), c
    printf "  window open, drawing      %8.1f MiB/s   (%d ms)\n", b / 1048576 / (g / 1000), g
    printf "  ratio GUI / CLI           %8.2f         goal >= 0.90\n", c / g
}'
echo "  last GUI run: $frames"
fi

placeholders() {  # number of sampled visible tiles that still show the placeholder
    import -window "$win" "$work/shot.png" 2>/dev/null || { echo 99; return; }
    local n=0 p
    for y in 230 470; do
        for x in 90 330 570 810 1050; do
            p=$(convert "$work/shot.png" -format "%[pixel:p{$x,$y}]" info:)
            [ "$p" = "srgb(238,238,241)" ] && n=$((n + 1))
        done
    done
    echo $n
}

# ------------------------------------------------------------------ 2. 1,000 pictures of 4000 x 3000
if want big; then
big=$work/big-folder
if [ ! -d "$big/images" ]; then
    mkdir -p "$big.tmp/images" "$big.tmp/thumb"
    convert -size 4000x3000 plasma:fractal -quality 85 "$big.tmp/one.jpg"
    for i in $(seq -w 1 1000); do ln "$big.tmp/one.jpg" "$big.tmp/images/p$i.jpg"; done
    rm "$big.tmp/one.jpg"
    mv "$big.tmp" "$big"
fi

start_gui "$work/gui-big" "$big"
listed=$(date +%s%N)
until [ "$(placeholders)" -eq 0 ]; do
    [ $(( ($(date +%s%N) - listed) / 1000000000 )) -lt 120 ] || break
done
drawn=$(date +%s%N)
hwm_visible=$(awk '/VmHWM/ {print $2}' /proc/$gui/status)
# Scroll through the whole grid: every picture is asked for once.
for _ in $(seq 60); do xdotool mousemove --window "$win" 640 300 click --repeat 10 --delay 15 5; done
sleep 3
hwm=$(awk '/VmHWM/ {print $2}' /proc/$gui/status)
responsive=no
xdotool mousemove --window "$win" 1248 28
sleep 0.5
import -window "$win" "$work/shot.png" && responsive=yes
stop_gui
frames=$(grep -o "orvel engine: [0-9]* frames.*" "$work/gui-big/host.err" || echo "frames: n/a")

echo
echo "Folder of 1,000 pictures of 4000 x 3000:"
awk -v l="$listed" -v d="$drawn" 'BEGIN {
    printf "  listed -> visible tiles drawn  %6.2f s     goal < 5 s\n", (d - l) / 1e9 }'
echo "  peak RSS, visible tiles        $((hwm_visible / 1024)) MiB"
echo "  peak RSS, after scrolling all  $((hwm / 1024)) MiB     goal < 600 MiB"
echo "  window answered after scrolling: $responsive; $frames"
fi

# ------------------------------------------------------------------ 3. a grid of 20,000 pictures
if want grid; then
# A few small JPEGs of different sizes and their 64 x 64 thumbnails, linked under 20,000 names
# (every name is its own tile and its own decode).
make_grid() {  # make_grid DIR COUNT
    local dir=$1 count=$2
    [ -d "$dir/images" ] && return
    rm -rf "$dir.tmp"
    mkdir -p "$dir.tmp/src" "$dir.tmp/images" "$dir.tmp/thumb"
    local i=0
    for size in 640x480 800x600 1024x768 480x640 1200x900 320x240; do
        convert -size "$size" plasma:fractal -quality 80 "$dir.tmp/src/p$i.jpg"
        convert "$dir.tmp/src/p$i.jpg" -resize 64x64 "$dir.tmp/src/t$i.jpg"
        i=$((i + 1))
    done
    python3 - "$dir.tmp" "$count" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for n in range(count):
    name = "p%05d.jpg" % n
    os.link(os.path.join(root, "src", "p%d.jpg" % (n % 6)), os.path.join(root, "images", name))
    os.link(os.path.join(root, "src", "t%d.jpg" % (n % 6)), os.path.join(root, "thumb", name))
PY
    rm -rf "$dir.tmp/src"
    mv "$dir.tmp" "$dir"
}

# p50 and p99 (milliseconds) of one kind of frame times between two wall-clock moments.
percentiles() {  # percentiles FILE LABEL FROM_MS TO_MS
    python3 - "$@" <<'PY'
import sys
path, label, a, b = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
v = sorted(int(us) / 1000 for l, ms, us in (line.split() for line in open(path))
           if l == label and a <= int(ms) <= b)
q = lambda p: v[min(len(v) - 1, int(p * len(v)))] if v else -1
print("%d %.2f %.2f %.2f" % (len(v), q(0.5), q(0.99), v[-1] if v else -1))
PY
}

declare -A grid_report
for count in ${GRID_COUNTS:-1000 20000}; do
    folder=$work/grid-$count
    make_grid "$folder" "$count"
    rm -f "$work/frames-$count.txt"
    export ORVEL_ENGINE_FRAME_TIMES=$work/frames-$count.txt
    start_gui "$work/gui-grid-$count" "$folder"
    unset ORVEL_ENGINE_FRAME_TIMES
    xdotool mousemove --window "$win" 5 700
    until [ "$(placeholders)" -eq 0 ]; do
        [ $(( ($(date +%s%N) - chosen) / 1000000000 )) -lt 60 ] || break
    done
    first=$(( ($(date +%s%N) - chosen) / 1000000 ))
    hwm_first=$(awk '/VmHWM/ {print $2}' /proc/$gui/status)
    # The wheel through the whole grid: 240 px a row, 120 px a wheel step; a tenth more to be
    # sure of the end (the last screenshot shows it).
    clicks=$(( (count / 5) * 240 / 120 * 11 / 10 ))
    xdotool mousemove --window "$win" 640 300
    from=$(date +%s%3N)
    for _ in $(seq $((clicks / 100))); do xdotool click --repeat 100 --delay 4 5; done
    to=$(date +%s%3N)
    sleep 1
    import -window "$win" "$work/grid-$count-end.png" || true
    hwm=$(awk '/VmHWM/ {print $2}' /proc/$gui/status)
    stop_gui
    read -r n_ui p50_ui p99_ui max_ui <<<"$(percentiles "$work/frames-$count.txt" ui "$from" "$to")"
    read -r n_pr p50_pr p99_pr max_pr <<<"$(percentiles "$work/frames-$count.txt" present "$from" "$to")"
    grid_report[$count]=$(printf "%6d  %6.2f s  %6d  %6.2f %6.2f %6.2f  %6.2f %6.2f %6.2f  %6d MiB  %6d MiB  %5.1f s" \
        "$count" "$(echo "$first / 1000" | bc -l)" "$n_ui" "$p50_ui" "$p99_ui" "$max_ui" \
        "$p50_pr" "$p99_pr" "$max_pr" $((hwm_first / 1024)) $((hwm / 1024)) \
        "$(echo "($to - $from) / 1000" | bc -l)")
done

echo
echo "Grid of small pictures, scrolled through with the wheel (frame times in ms: UI thread"
echo "building, main thread presenting; goal p99 < 16.7 for both):"
echo "  tiles   first     frames  ui p50    p99    max  pres p50  p99    max   RSS first   RSS peak   scroll"
[ -z "${grid_report[1000]:-}" ] || echo "  ${grid_report[1000]}   (reference)"
[ -z "${grid_report[20000]:-}" ] || echo "  ${grid_report[20000]}"
echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
