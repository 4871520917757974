#!/usr/bin/env bash
# A new pilot's first walk through the real launcher window, the way `make run` offers it:
# a private Xvfb, a temporary home, the local demo services on the ports the build points
# at, and xdotool for the keyboard and the mouse. The pilot signs in with the demo account,
# installs Veltaris (closing the window meanwhile asks first, and the pilot keeps
# installing; the first download breaks off: the failure's headline, then the main
# action again), presses Play and sees the sample game start; closing the window then
# ends the launcher with status 0. Started again while the sign-in service answers with
# an outage page, the launcher offers Play offline on the saved sign-in. A screenshot is
# taken at every step.
#
# usage: window_walk.sh BUILD_DIR [--save-screenshots DIR]
# Exit status: 0 passed, 1 failed, 77 skipped (a needed tool is missing, or the build's
# fixed demo ports are taken by another program).
set -uo pipefail

usage() { echo "usage: window_walk.sh BUILD_DIR [--save-screenshots DIR]" >&2; exit 2; }
[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd) || usage
shift
save_dir=""
while [ $# -gt 0 ]; do
  case $1 in
    --save-screenshots) [ $# -ge 2 ] || usage; mkdir -p "$2" && save_dir=$(cd "$2" && pwd); shift 2 ;;
    *) usage ;;
  esac
done

launcher=$build/src/shell/veltaris-launcher
devstack=$build/tools/devstack/veltaris-devstack
closer=$build/tests/shell/x11_close

skip() { echo "SKIP: $*"; exit 77; }
for f in "$launcher" "$devstack" "$closer"; do
  [ -x "$f" ] || skip "$f is not built"
done
for tool in Xvfb xdotool xwininfo import convert compare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
done

# The whole walk has three minutes, however loaded the machine is.
deadline=$((SECONDS + 180))

tmp=$(mktemp -d -t veltaris-walk.XXXXXX)
shots=$tmp/shots
mkdir -p "$shots"
xvfb_pid="" devstack_pid="" launcher_pid="" config=""

# The game runs in a session of its own, so it is not our child: find it by its executable,
# which lives in this walk's temporary folder and nowhere else.
game_pids() {
  local exe p
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case $exe in "$tmp"/*) echo "${p#/proc/}" ;; esac
  done
}

stop_pid() {
  local pid=$1
  kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
}

cleanup() {
  [ -n "$launcher_pid" ] && { stop_pid "$launcher_pid"; wait "$launcher_pid" 2>/dev/null; }
  for pid in $(game_pids); do stop_pid "$pid"; done
  [ -n "$devstack_pid" ] && { stop_pid "$devstack_pid"; wait "$devstack_pid" 2>/dev/null; }
  [ -n "$xvfb_pid" ] && { stop_pid "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null; }
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

win=""
fail() {
  echo "FAIL: $*"
  if [ -n "$save_dir" ] && [ -n "${DISPLAY:-}" ]; then
    import -window root "$save_dir/window-failure.png" 2>/dev/null &&
      echo "the screen at the failure: $save_dir/window-failure.png"
  fi
  echo "--- launcher stderr"; tail -20 "$tmp/launcher.err" 2>/dev/null
  echo "--- demo services"; tail -20 "$tmp/devstack.log" 2>/dev/null
  echo "--- settings"; sed -E 's/("(refresh|access)_token"[^"]*")[^"]*/\1…/' "$config" 2>/dev/null
  exit 1
}

# wait_for WHAT COMMAND...: polls COMMAND until it succeeds or the walk runs out of time.
wait_for() {
  local what=$1
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "timed out waiting for $what"
    [ -z "$launcher_pid" ] || kill -0 "$launcher_pid" 2>/dev/null || fail "the launcher ended while waiting for $what"
    sleep 0.2
  done
}

# --- A display of our own; Xvfb picks a free number and writes it to fd 3.
export DISPLAY=""
Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
have_display() { [ -s "$tmp/display" ]; }
wait_for "Xvfb" have_display
export DISPLAY=":$(head -n1 "$tmp/display")"

export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config XDG_DATA_HOME=$tmp/home/.local/share
export XDG_CACHE_HOME=$tmp/home/.cache XDG_RUNTIME_DIR=$tmp/runtime
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
export VELTARIS_TEST_REPLY_LOG=$tmp/reply.json
unset VELTARIS_DEV_URL WAYLAND_DISPLAY VELTARIS_SAMPLE_GAME_HEADLESS
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
config=$XDG_CONFIG_HOME/com.veltaris.launcher/config.json
payload=$XDG_DATA_HOME/com.veltaris.launcher/simulators/next
last_launch=$payload/userdata/last-launch.txt

# --- The demo services. The launcher's endpoints are fixed when it is built, so the
# services must listen on exactly those ports; when another program holds one, skip.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
port_of() { case $1 in http://127.0.0.1:[0-9]*) echo "${1##*:}" ;; esac; }
auth_port=$(port_of "$(cache_value VELTARIS_AUTH_URL)")
update_port=$(port_of "$(cache_value VELTARIS_UPDATE_URL)")
[ -n "$auth_port" ] && [ -n "$update_port" ] || skip "this build does not point at demo services on 127.0.0.1"
for port in "$auth_port" "$update_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    skip "port $port (the build's demo services) is in use by another program"
  fi
done

# A padded package, and a control API through which the walk holds the download half-way
# so that its progress can be seen.
package_padding=30000000 cut_after=8000000 stall_after=18000000
"$devstack" --package-padding "$package_padding" --control-port 0 >"$tmp/devstack.log" 2>&1 &
devstack_pid=$!
devstack_ready() {
  grep -q '^DEVSTACK ready' "$tmp/devstack.log" && return 0
  if ! kill -0 "$devstack_pid" 2>/dev/null; then
    wait "$devstack_pid" 2>/dev/null
    devstack_pid=""
    grep -q 'already in use' "$tmp/devstack.log" && skip "$(cat "$tmp/devstack.log")"
    fail "the demo services did not start"
  fi
  return 1
}
wait_for "the demo services" devstack_ready
read -r _ _ email password < <(grep '^DEVSTACK pilot' "$tmp/devstack.log")
[ -n "$password" ] || fail "the demo services named no demo pilot"
control=$(sed -n 's/^DEVSTACK control //p' "$tmp/devstack.log")
[ -n "$control" ] || fail "the demo services offer no control API"
control_post() {
  curl -fsS --max-time 10 -H 'Content-Type: application/json' -d "$2" "$control$1" >/dev/null ||
    fail "the demo services' control API refused $1"
}
echo "ok: demo services up (auth :$auth_port, updates :$update_port)"

# --- Screenshots and what they show.
# shot NAME: the launcher window as NAME.png (the whole screen as NAME-screen.png).
shot() {
  import -window root "$shots/$1-screen.png" || fail "could not take a screenshot"
  local geometry
  geometry=$(xwininfo -id "$win" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
    /^  Width:/ {w=$2} /^  Height:/ {h=$2} END {print w "x" h "+" x "+" y}')
  convert "$shots/$1-screen.png" -crop "$geometry" +repage "$shots/$1.png" || fail "could not crop a screenshot"
}

# bars NAME COLOUR: "W H X Y" for every solid patch of COLOUR in NAME.png of at least
# 2000 pixels. The home screen's primary button is a solid colour: #c8412e when it can be
# pressed, #343134 when it is disabled (the logo and the links use other reds).
bars() {
  convert "$shots/$1.png" -alpha off -fuzz 3% -fill black +opaque "$2" -fill white -opaque "$2" \
    -define connected-components:verbose=true -define connected-components:area-threshold=2000 \
    -connected-components 8 null: 2>/dev/null |
    sed -nE 's/^ *[0-9]+: ([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+) .*(gray\(255\)|srgb\(255,255,255\))$/\1 \2 \3 \4/p'
}

# button NAME STATE: true when NAME.png shows the primary button enabled or disabled
# (a bar at least 300 pixels wide and 40 to 80 high); sets button_x/button_y to its centre.
button_x=0 button_y=0
button() {
  local colour w h x y
  [ "$2" = enabled ] && colour="#c8412e" || colour="#343134"
  while read -r w h x y; do
    if [ "$w" -ge 300 ] && [ "$h" -ge 40 ] && [ "$h" -le 80 ]; then
      button_x=$((x + w / 2)) button_y=$((y + h / 2))
      return 0
    fi
  done < <(bars "$1" "$colour")
  return 1
}

# The pointer rests on the top bar's empty middle, away from every control.
rest_pointer() { xdotool mousemove --window "$win" 460 12; }
click_button() {
  xdotool mousemove --window "$win" "$button_x" "$button_y" click 1
  sleep 0.3
  rest_pointer
}

# --- The launcher, as a new pilot meets it.
"$launcher" >"$tmp/launcher.out" 2>"$tmp/launcher.err" &
launcher_pid=$!
page_answered() { grep -q '"command":"auth_state","reply":{"ok":{' "$tmp/reply.json" 2>/dev/null; }
wait_for "the page's first auth_state" page_answered

find_window() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$launcher_pid" --name '^Veltaris Launcher$' 2>/dev/null); do
    xwininfo -id "$w" | grep -q '(the root window)' || { win=$w; return 0; }
  done
  return 1
}
wait_for "the window \"Veltaris Launcher\"" find_window
echo "ok: window \"Veltaris Launcher\" is up"

# 1. The sign-in form, its e-mail field focused. The pointer rests inside the window, which
# holds the keyboard focus. Until the web view paints, the window is a plain light grey;
# the page's dark background marks the first painted frame.
rest_pointer
xdotool windowfocus --sync "$win" 2>/dev/null || true
page_painted() {
  shot 1-sign-in
  [ "$(convert "$shots/1-sign-in.png" -format '%[fx:p{4,4}.intensity<0.1 && standard_deviation>0.01]' info:)" = 1 ]
}
wait_for "the page to paint" page_painted
# The page may first show its start screen ("Starting…") while the launcher update check
# runs (5 s at most); keys typed then would be lost. Wait for the next screen: a frame
# that differs from the first painted one (a blinking caret does not count), or the end of
# the check's budget when the first frame was already the form.
cp "$shots/1-sign-in.png" "$shots/1-first.png"
painted_at=$SECONDS
next_screen() {
  sleep 0.3
  shot 1-sign-in
  local changed
  changed=$(compare -metric AE -fuzz 5% "$shots/1-first.png" "$shots/1-sign-in.png" null: 2>&1 | awk '{print int($1)}')
  [ "${changed:-0}" -gt 2000 ] || [ $((SECONDS - painted_at)) -ge 7 ]
}
wait_for "the screen after the start screen" next_screen
sleep 0.5
shot 1-sign-in
grep -q '"active_email": *"' "$config" 2>/dev/null && fail "a pilot is signed in before the walk began"
xdotool type --delay 40 "$email"
xdotool key Tab
xdotool type --delay 40 "$password"
xdotool key Return
signed_in() { grep -q "\"active_email\": *\"$email\"" "$config" 2>/dev/null; }
wait_for "the demo pilot to be signed in" signed_in
echo "ok: signed in as $email"

# The settings' record of `next` gains its installed version when the install has finished.
next_version() { sed -n '/"next": {/,/}/s/^ *"installed_version": *"\([^"]*\)".*/\1/p' "$config" 2>/dev/null; }
installed() { [ -n "$(next_version)" ]; }

# 2. The home screen, once the release check offers "Install Veltaris".
home_ready() { shot 2-home; button 2-home enabled; }
wait_for "the home screen's install button" home_ready
[ ! -e "$last_launch" ] || fail "the game ran before it was installed"
installed && fail "a version is recorded before the install"
echo "ok: home screen offers the install"

# 3. Install. The first download breaks off part-way: the failure says what to do in a
# headline above its sentence, and the main action (Resume) takes the keyboard focus.
control_post /package-fault "{\"cut_after\":$cut_after}"
click_button
# The part file keeps what arrived; the install button is offered again once the failure
# is shown.
part_cut() { [ "$(stat -c %s "$payload/download.part" 2>/dev/null)" = "$cut_after" ]; }
wait_for "the download to break off at $cut_after bytes" part_cut
failure_shown() { sleep 0.5; shot 3-failure; button 3-failure enabled; }
wait_for "the failure on the home screen" failure_shown
installed && fail "a version is recorded after a failed install"
echo "ok: the download broke off at $cut_after bytes, the failure is shown"

# Resume (Return on the focused button) continues where the download stopped. The package
# stops coming part-way again, so the screen shows the disabled button and the progress
# bar; then the rest of it is let through.
control_post /package-fault "{\"stall_after\":$stall_after}"
xdotool key Return
download_stalled() { [ -n "$(find "$payload" -maxdepth 1 -type f -size +$((stall_after / 1024 - 1))k 2>/dev/null)" ]; }
wait_for "the download to reach $stall_after bytes" download_stalled
installing() { sleep 0.5; shot 3-installing; button 3-installing disabled; }
wait_for "the installing screen" installing
# Closing the window while the installation runs asks first: the window stays, and the
# question's focused answer, "Keep installing", keeps the installation going.
"$closer" "$win" || fail "could not ask the window to close"
sleep 2
kill -0 "$launcher_pid" 2>/dev/null || fail "the launcher ended when its window was closed during an installation"
shot 3-close-question
xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool key Return
sleep 0.5
kill -0 "$launcher_pid" 2>/dev/null || fail "the launcher ended after \"Keep installing\""
echo "ok: closing during the installation asked first; Keep installing kept it"
control_post /release-stalls '{}'
echo "ok: installing screen, the download held part-way"
wait_for "the install to finish" installed
[ -e "$payload/game" ] || fail "the install recorded a version but left no game folder in $payload"
[ ! -e "$last_launch" ] || fail "the game ran during the install"

# 4. Ready: the primary button can be pressed again ("Play Veltaris"). Its colour fades
# over a moment when it changes, so it counts only when two looks half a second apart agree.
play_ready() { shot 4-ready && button 4-ready enabled && sleep 0.5 && shot 4-ready && button 4-ready enabled; }
wait_for "the play button" play_ready
echo "ok: installed $(next_version), play offered"

# 5. Play: the sample game starts with its user data folder and its handoff file.
click_button
launched() { [ -s "$last_launch" ]; }
wait_for "the game to start (last-launch.txt)" launched
grep -q -- "-UserDir=$payload/userdata" "$last_launch" || fail "the game was not given its user data folder: $(cat "$last_launch")"
handoff=$(sed -n 's/^ *-VeltarisLaunchFile=//p' "$last_launch")
[ -n "$handoff" ] || fail "the game was not given a handoff file: $(cat "$last_launch")"
grep -q "handoff file: read" "$last_launch" || fail "the game could not read its handoff file $handoff"
grep -q "veltaris-launch-v1" "$last_launch" || fail "the handoff file holds no format tag: $(cat "$last_launch")"
game_win=""
find_game() { game_win=$(xdotool search --onlyvisible --name '^Veltaris Next$' 2>/dev/null | head -n1); [ -n "$game_win" ]; }
wait_for "the game's window \"Veltaris Next\"" find_game
# The game's window goes beside the launcher's, and the picture shows both.
read -r lx ly lw lh < <(xwininfo -id "$win" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
  /^  Width:/ {w=$2} /^  Height:/ {h=$2} END {print x, y, w, h}')
xdotool windowmove --sync "$game_win" $((lx + lw + 12)) "$ly" 2>/dev/null || xdotool windowmove "$game_win" $((lx + lw + 12)) "$ly"
sleep 1
shot 5-playing
read -r gw gh < <(xwininfo -id "$game_win" | awk '/^  Width:/ {w=$2} /^  Height:/ {h=$2} END {print w, h}')
convert "$shots/5-playing-screen.png" -crop "$((lw + 12 + gw))x$((lh > gh ? lh : gh))+$lx+$ly" +repage "$shots/5-playing.png"
echo "ok: the sample game started with -UserDir= and -VeltarisLaunchFile="

# --- Closing the window ends the launcher with status 0.
"$closer" "$win" || fail "could not ask the window to close"
closed() { ! kill -0 "$launcher_pid" 2>/dev/null; }
pid=$launcher_pid
launcher_pid=""
wait_for "the launcher to end after its window closed" closed
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status after closing the window"
echo "ok: closing the window ends the launcher with status 0"

# The game outlives the launcher, as a game should; the walk closes it like a pilot would.
"$closer" "$game_win" 2>/dev/null
game_gone() { [ -z "$(game_pids)" ]; }
wait_for "the game to end after its window closed" game_gone

# --- Started again with the sign-in service answering every refresh with an outage page:
# the remembered pilot is offered Play on the saved sign-in, and the home screen says so.
control_post /auth-fault '{"route":"refresh","status":503,"body":"<html><body>Service Unavailable</body></html>","times":0}'
: >"$tmp/reply.json"
"$launcher" >"$tmp/launcher.out" 2>>"$tmp/launcher.err" &
launcher_pid=$!
win=""
wait_for "the window \"Veltaris Launcher\" again" find_window
wait_for "the page's first auth_state" page_answered
offline_home() { sleep 0.5; shot 6-offline; button 6-offline enabled; }
wait_for "the offline home screen with Play" offline_home
echo "ok: started again with the sign-in service out of order, Play is offered offline"
"$closer" "$win" || fail "could not ask the window to close"
pid=$launcher_pid
launcher_pid=""
wait_for "the launcher to end after its window closed" closed
wait "$pid" || fail "exit status $? after closing the window"

if [ -n "$save_dir" ]; then
  for name in 1-sign-in 2-home 3-failure 3-installing 3-close-question 4-ready 5-playing 6-offline; do
    [ -e "$shots/$name.png" ] || continue
    convert "$shots/$name.png" -strip -define png:compression-level=9 "$save_dir/window-$name.png"
  done
  rm -f "$save_dir/window-failure.png"
  echo "screenshots: $save_dir"
fi
echo "PASS"
