#!/usr/bin/env bash
# Fetches Debian's imgui 1.86 source package into a build tree and unpacks its orig tarball, for
# the Windows cross build (the Win32 back end is not in Debian's binary package).
#
#   scripts/fetch-imgui-source.sh DEST
#
# Result: DEST/imgui/imgui.h, DEST/imgui/backends/..., plus DEST/.stamp. Idempotent: a complete
# DEST is left alone. The machine's apt state is never touched: the deb-src list and the package
# lists live under DEST/apt.
set -euo pipefail

want_version=1.86
dest=${1:?usage: fetch-imgui-source.sh DEST}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
stamp=$dest/.stamp

if [ -f "$stamp" ] && [ -f "$dest/imgui/imgui.h" ] && [ "$(cat "$stamp")" = "$want_version" ]; then
    exit 0
fi

aptdir=$dest/apt
rm -rf "$aptdir" "$dest/imgui"
mkdir -p "$aptdir/lists/partial" "$aptdir/archives/partial" "$aptdir/download"

# Source entries for the machine's own Debian suites, read from its binary entries.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
list=$aptdir/sources.list
: >"$list"
emit() { # uri suite components...
    local uri=$1 suite=$2
    shift 2
    case "$suite" in "$codename" | "$codename"-*) ;; *) return 0 ;; esac
    echo "deb-src $uri $suite $*" >>"$list"
}
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 stanzas: blank-line separated; only "Types: deb" stanzas count.
    awk -v RS= '{print $0 "\n\x1e"}' "$f" | while IFS= read -r -d $'\x1e' stanza; do
        types=$(sed -n 's/^Types:[[:space:]]*//p' <<<"$stanza")
        [[ " $types " == *" deb "* ]] || continue
        uris=$(sed -n 's/^URIs:[[:space:]]*//p' <<<"$stanza")
        suites=$(sed -n 's/^Suites:[[:space:]]*//p' <<<"$stanza")
        comps=$(sed -n 's/^Components:[[:space:]]*//p' <<<"$stanza")
        for u in $uris; do for s in $suites; do emit "$u" "$s" $comps; done; done
    done
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | while read -r kind uri suite comps; do
        [ "$kind" = deb ] || continue
        emit "$uri" "$suite" $comps
    done
done
if [ ! -s "$list" ]; then
    echo "fetch-imgui-source: no Debian entries for '$codename' in the apt sources" >&2
    exit 1
fi

apt_opts=(
    -o "Dir::Etc::sourcelist=$list"
    -o "Dir::Etc::sourceparts=-"
    -o "Dir::State::Lists=$aptdir/lists"
    -o "Dir::Cache::archives=$aptdir/archives"
    -o "APT::Sandbox::User=root"
    -o "Debug::NoLocking=1"
)
apt-get -qq "${apt_opts[@]}" update >"$aptdir/update.log" 2>&1 || {
    tail -5 "$aptdir/update.log" >&2
    exit 1
}
(cd "$aptdir/download" && apt-get -qq "${apt_opts[@]}" source --download-only imgui) \
    >"$aptdir/source.log" 2>&1 || {
    tail -5 "$aptdir/source.log" >&2
    exit 1
}

orig=$(ls "$aptdir"/download/imgui_"$want_version"*.orig.tar.* 2>/dev/null | head -1)
if [ -z "$orig" ]; then
    echo "fetch-imgui-source: no orig tarball for imgui $want_version" >&2
    exit 1
fi
mkdir -p "$dest/imgui"
tar -xf "$orig" -C "$dest/imgui" --strip-components=1
[ -f "$dest/imgui/imgui.h" ] || { echo "fetch-imgui-source: unexpected tarball layout" >&2; exit 1; }
grep -q "IMGUI_VERSION *\"$want_version\"" "$dest/imgui/imgui.h" || {
    echo "fetch-imgui-source: $orig is not imgui $want_version" >&2
    exit 1
}
echo "$want_version" >"$stamp"
