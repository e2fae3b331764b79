#!/usr/bin/env bash
# Packs the Windows build's distributable folder into a zip.
#   dist-windows.sh BUILD_DIR     -> BUILD_DIR/dist/orvel-windows.zip
set -euo pipefail
build=$(cd "${1:?usage: dist-windows.sh BUILD_DIR}" && pwd)
bin=$build/bin
out=$build/dist
if [ ! -f "$bin/orvel.exe" ]; then
    echo "dist-windows: $bin/orvel.exe was not built (it needs the engine's Windows build)" >&2
    exit 1
fi
rm -rf "$out/orvel" "$out/orvel-windows.zip"
mkdir -p "$out/orvel"
cp "$bin/orvel.exe" "$out/orvel/"
for dll in "$bin"/*.dll; do
    case "$(basename "$dll")" in
    win_*) ;; # test doubles
    *) cp "$dll" "$out/orvel/" ;;
    esac
done
if [ -d "$bin/data" ]; then
    cp -r "$bin/data" "$out/orvel/data"
else
    echo "dist-windows: warning: no data folder in $bin" >&2
fi
(cd "$out" && zip -qr orvel-windows.zip orvel)
echo "$out/orvel-windows.zip"
