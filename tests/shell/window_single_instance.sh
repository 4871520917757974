#!/usr/bin/env bash
# One launcher window per user, with real processes under a private Xvfb: a second start
# brings the running window to the front and ends with status 0 without a window of its
# own; after the first launcher is killed (SIGKILL, leaving its lock and socket files
# behind) a new start opens its window as usual.
# usage: window_single_instance.sh LAUNCHER X11_STACK X11_CLOSE
set -uo pipefail
launcher=$1
stack=$2
closer=$3

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$tmp"/*.err; do [ -s "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done
  exit 1
}

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
pids+=($!)
for _ in $(seq 1 200); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"

export DISPLAY=":$(head -n1 "$tmp/display")"
export HOME="$tmp/home" XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
export XDG_RUNTIME_DIR="$tmp/runtime" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
unset VELTARIS_DEV_URL
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# start NAME: a launcher whose first auth_state answer goes to $tmp/NAME.json.
start() {
  VELTARIS_TEST_REPLY_LOG="$tmp/$1.json" "$launcher" >"$tmp/$1.out" 2>"$tmp/$1.err" &
  pids+=($!)
  last_pid=$!
}
wait_for_page() {  # NAME PID
  for _ in $(seq 1 900); do
    [ -s "$tmp/$1.json" ] && return 0
    kill -0 "$2" 2>/dev/null || fail "launcher $1 ended before its page answered"
    sleep 0.1
  done
  fail "launcher $1: no auth_state answer within 90 s"
}
launcher_windows() {  # visible top-level windows titled "Veltaris Launcher"
  xdotool search --maxdepth 1 --onlyvisible --name '^Veltaris Launcher$' 2>/dev/null
}

start first
first=$last_pid
wait_for_page first "$first"
win=$(launcher_windows | head -n1)
[ -n "$win" ] || fail "no window of the first launcher"
echo "ok: the first launcher shows its window"

# Something else in front of it.
"$stack" cover >"$tmp/cover" &
cover_pid=$!
pids+=($cover_pid)
for _ in $(seq 1 50); do [ -s "$tmp/cover" ] && break; sleep 0.1; done
cover=$(head -n1 "$tmp/cover")
[ -n "$cover" ] || fail "the covering window did not open"
"$stack" above "$cover" "$win" || fail "the covering window is not in front"

start second
second=$last_pid
for _ in $(seq 1 200); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
kill -0 "$second" 2>/dev/null && fail "the second start still runs after 20 s"
wait "$second"
status=$?
[ "$status" -eq 0 ] || fail "the second start ended with status $status"
[ -e "$tmp/second.json" ] && fail "the second start opened a page of its own"
[ -s "$tmp/second.out" ] || [ -s "$tmp/second.err" ] && fail "the second start printed: $(cat "$tmp/second.out" "$tmp/second.err")"
echo "ok: the second start ended with status 0 and opened nothing"

raised=""
for _ in $(seq 1 50); do
  "$stack" above "$win" "$cover" && { raised=yes; break; }
  sleep 0.1
done
[ -n "$raised" ] || fail "the running window was not brought to the front"
kill -0 "$first" 2>/dev/null || fail "the first launcher ended"
[ "$(launcher_windows | wc -l)" -eq 1 ] || fail "expected one launcher window, found $(launcher_windows | wc -l)"
echo "ok: the running window came to the front, still the only one"

# A launcher that dies leaves its lock and socket files; they never block the next start.
kill -KILL "$first"
wait "$first" 2>/dev/null
ls "$XDG_RUNTIME_DIR"/com.veltaris.launcher/*.sock >/dev/null 2>&1 || fail "no socket file left to test against"
start third
third=$last_pid
wait_for_page third "$third"
[ "$(launcher_windows | wc -l)" -eq 1 ] || fail "expected one launcher window after the restart"
echo "ok: after a killed launcher the next start opens its window"

"$closer" "$(launcher_windows | head -n1)" || fail "could not ask the window to close"
for _ in $(seq 1 200); do kill -0 "$third" 2>/dev/null || break; sleep 0.1; done
wait "$third"
[ $? -eq 0 ] || fail "the third launcher did not end with status 0"
echo "ok: closed with status 0"
