#!/usr/bin/env bash
# CPack makes the Debian package and the portable tarball from a build: the launcher in its
# own folder with a command link, a desktop entry and the icon; only the portable folder
# carries the marker that lets a signed launcher update replace it.
# usage: check_packages.sh <build dir>
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null

deb=$(ls "$out"/veltaris-launcher*_amd64.deb)
tgz=$(ls "$out"/veltaris-launcher-*-linux-x86_64.tar.gz)
fail() { echo "packaging: $*" >&2; exit 1; }

debl=$(dpkg-deb -c "$deb")
grep -q '\./usr/lib/veltaris-launcher/veltaris-launcher$' <<<"$debl" || fail "deb lacks the launcher"
grep -q '\./usr/bin/veltaris-launcher -> \.\./lib/veltaris-launcher/veltaris-launcher' <<<"$debl" || fail "deb lacks the command link"
grep -q 'applications/veltaris-launcher.desktop' <<<"$debl" || fail "deb lacks the desktop entry"
grep -q '\.veltaris-portable' <<<"$debl" && fail "deb must not be self-updating"
[ "$(dpkg-deb -f "$deb" Package)" = "veltaris-launcher" ] || fail "deb package name"
[ "$(dpkg-deb -f "$deb" Version)" = "1.1.0" ] || fail "deb version"

tgzl=$(tar tzf "$tgz")
top=veltaris-launcher-1.1.0-linux-x86_64
grep -qx "$top/lib/veltaris-launcher/veltaris-launcher" <<<"$tgzl" || fail "tarball lacks the launcher"
grep -qx "$top/lib/veltaris-launcher/.veltaris-portable" <<<"$tgzl" || fail "tarball lacks the portable marker"
grep -qx "$top/lib/veltaris-launcher/icons/128x128@2x.png" <<<"$tgzl" || fail "tarball lacks the icons"

# The unpacked tarball runs from wherever it lands.
mkdir "$out/unpacked"
tar xzf "$tgz" -C "$out/unpacked"
version=$("$out/unpacked/$top/bin/veltaris-launcher" --version)
[ "$version" = "Veltaris Launcher 1.1.0" ] || fail "portable launcher says '$version'"
echo "packaging: deb and tarball ok"
