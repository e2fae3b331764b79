#!/usr/bin/env bash
# Checks the Debian package as a user gets it: its contents and control data, lintian and
# desktop-file-validate, then the programs run from an unpacked tree: orvel-upload checks and
# sends a batch to the simulators from a working directory it cannot write to (the log and the
# receipt must land in $XDG_STATE_HOME/orvel), and orvel shows its window (needs DISPLAY).
#   deb_test.sh PACKAGE.deb ORVEL_SIM
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
deb=$(realpath "${1:?usage: deb_test.sh PACKAGE.deb ORVEL_SIM}")
sim=$(realpath "${2:?usage: deb_test.sh PACKAGE.deb ORVEL_SIM}")
version=$(dpkg-deb -f "$deb" Version)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Addresses of this suite's simulators.
mgmt_addr=127.0.26.1
device_addr=127.0.26.2

contents() { dpkg-deb -c "$deb" | awk '{ $1=$2=$3=$4=$5=""; sub(/^ +/, ""); print }'; }

check_name() {
    [ "$(basename "$deb")" = "orvel_${version}_amd64.deb" ] || fail "named $(basename "$deb")"
    [ "$(dpkg-deb -f "$deb" Package)" = orvel ] || fail "package $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
}

check_contents() {
    local listing want
    listing=$(contents)
    want=(
        "./usr/bin/orvel -> ../lib/orvel/orvel"
        ./usr/bin/orvel-upload
        ./usr/lib/orvel/orvel
        ./usr/lib/orvel/liborvel_engine.so
        ./usr/lib/orvel/liborvel_network_info.so
        ./usr/lib/orvel/liborvel_permissions.so
        ./usr/lib/orvel/liborvel_url_launcher.so
        ./usr/lib/orvel/data/app.so
        ./usr/share/applications/orvel.desktop
        ./usr/share/doc/orvel/copyright
        ./usr/share/doc/orvel/changelog.gz
    )
    for size in 16 22 24 32 48 64 128 256; do
        want+=("./usr/share/icons/hicolor/${size}x${size}/apps/orvel.png")
    done
    local missing=0
    for w in "${want[@]}"; do
        grep -qxF -- "$w" <<<"$listing" || { echo "missing: $w" >&2; missing=1; }
    done
    # Nothing from the build tree's tests, simulators or benchmarks.
    if grep -E 'orvel-sim|_test|bench|/tests?/' <<<"$listing" >&2; then missing=1; fi
    return $missing
}

check_depends() {
    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    # From dpkg-shlibdeps (the C library, GLFW, OpenGL), then what the program loads or runs.
    local names
    names=$(sed -e 's/ *([^)]*)//g' -e 's/, */\n/g' <<<"$depends")
    for pkg in libc6 libstdc++6 libglfw3 fonts-liberation fonts-wqy-microhei \
        fonts-materialdesignicons-webfont zenity; do
        grep -qxF "$pkg" <<<"$names" || fail "no dependency on $pkg"
    done
}

unpacked=$tmp/root
dpkg-deb -x "$deb" "$unpacked"

check_stripped_and_icons() {
    local f bad=0
    while IFS= read -r f; do
        if file -b "$f" | grep -q 'ELF' && ! file -b "$f" | grep -q ', stripped'; then
            echo "not stripped: $f" >&2
            bad=1
        fi
    done < <(find "$unpacked" -type f)
    for size in 16 22 24 32 48 64 128 256; do
        f=$unpacked/usr/share/icons/hicolor/${size}x${size}/apps/orvel.png
        file -b "$f" | grep -q "PNG image data, $size x $size" || { echo "icon $size: $(file -b "$f")" >&2; bad=1; }
    done
    return $bad
}

check_desktop_entry() {
    desktop-file-validate "$unpacked/usr/share/applications/orvel.desktop" || return 1
    grep -qx 'Exec=orvel' "$unpacked/usr/share/applications/orvel.desktop" || fail "Exec"
    grep -qx 'Icon=orvel' "$unpacked/usr/share/applications/orvel.desktop" || fail "Icon"
}

check_lintian() {
    local out
    # Running as root is expected here (CI); it is not a package problem.
    out=$(lintian --allow-root --no-tag-display-limit "$deb" 2>&1)
    echo "$out"
    ! grep -q '^E: ' <<<"$out"
}

"$sim" batch --out "$tmp/batch" --pictures 3 --videos 1 --unicode >/dev/null

check_upload_check() {
    local out
    out=$("$unpacked/usr/bin/orvel-upload" --check --folder "$tmp/batch") || fail "exit $?: $out"
    echo "$out"
    grep -q 'would send 4 assets, 9 files' <<<"$out" || fail "the batch was not listed"
    grep -qx 'the batch is complete' <<<"$out" || fail "the batch is not complete"
}

# Starts one simulator and waits (bounded) for its "listening on" line.
start_sim() {
    local name=$1
    shift
    mkfifo "$tmp/$name.out"
    "$sim" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
    pids+=($!)
    local line=
    exec {fd}<"$tmp/$name.out"
    read -r -t 20 -u "$fd" line || true
    cat <&"$fd" >/dev/null &
    pids+=($!)
    [[ $line == *"listening on"* ]] || { cat "$tmp/$name.err" >&2; fail "$name did not start"; }
    return 0
}

check_upload_from_read_only_dir() {
    start_sim mgmt mgmt --listen "$mgmt_addr" --token "265265=xid-26@$device_addr"
    start_sim device device --listen "$device_addr" --out "$tmp/device"
    # A removed working directory: nobody, root included, can create files in it.
    mkdir -p "$tmp/gone"
    local rc=0
    (
        cd "$tmp/gone" && rmdir "$tmp/gone" &&
            XDG_STATE_HOME=$tmp/state ORVEL_HOST_AUTO=$mgmt_addr timeout 60 \
                "$unpacked/usr/bin/orvel-upload" --code 265265 --folder "$tmp/batch" --receipt receipt.json
    ) || rc=$?
    [ $rc -eq 0 ] || fail "orvel-upload exited with $rc"
    grep -q . "$tmp/state/orvel/app_log.txt" || fail "no log in \$XDG_STATE_HOME/orvel"
    grep -q '"delivered"' "$tmp/state/orvel/receipt.json" || fail "no receipt in \$XDG_STATE_HOME/orvel"
    # Every file of the batch arrived whole (the device names them its own way).
    local f sums copies=0
    sums=$(find "$tmp/device" -type f -exec sha256sum {} + | cut -d' ' -f1)
    while IFS= read -r -d '' f; do
        grep -qx "$(sha256sum <"$f" | cut -d' ' -f1)" <<<"$sums" || fail "${f#"$tmp"/} is not on the device"
        copies=$((copies + 1))
    done < <(find "$tmp/batch" -type f -print0)
    [ $copies -gt 0 ] || fail "an empty batch"
}

check_window() {
    [ -n "${DISPLAY:-}" ] || fail "no DISPLAY: run under xvfb-run"
    local work=$tmp/gui
    mkdir -p "$work"
    (cd "$work" && exec "$unpacked/usr/bin/orvel") >"$tmp/orvel.log" 2>&1 &
    local pid=$!
    pids+=($pid)
    local window
    window=$(timeout 60 xdotool search --sync --onlyvisible --name '^orvel$' | head -1)
    [ -n "$window" ] || { cat "$tmp/orvel.log" >&2; fail "no visible orvel window"; }
    kill -TERM $pid
    local rc=0
    timeout 30 tail --pid=$pid -f /dev/null || fail "orvel did not end after SIGTERM"
    wait $pid || rc=$?
    [ $rc -eq 0 ] || { cat "$tmp/orvel.log" >&2; fail "orvel exited with $rc"; }
    # The engine found its module through the /usr/bin link: the app wrote its log.
    [ -f "$work/app_log.txt" ] || fail "the app did not start (no app_log.txt)"
}

check "deb: file and package name" check_name
check "deb: contents" check_contents
check "deb: dependencies" check_depends
check "deb: stripped binaries and icon sizes" check_stripped_and_icons
check "deb: desktop entry validates" check_desktop_entry
check "deb: lintian reports no error" check_lintian
check "deb: installed orvel-upload --check" check_upload_check
check "deb: installed orvel-upload from a read-only directory" check_upload_from_read_only_dir
check "deb: installed orvel shows its window" check_window
finish dist-deb
