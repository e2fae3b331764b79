#!/usr/bin/env bash
# Builds the Windows installer from the folder that dist-windows.sh lays out (stripped, as it
# ships) with wixl, without any Windows tool.
#   dist-msi.sh BUILD_DIR [--version X.Y.Z.W] [--out FILE | --out-dir DIR]
#     -> BUILD_DIR/dist/orvel-<version>-x64.msi (or DIR/orvel-<version>-x64.msi, or FILE)
# The version is the CMake project's unless given (tests build a "newer" package that way).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: dist-msi.sh BUILD_DIR [--version V] [--out FILE | --out-dir DIR]}" && pwd)
shift
version=
out=
out_dir=
while [ $# -gt 0 ]; do
    case "$1" in
    --version) version=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --out-dir) out_dir=$2; shift 2 ;;
    *) echo "dist-msi: unknown option $1" >&2; exit 2 ;;
    esac
done
if [ -z "$version" ]; then
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
fi
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+(\.[0-9]+)?$ ]]; then
    echo "dist-msi: no usable version ('$version')" >&2
    exit 1
fi
IFS=. read -r major minor patch _ <<<"$version"
upgrade_below=$major.$minor.$((patch + 1))
stage=$build/dist/orvel
icon=$build/desktop_runner/orvel.ico
for f in "$stage/orvel.exe" "$icon"; do
    [ -f "$f" ] || { echo "dist-msi: $f is missing (run dist-windows.sh first)" >&2; exit 1; }
done
out=${out:-${out_dir:-$build/dist}/orvel-$version-x64.msi}

# wixl takes source files only by paths relative to the folder it runs in.
work=$build/dist/msi-work
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cp "$root/packaging/windows/orvel.wxs" "$work/"
cp "$icon" "$work/orvel.ico"
ln -s "$stage" "$work/orvel"
# Every shipped file but orvel.exe, which the main component holds with its shortcut.
(cd "$stage" && find . -type f ! -path ./orvel.exe | LC_ALL=C sort) |
    wixl-heat -p ./ --component-group Files --var var.SourceDir --directory-ref INSTALLDIR --win64 \
        >"$work/files.wxs"
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
(cd "$work" && wixl --arch x64 -D Version="$version" -D UpgradeBelow="$upgrade_below" -D SourceDir=orvel -D IconFile=orvel.ico \
    -D Win64=yes -o "$out" orvel.wxs files.wxs)
# A run with the right to write into the folder (an administrator's) leaves app_log.txt beside
# the program; removing it on uninstall keeps the folder from outliving the package.
msibuild "$out" -i "$root/packaging/windows/RemoveFile.idt"
echo "$out"
