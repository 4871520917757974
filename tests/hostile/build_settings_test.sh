#!/bin/bash
# The build-time endpoints: a release build refuses to configure with an http:// endpoint
# and takes https ones; a configure without a preset gets the development values, never
# empty endpoints. Configures only (nothing is built), in a temporary folder.
set -u
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
light=(-DVELTARIS_BUILD_GUI=OFF -DVELTARIS_BUILD_TESTS=OFF -DVELTARIS_BUILD_BENCH=OFF -DVELTARIS_BUILD_DEVSTACK=OFF)
release=(-DVELTARIS_RELEASE_SETTINGS=ON -DVELTARIS_AUTH_KEY=sb_publishable_release_key -DVELTARIS_UPDATER_PUBKEY=key
         -DVELTARIS_DOWNLOAD_SITE_NAME=veltaris.example)
https=(-DVELTARIS_AUTH_URL=https://auth.veltaris.example -DVELTARIS_SITE_URL=https://www.veltaris.example
       -DVELTARIS_UPDATE_URL=https://updates.veltaris.example)
failed=0
fail() { echo "FAIL: $*"; failed=1; }

for setting in AUTH_URL SITE_URL UPDATE_URL; do
  for url in http://updates.veltaris.example HTTP://127.0.0.1:54322 updates.veltaris.example; do
    out=$(cmake -S "$src" -B "$tmp/refused" "${light[@]}" "${release[@]}" "${https[@]}" "-DVELTARIS_$setting=$url" 2>&1)
    rc=$?
    rm -rf "$tmp/refused"
    if [ $rc -eq 0 ]; then fail "a release build configured with VELTARIS_$setting=$url"; continue; fi
    # CMake wraps and indents the message; compare it with the white space folded.
    flat=$(tr '\n' ' ' <<<"$out" | tr -s ' ')
    grep -qF "Release builds talk to https endpoints only: VELTARIS_$setting is \"$url\"" <<<"$flat" ||
      fail "no sentence naming VELTARIS_$setting=$url: $out"
  done
done

out=$(cmake -S "$src" -B "$tmp/release" "${light[@]}" "${release[@]}" "${https[@]}" 2>&1) ||
  fail "a release build with https endpoints did not configure: $out"

out=$(cmake -S "$src" -B "$tmp/plain" "${light[@]}" 2>&1) || fail "a plain configure failed: $out"
for pair in VELTARIS_AUTH_URL:STRING=http://127.0.0.1:54321 \
            VELTARIS_AUTH_KEY:STRING=sb_publishable_veltaris_demo_key_0123456789ab \
            VELTARIS_SITE_URL:STRING=http://127.0.0.1:54323 \
            VELTARIS_UPDATE_URL:STRING=http://127.0.0.1:54322 \
            VELTARIS_DOWNLOAD_SITE_NAME:STRING=veltaris.example; do
  grep -qx "$pair" "$tmp/plain/CMakeCache.txt" || fail "a plain configure lacks $pair"
done
# A value given on the command line still wins.
out=$(cmake -S "$src" -B "$tmp/given" "${light[@]}" -DVELTARIS_AUTH_URL=http://127.0.0.1:9999 2>&1) ||
  fail "configure with a given value failed: $out"
grep -qx "VELTARIS_AUTH_URL:STRING=http://127.0.0.1:9999" "$tmp/given/CMakeCache.txt" || fail "a given value was replaced"

[ $failed -eq 0 ] && echo "build settings: all checks passed"
exit $failed
