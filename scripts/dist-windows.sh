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
if [ -f "$bin/orvel-upload.exe" ]; then
    cp "$bin/orvel-upload.exe" "$out/orvel/"
else
    echo "dist-windows: warning: no orvel-upload.exe in $bin" >&2
fi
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
# Debug information stays in the build tree; what ships is stripped, the compiler's runtime DLLs
# included (libstdc++-6.dll alone carries some 20 MB of it).
strip=x86_64-w64-mingw32-strip
if ! command -v "$strip" >/dev/null; then
    echo "dist-windows: $strip is missing (binutils-mingw-w64-x86-64)" >&2
    exit 1
fi
find "$out/orvel" \( -name '*.exe' -o -name '*.dll' -o -name app.so \) -exec "$strip" --strip-debug {} +
(cd "$out" && zip -qr orvel-windows.zip orvel)
echo "$out/orvel-windows.zip"
