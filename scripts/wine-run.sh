#!/usr/bin/env bash
# Runs a Windows program under wine in a prefix of the build tree, so runs do not depend on (or
# change) anybody's ~/.wine. ctest uses it as the cross-compiling emulator.
#
#   wine-run.sh --prefix DIR [--path WINDIR]... PROGRAM.exe [ARGS...]
#   wine-run.sh --prefix DIR --boot       create the prefix (idempotent)
#   wine-run.sh --prefix DIR --serve      keep the prefix's wineserver up until --stop (under
#                                         the display the tests will use)
#   wine-run.sh --prefix DIR --stop       end the prefix's wineserver and its programs
#
# Programs that open windows need an X display (DISPLAY); `make test-windows` runs everything
# under one Xvfb. Windows DLLs are found beside the program and in every --path folder.
set -euo pipefail

prefix=
paths=()
action=run
while [ $# -gt 0 ]; do
    case "$1" in
    --prefix) prefix=$2; shift 2 ;;
    --path) paths+=("$2"); shift 2 ;;
    --boot) action=boot; shift ;;
    --serve) action=serve; shift ;;
    --stop) action=stop; shift ;;
    *) break ;;
    esac
done
[ -n "$prefix" ] || { echo "wine-run: --prefix is required" >&2; exit 2; }

mkdir -p "$prefix"
export WINEPREFIX=$(cd "$prefix" && pwd)
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono/Gecko installer dialogs, no desktop menu entries for the prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"

boot() {
    [ -f "$WINEPREFIX/.orvel-booted" ] && return 0
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [ ! -f "$WINEPREFIX/.orvel-booted" ]; then
        # Booted without a display: the desktop process must not stay bound to one.
        env -u DISPLAY wineboot -i >"$WINEPREFIX.boot.log" 2>&1 || {
            cat "$WINEPREFIX.boot.log" >&2
            exit 1
        }
        env -u DISPLAY wineserver -w
        touch "$WINEPREFIX/.orvel-booted"
    fi
    exec 9>&-
}

wine64=wine
if [ -x /usr/lib/wine/wine64 ]; then wine64=/usr/lib/wine/wine64; fi

# wine's helper processes (services, the desktop) outlive the program that started them and keep
# its standard streams open, so ctest would wait for them. Start them here, with no streams.
# rundll32 opens a window, which brings the desktop process up as well.
warm() {
    "$wine64" rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
}

case "$action" in
boot) boot; exit 0 ;;
serve)
    boot
    wineserver -p
    warm
    touch "$WINEPREFIX/.serving"
    exit 0
    ;;
stop)
    rm -f "$WINEPREFIX/.serving"
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    exit 0
    ;;
esac

[ $# -gt 0 ] || { echo "wine-run: no program given" >&2; exit 2; }
boot
if [ ! -f "$WINEPREFIX/.serving" ]; then
    # Kept up a little after the last program, so a run of many tests starts it once.
    wineserver -p30 2>/dev/null || true
    warm
fi
winpath=
for p in "${paths[@]}"; do
    winpath+="${winpath:+;}Z:${p//\//\\}"
done
export WINEPATH="${winpath}${WINEPATH:+;$WINEPATH}"
exec "$wine64" "$@"
