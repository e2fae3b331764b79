#!/usr/bin/env bash
# Sink throughput of the device simulator next to the raw reference from the same run:
# socat -u -b 131072 of a 1 GiB file into a listener that writes to /dev/null.
set -euo pipefail
bin=${1:?usage: sink_bench.sh BIN_DIR [ADDR]}
addr=${2:-127.0.2.200}
work=$(mktemp -d)
trap 'kill $dev $lis 2>/dev/null || true; rm -rf "$work"' EXIT

head -c 1073741824 /dev/zero > "$work/big"

socat -u -b 131072 TCP-LISTEN:18081,bind="$addr",reuseaddr /dev/null & lis=$!
for _ in $(seq 100); do ss -ltn | grep -q "$addr:18081" && break; sleep 0.05; done
t0=$(date +%s.%N)
socat -u -b 131072 "$work/big" TCP:"$addr":18081
wait $lis || true
t1=$(date +%s.%N)
ref=$(echo "1.073741824 / ($t1 - $t0)" | bc -l)

"$bin/orvel-sim" device --listen "$addr" --sink > "$work/dev.out" & dev=$!
for _ in $(seq 100); do grep -q listening "$work/dev.out" 2>/dev/null && break; sleep 0.05; done
line=$("$bin/orvel-sim-sink-sender" "$addr" 1024)
sim=$(echo "$line" | sed -E 's/.*= ([0-9.]+) GB\/s/\1/')
printf 'socat reference: %.2f GB/s\n%s\nratio sink/reference: %.2f\n' "$ref" "$line" \
    "$(echo "$sim / $ref" | bc -l)"
