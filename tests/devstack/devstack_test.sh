#!/usr/bin/env bash
# The demo services as a new user meets them: they start on free ports and answer like the
# hosted ones (the demo pilot signs in; a wrong key or password is refused; classic has no
# release), and a port already taken gives a clear sentence naming it, not a crash.
# usage: devstack_test.sh <veltaris-devstack> [option...]   (options go to every devstack started)
set -euo pipefail
devstack=$1
shift
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "devstack: $*" >&2; exit 1; }

"$devstack" "$@" --auth-port 0 --update-port 0 >"$tmp/a.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^DEVSTACK ready' "$tmp/a.log" && break; sleep 0.1; done
grep -q '^DEVSTACK ready' "$tmp/a.log" || { cat "$tmp/a.log"; fail "did not start"; }
auth=$(awk '/^DEVSTACK auth/ {print $3}' "$tmp/a.log")
update=$(awk '/^DEVSTACK update/ {print $3}' "$tmp/a.log")
read -r _ _ email password < <(grep '^DEVSTACK pilot' "$tmp/a.log")
key=$(awk '/^DEVSTACK key/ {print $3}' "$tmp/a.log")

grant() {  # apikey, password -> status
  curl -s -o "$tmp/reply" -w '%{http_code}' -X POST -H "apikey: $1" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$email\",\"password\":\"$2\"}" "$auth/auth/v1/token?grant_type=password"
}
[ -n "$key" ] || fail "no API key printed"
[ "$(grant "$key" "$password")" = 200 ] || fail "the demo pilot cannot sign in"
grep -q '"access_token"' "$tmp/reply" || fail "no access token for the demo pilot"
[ "$(grant "$key" "not-the-password")" = 400 ] || fail "a wrong password was not refused"
status=$(grant "wrong-key" "$password")
[ "$status" = 401 ] || fail "a wrong API key was not refused (got $status)"

[ "$(curl -s -o /dev/null -w '%{http_code}' "$update/launcher/manifest?platform=macos&simulator=classic")" = 404 ] \
  || fail "classic should have no release"
curl -s "$update/launcher/manifest?platform=macos&simulator=next" | grep -q '"simulator":"next"' || fail "no next manifest"

# Two releases whose packages share most entries: 2.4.0 at start, 2.5.0 once SIGUSR1 asks;
# every range served is named in the log.
pkg=$(curl -s "$update/launcher/manifest?platform=macos&simulator=next" | sed -n 's/.*"downloadUrl":"\([^"]*\)".*/\1/p')
curl -s "$update/launcher/manifest?platform=macos&simulator=next" | grep -q '"version":"2.4.0"' || fail "2.4.0 is not offered first"
[ "$(curl -s -r 100-199 -o "$tmp/range" -w '%{http_code}' "$pkg")" = 206 ] || fail "a range was not answered with 206"
[ "$(stat -c %s "$tmp/range")" = 100 ] || fail "the range did not bring 100 bytes"
for _ in $(seq 1 20); do grep -q 'range .*2.4.0-macos.zip 100-199 (100 bytes)' "$tmp/a.log" && break; sleep 0.1; done
grep -q 'range .*2.4.0-macos.zip 100-199 (100 bytes)' "$tmp/a.log" || { cat "$tmp/a.log"; fail "the range served is not logged"; }
kill -USR1 "${pids[0]}"
for _ in $(seq 1 30); do
  curl -s "$update/launcher/manifest?platform=macos&simulator=next" | grep -q '"version":"2.5.0"' && break
  sleep 0.1
done
curl -s "$update/launcher/manifest?platform=macos&simulator=next" | grep -q '"version":"2.5.0"' || fail "SIGUSR1 did not offer 2.5.0"

# A second copy on the same port says which port is taken and stops.
port=${auth##*:}
set +e
"$devstack" "$@" --auth-port "$port" --update-port 0 >"$tmp/b.log" 2>&1
rc=$?
set -e
[ "$rc" = 1 ] || { cat "$tmp/b.log"; fail "second copy exited with $rc"; }
grep -q "port $port" "$tmp/b.log" || { cat "$tmp/b.log"; fail "the message does not name port $port"; }
echo "devstack: ok"
