#!/usr/bin/env bash
# Opens the orvel window against the simulators: a management server and a device on loopback,
# a generated sample batch, and the code to type. The simulators stop when the window closes.
#   scripts/demo-gui.sh [--preset linux] [--dir DIR] [--code CODE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=linux
dir=${TMPDIR:-/tmp}/orvel-demo-gui
code=135790
mgmt_addr=127.0.8.200
device_addr=127.0.8.201

while [ $# -gt 0 ]; do
    case "$1" in
        --preset) preset=$2; shift 2 ;;
        --dir) dir=$2; shift 2 ;;
        --code) code=$2; shift 2 ;;
        *) echo "usage: $0 [--preset linux] [--dir DIR] [--code CODE]" >&2; exit 1 ;;
    esac
done

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "demo-gui: no display; run scripts/demo.sh for the headless demo" >&2
    exit 1
fi

bin=$root/build/$preset/bin
if [ ! -x "$bin/orvel" ] || [ ! -f "$bin/data/app.so" ] || [ ! -x "$bin/orvel-sim" ]; then
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j 2 --target orvel app orvel-sim
fi

mkdir -p "$dir"
batch=$dir/batch
if [ ! -d "$batch/images" ]; then
    echo "demo-gui: generating a sample batch in $batch ..."
    "$bin/orvel-sim" batch --out "$batch.tmp" --pictures 14 --videos 2 --unicode >/dev/null
    mv "$batch.tmp" "$batch"
fi
rm -rf "$dir/device"

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

wait_listening() {
    for _ in $(seq 100); do
        grep -q "listening on" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "demo-gui: a simulator did not start:" >&2
    cat "${1%.out}.err" >&2
    exit 1
}

"$bin/orvel-sim" mgmt --listen "$mgmt_addr" --token "$code=demo-device@$device_addr" \
    >"$dir/mgmt.out" 2>"$dir/mgmt.err" &
pids+=($!)
"$bin/orvel-sim" device --listen "$device_addr" --out "$dir/device" --delay-reply 40 \
    >"$dir/device.out" 2>"$dir/device.err" &
pids+=($!)
wait_listening "$dir/mgmt.out"
wait_listening "$dir/device.out"

cat <<EOF

  orvel demo
  ----------
  invitation code to type:  $code
  folder to choose:         $batch
  the device stores into:   $dir/device
  log of the app:           $dir/app_log.txt

EOF

# The app writes app_log.txt into its working directory; the host finds data/ beside itself.
cd "$dir"
ORVEL_HOST_AUTO=$mgmt_addr "$bin/orvel" "$@"
