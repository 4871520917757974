#!/usr/bin/env bash
# The launcher's window under a private Xvfb: exactly one window "Veltaris Launcher" at
# 920 x 640, never smaller than 820 x 560, the built-in page up and answered by auth_state,
# and a close that ends the process with status 0.
# usage: window_smoke.sh LAUNCHER X11_CLOSE [SCREENSHOT.png]
set -uo pipefail
launcher=$1
closer=$2
screenshot=${3:-}

tmp=$(mktemp -d)
xvfb_pid=""
launcher_pid=""
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null && wait "$launcher_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- launcher stderr"; cat "$tmp/err" 2>/dev/null | tail -20
  exit 1
}

# A display of our own; Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 200); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"

export DISPLAY=":$(head -n1 "$tmp/display")"
export HOME="$tmp/home" XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
export XDG_RUNTIME_DIR="$tmp/runtime" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
export VELTARIS_TEST_REPLY_LOG="$tmp/reply.json"
unset VELTARIS_DEV_URL
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

"$launcher" >"$tmp/out" 2>"$tmp/err" &
launcher_pid=$!

# The page is up and talking once its first auth_state has been answered.
for _ in $(seq 1 900); do
  [ -s "$tmp/reply.json" ] && break
  kill -0 "$launcher_pid" 2>/dev/null || fail "the launcher ended before the page answered"
  sleep 0.1
done
[ -s "$tmp/reply.json" ] || fail "no auth_state answer within 90 s"
grep -q '"command":"auth_state","reply":{"ok":{' "$tmp/reply.json" || fail "auth_state answered: $(cat "$tmp/reply.json")"
echo "ok: the page answered auth_state"

# Without a GPU the page's web process paints on the CPU (the software GL would compile
# every painting shader through LLVM).
if ! compgen -G "/dev/dri/renderD*" >/dev/null; then
  web=$(pgrep -P "$launcher_pid" -f WebKitWebProcess | head -n1)
  [ -n "$web" ] || fail "no web process under the launcher"
  tr '\0' '\n' <"/proc/$web/environ" | grep -qx "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1" ||
    fail "the web process paints through the software GL"
  echo "ok: no GPU, the page is painted on the CPU"
fi

# Top-level windows of the launcher that are on screen (xdotool also names the root).
windows=()
for w in $(xdotool search --maxdepth 1 --onlyvisible --pid "$launcher_pid" '.*' 2>/dev/null); do
  xwininfo -id "$w" | grep -q '(the root window)' || windows+=("$w")
done
[ "${#windows[@]}" -eq 1 ] || fail "expected one visible window, found ${#windows[@]}"
win=${windows[0]}
title=$(xdotool getwindowname "$win")
[ "$title" = "Veltaris Launcher" ] || fail "window title is '$title'"
echo "ok: one window titled '$title'"

size() { xwininfo -id "$win" | awk '/^  Width:/ {w=$2} /^  Height:/ {h=$2} END {print w "x" h}'; }
[ "$(size)" = "920x640" ] || fail "initial size $(size)"
echo "ok: 920x640"
if [ -n "$screenshot" ]; then sleep 2; import -window root "$screenshot"; fi

xprop -id "$win" WM_NORMAL_HINTS | grep -q "minimum size: 820 by 560" || fail "no minimum size hint: $(xprop -id "$win" WM_NORMAL_HINTS)"
xdotool windowsize "$win" 500 300
sleep 1
read -r w h < <(size | tr x ' ')
{ [ "$w" -ge 820 ] && [ "$h" -ge 560 ]; } || fail "shrunk to ${w}x${h}"
xdotool windowsize "$win" 1000 700
sleep 1
[ "$(size)" = "1000x700" ] || fail "could not grow to 1000x700: $(size)"
echo "ok: resizable, never below 820x560"

"$closer" "$win" || fail "could not ask the window to close"
for _ in $(seq 1 200); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$launcher_pid" 2>/dev/null && fail "the launcher still runs 20 s after its window was closed"
wait "$launcher_pid"
status=$?
launcher_pid=""
[ "$status" -eq 0 ] || fail "exit status $status after closing the window"
echo "ok: closing the window ends the process with status 0"
