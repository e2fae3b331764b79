#!/usr/bin/env bash
# Checks the Windows installer under wine, in the Windows tests' prefix: a silent per-machine
# install with its files, shortcut and uninstall entry; the installed programs run from their
# folder; a newer package replaces it (one entry); uninstalling leaves nothing behind.
# Runs on a display (DISPLAY) with the prefix's wineserver up, as `make test-dist` arranges.
#   msi_test.sh PACKAGE.msi WIN_BUILD_DIR PREFIX
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$here/lib.sh"
msi=$(realpath "${1:?usage: msi_test.sh PACKAGE.msi WIN_BUILD_DIR PREFIX}")
build=$(realpath "${2:?usage: msi_test.sh PACKAGE.msi WIN_BUILD_DIR PREFIX}")
prefix=$(mkdir -p "${3:?usage: msi_test.sh PACKAGE.msi WIN_BUILD_DIR PREFIX}" && realpath "$3")
version=$(basename "$msi" | sed -n 's/^orvel-\(.*\)-x64\.msi$/\1/p')
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

install_dir="$prefix/drive_c/Program Files/orvel"
# A per-machine shortcut belongs in the common Start menu; wine's installer puts it in the
# user's, so either counts, and neither may stay after the uninstall.
shortcut() {
    find "$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs" \
        "$prefix"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs \
        -maxdepth 1 -name orvel.lnk 2>/dev/null | head -1 | grep .
}
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

msiexec() { timeout 300 "$root/scripts/wine-run.sh" --prefix "$prefix" msiexec "$@" </dev/null; }

# The uninstall entries named orvel, one "KEY|VERSION" line each.
entries() {
    timeout 60 "$root/scripts/wine-run.sh" --prefix "$prefix" reg query "$uninstall_key" /s 2>/dev/null |
        tr -d '\r' | awk '
            /^HKEY_/ { if (name == "orvel") print key "|" ver; key = $0; name = ""; ver = "" }
            $1 == "DisplayName" { name = $3 }
            $1 == "DisplayVersion" { ver = $3 }
            END { if (name == "orvel") print key "|" ver }'
}

# A copy of the package that counts as newer, built the same way. Only the fourth field grows:
# Windows Installer ignores it when it looks for older products, so this is the hard case.
newer=$tmp/orvel-newer-x64.msi
IFS=. read -r major minor patch tweak <<<"$version"
newer_version=$major.$minor.$patch.$((tweak + 1))

# Leftovers of an interrupted earlier run would hide what this one does.
msiexec /x "$msi" /qn >/dev/null 2>&1

check_names() {
    [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "file name $(basename "$msi")"
    local v
    v=$(msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductVersion" { print $2 }')
    [ "$v" = "$version" ] || fail "ProductVersion $v"
}

check_install() {
    msiexec /i "$msi" /qn || fail "msiexec /i exited with $?"
    local f
    for f in orvel.exe orvel-upload.exe orvel_engine.dll orvel_network_info.dll \
        orvel_permissions.dll orvel_url_launcher.dll libstdc++-6.dll libgcc_s_seh-1.dll \
        libwinpthread-1.dll data/app.so data/assets/fonts/LiberationSans-Regular.ttf; do
        [ -f "$install_dir/$f" ] || fail "not installed: $f"
    done
    # Exactly the shipped folder (unpacked by the zip check): no test doubles, nothing else.
    [ -d "$tmp/zip/orvel" ] || fail "the zip check did not unpack the folder"
    diff <(cd "$tmp/zip/orvel" && find . -type f | sort) <(cd "$install_dir" && find . -type f | sort) ||
        fail "the installed files differ from the zip's folder"
    shortcut >/dev/null || fail "no Start-menu shortcut"
    local e
    e=$(entries)
    echo "$e"
    [ "$(wc -l <<<"$e")" -eq 1 ] && [ "${e##*|}" = "$version" ] || fail "uninstall entry: '$e'"
}

check_shortcut() {
    # The link names the installed program and starts it in its own folder.
    local text
    local lnk
    lnk=$(shortcut) || fail "no Start-menu shortcut"
    text=$(strings -el "$lnk"; strings "$lnk")
    grep -qi 'Program Files\\orvel\\orvel.exe' <<<"$text" || fail "target: $text"
}

check_window() {
    (cd "$install_dir" && exec "$root/scripts/wine-run.sh" --prefix "$prefix" "C:\\Program Files\\orvel\\orvel.exe") \
        >"$tmp/orvel.log" 2>&1 </dev/null &
    local pid=$!
    pids+=($pid)
    local window
    window=$(timeout 90 xdotool search --sync --onlyvisible --name '^orvel$' | head -1)
    [ -n "$window" ] || { cat "$tmp/orvel.log" >&2; fail "no visible orvel window"; }
    # taskkill without /f asks the window to close (WM_CLOSE), as the user would.
    timeout 60 "$root/scripts/wine-run.sh" --prefix "$prefix" taskkill /im orvel.exe >/dev/null 2>&1
    local rc=0
    timeout 60 tail --pid=$pid -f /dev/null || fail "orvel.exe did not end after WM_CLOSE"
    wait $pid || rc=$?
    [ $rc -eq 0 ] || { cat "$tmp/orvel.log" >&2; fail "orvel.exe exited with $rc"; }
}

check_upload_check() {
    local batch=$tmp/batch out
    mkdir -p "$batch/images" "$batch/thumb" "$batch/videos"
    printf 'picture' >"$batch/images/one.jpg"
    printf 'thumb' >"$batch/thumb/one.jpg"
    out=$(cd "$install_dir" && timeout 60 "$root/scripts/wine-run.sh" --prefix "$prefix" \
        "C:\\Program Files\\orvel\\orvel-upload.exe" --check --folder "Z:${batch//\//\\}" </dev/null 2>&1) ||
        fail "exit $?: $out"
    echo "$out"
    grep -q 'would send 1 assets, 2 files' <<<"$out" || fail "the batch was not listed"
}

check_upgrade() {
    "$root/scripts/dist-msi.sh" "$build" --version "$newer_version" --out "$newer" >/dev/null ||
        fail "could not build the newer package"
    msiexec /i "$newer" /qn || fail "msiexec /i (newer) exited with $?"
    local e
    e=$(entries)
    echo "$e"
    [ "$(wc -l <<<"$e")" -eq 1 ] && [ "${e##*|}" = "$newer_version" ] || fail "after the upgrade: '$e'"
    [ -f "$install_dir/orvel.exe" ] && shortcut >/dev/null || fail "the upgrade lost files"
    # An older release may not go back over it. (Packages that differ only in the fourth field
    # are the same release to Windows Installer: each replaces the other.)
    "$root/scripts/dist-msi.sh" "$build" --version 1.0.0.0 --out "$tmp/older.msi" >/dev/null ||
        fail "could not build the older package"
    msiexec /i "$tmp/older.msi" /qn && fail "an older release installed over the newer one"
    e=$(entries)
    [ "${e##*|}" = "$newer_version" ] || fail "after the refused downgrade: '$e'"
}

check_uninstall() {
    local p=$newer
    [ -f "$p" ] || p=$msi
    msiexec /x "$p" /qn || fail "msiexec /x exited with $?"
    # The window check's orvel.exe logged beside itself (wine lets anyone write there): that
    # log goes too.
    [ ! -e "$install_dir" ] || { find "$install_dir" >&2; fail "left in Program Files"; }
    ! shortcut || fail "shortcut left"
    [ -z "$(entries)" ] || fail "uninstall entry left: $(entries)"
}

# Debug information stays in the build tree: no shipped program or DLL carries a .debug section.
no_debug_sections() {
    local f bad=0
    while IFS= read -r -d '' f; do
        if x86_64-w64-mingw32-objdump -h "$f" | grep -q ' \.debug_'; then
            echo "debug information in ${f#"$1"/}" >&2
            bad=1
        fi
    done < <(find "$1" -type f \( -iname '*.exe' -o -iname '*.dll' -o -name app.so \) -print0)
    return $bad
}

check_zip() {
    local zip=$(dirname "$msi")/orvel-windows.zip f
    unzip -q "$zip" -d "$tmp/zip" || fail "cannot unpack $zip"
    for f in orvel.exe orvel-upload.exe orvel_engine.dll libstdc++-6.dll data/app.so; do
        [ -f "$tmp/zip/orvel/$f" ] || fail "not in the zip: $f"
    done
    no_debug_sections "$tmp/zip/orvel" || fail "the zip ships debug information"
}

check_installed_stripped() {
    no_debug_sections "$install_dir" || fail "installed files carry debug information"
}

check "zip: the shipped folder, stripped" check_zip
check "msi: file name and product version" check_names
check "msi: silent install, files, shortcut and entry" check_install
check "msi: installed files are stripped" check_installed_stripped
check "msi: shortcut starts the installed program" check_shortcut
check "msi: installed orvel.exe shows its window" check_window
check "msi: installed orvel-upload.exe --check" check_upload_check
check "msi: a newer package replaces it" check_upgrade
check "msi: uninstall leaves nothing" check_uninstall
finish dist-msi
