#!/usr/bin/env bash
# Reads the runner's resources back out of an executable with icoutils and checks them.
#   check_resources.sh PROGRAM.exe
set -euo pipefail
exe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_resources: $*" >&2; exit 1; }

listing=$(wrestool -l "$exe")
grep -q -- "--type=14 --name=101 " <<<"$listing" || fail "no icon group 101: $listing"
grep -q -- "--type=24 --name=1 " <<<"$listing" || fail "no manifest 1: $listing"
grep -q -- "--type=16 --name=1 " <<<"$listing" || fail "no version resource: $listing"

wrestool -x --type=14 --name=101 -o "$work/app.ico" "$exe"
icons=$(icotool -l "$work/app.ico" | sed -E 's/.*--width=([0-9]+) --height=([0-9]+) --bit-depth=([0-9]+).*/\1x\2x\3/' | sort)
expected=$(printf '%s\n' 16x16x32 16x16x4 16x16x8 256x256x32 32x32x32 32x32x4 32x32x8 48x48x32 48x48x4 48x48x8 | sort)
[ "$icons" = "$expected" ] || fail "icon images differ: $(echo $icons)"
# The large image is stored as PNG.
icotool -x --width=256 -o "$work/large.png" "$work/app.ico"
[ "$(head -c 8 "$work/large.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    fail "256x256 image is not a PNG"

manifest=$(wrestool -x --raw --type=24 --name=1 "$exe")
for needle in 'level="asInvoker"' 'uiAccess="false"' '>PerMonitorV2<' \
    '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' '{1f676c76-80e1-4239-95bb-83d0f6d0da78}' \
    '{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}' '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}'; do
    grep -qF -- "$needle" <<<"$manifest" || fail "manifest lacks $needle"
done

# Version strings are UTF-16 in the resource.
version=$(wrestool -x --raw --type=16 --name=1 "$exe" | iconv -f UTF-16LE -t UTF-8 | tr '\0' '\n')
for needle in 040904e4 4.8.9+47 orvel.exe FileDescription ProductName CompanyName LegalCopyright; do
    grep -qF -- "$needle" <<<"$version" || fail "version resource lacks $needle"
done
echo "resources ok"
