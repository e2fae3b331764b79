#!/usr/bin/env bash
# The main job on its embedded default: simulated management server and device on loopback,
# a freshly made sample batch, and one upload. Opens the window when a display exists.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/linux/bin"
work="$root/build/demo"
code=${ORVEL_DEMO_CODE:-482913}
mgmt=127.0.7.1
device=127.0.7.2

if [ -n "${DISPLAY:-}" ] && [ -x "$root/scripts/demo-gui.sh" ] && [ -x "$bin/orvel" ] && [ -z "${ORVEL_DEMO_HEADLESS:-}" ]; then
    exec "$root/scripts/demo-gui.sh"
fi

rm -rf "$work"
mkdir -p "$work"
cd "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

wait_listening() {  # file
    for _ in $(seq 100); do
        grep -q 'listening on' "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "demo: a simulator did not start; see $1" >&2
    cat "$1" >&2
    exit 1
}

echo "== making a sample batch (pictures, thumbnails and a short video)"
"$bin/orvel-sim" batch --out batch --pictures 6 --videos 1 --unicode >/dev/null

echo "== starting the simulated management server ($mgmt:8083) and device ($device:8081)"
"$bin/orvel-sim" device --listen "$device" --out device-files > device.log 2>&1 &
pids+=($!)
"$bin/orvel-sim" mgmt --listen "$mgmt" --token "$code=DEMO-DEVICE-01@$device" > mgmt.log 2>&1 &
pids+=($!)
wait_listening device.log
wait_listening mgmt.log

echo "== uploading with invitation code $code"
ORVEL_HOST_AUTO=$mgmt "$bin/orvel-upload" --code "$code" --folder "$work/batch" --receipt receipt.json

echo "== where the device stored the files"
mismatch=0
while IFS=$'\t' read -r source kind name; do
    stored="device-files/$kind/$name"
    if cmp -s "$source" "$stored"; then verdict=identical; else verdict=DIFFERENT; mismatch=1; fi
    printf '%-40s -> %-52s %s\n' "${source#"$work"/}" "$stored" "$verdict"
done < <(jq -r '.assets[].files[] | [.source, .kind, .deviceName] | @tsv' receipt.json)
echo "log: $work/app_log.txt"
if [ "$mismatch" -ne 0 ]; then
    echo "demo: some files differ from their originals" >&2
    exit 1
fi
echo "== every file arrived byte-identical"
