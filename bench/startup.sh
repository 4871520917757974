#!/usr/bin/env bash
# Start-up cost of the launcher beside the least wxWebView program (bench/minimal_webview.cpp),
# both under a private Xvfb: the time from process start to the page's first answer
# (the launcher's first auth_state), and the resident memory of the process with its web
# view processes once the page is up. Target: the launcher within 1.1x of the yardstick.
# Where the machine has no GPU the launcher has WebKit paint the page on the CPU (see
# src/shell/webview_linux.cpp); the yardstick is then also measured painting that way, so
# the setting's own saving is shown apart from the launcher's cost.
# usage: BUILD_DIR=build/dev RUNS=9 bash bench/startup.sh
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/dev}
RUNS=${RUNS:-9}
launcher="$BUILD_DIR/src/shell/veltaris-launcher"
minimal="$BUILD_DIR/bench/minimal_webview"
for p in "$launcher" "$minimal"; do
  [ -x "$p" ] || { echo "startup: $p is not built"; exit 1; }
done

tmp=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 200); do [ -s "$tmp/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$tmp/display")" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
unset VELTARIS_DEV_URL

# Every process below $1, and $1 itself.
tree() {
  local pid=$1
  echo "$pid"
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do tree "$child"; done
}
rss_kib() {
  local total=0 kib
  for pid in $(tree "$1"); do
    kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

# run_once PROGRAM LOGVAR [env's own arguments...]: prints "<ms to first answer> <KiB resident>".
run_once() {
  local program=$1 logvar=$2 home="$tmp/home.$RANDOM" log start pid at
  shift 2
  mkdir -p "$home"
  log="$home/reply.json"
  start=$(date +%s%N)
  env "$@" HOME="$home" XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    "$logvar=$log" "$program" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 3000); do [ -s "$log" ] && break; sleep 0.01; done
  if [ ! -s "$log" ]; then
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    echo "timeout"
    return
  fi
  at=$(grep -o '"realtime_ns":[0-9]*' "$log" | cut -d: -f2)
  sleep 2  # let the page settle before reading memory
  echo "$(( (at - start) / 1000000 )) $(rss_kib "$pid")"
  local pids
  pids=$(tree "$pid")
  for p in $pids; do kill "$p" 2>/dev/null; done
  wait "$pid" 2>/dev/null
  # The next start must not share the CPUs with this one's web processes on their way out.
  for _ in $(seq 1 500); do
    local alive=0
    for p in $pids; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.01
  done
  rm -rf "$home"
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0) print 0; else print a[int((NR + 1) / 2)]}'; }

names="launcher minimal"
compgen -G "/dev/dri/renderD*" >/dev/null || names="$names minimal_cpu"
declare -A ms kib
for name in $names; do
  : >"$tmp/$name.ms"; : >"$tmp/$name.kib"
done
measure() {
  case $1 in
    launcher) run_once "$launcher" VELTARIS_TEST_REPLY_LOG ;;
    minimal) run_once "$minimal" BENCH_REPLY_LOG -u WEBKIT_SKIA_ENABLE_CPU_RENDERING ;;
    minimal_cpu) run_once "$minimal" BENCH_REPLY_LOG WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 ;;
  esac
}
for name in $names; do measure "$name" >/dev/null; done  # warm the caches of each
read -r -a order <<<"$names"
for i in $(seq 1 "$RUNS"); do
  # Each round starts with the next program, so none always follows the same one.
  for k in "${!order[@]}"; do
    name=${order[$(( (k + i) % ${#order[@]} ))]}
    r=$(measure "$name")
    [ "$r" = timeout ] && { echo "startup: $name did not answer within 30 s"; exit 1; }
    echo "${r% *}" >>"$tmp/$name.ms"
    echo "${r#* }" >>"$tmp/$name.kib"
  done
done
for name in $names; do
  ms[$name]=$(median <"$tmp/$name.ms")
  kib[$name]=$(median <"$tmp/$name.kib")
done

status=0
report() {
  local what=$1 unit=$2 l=$3 m=$4 yardstick=${5:-minimal wxWebView}
  local ratio
  ratio=$(awk -v l="$l" -v m="$m" 'BEGIN {printf "%.2f", (m > 0 ? l / m : 0)}')
  local verdict=ok
  awk -v r="$ratio" 'BEGIN {exit !(r > 1.1)}' && { verdict="OVER TARGET"; status=1; }
  printf "%-34s launcher %8s %s   %s %8s %s   ratio %s (target <= 1.10) %s\n" \
    "$what" "$l" "$unit" "$yardstick" "$m" "$unit" "$ratio" "$verdict"
}
echo "median of $RUNS runs"
report "start to first answer" ms "${ms[launcher]}" "${ms[minimal]}"
report "resident memory (process tree)" KiB "${kib[launcher]}" "${kib[minimal]}"
if [ -n "${ms[minimal_cpu]:-}" ]; then
  echo "no GPU here: the launcher paints on the CPU; the yardstick painting the same way:"
  report "start to first answer" ms "${ms[launcher]}" "${ms[minimal_cpu]}" "minimal, CPU painting"
  report "resident memory (process tree)" KiB "${kib[launcher]}" "${kib[minimal_cpu]}" "minimal, CPU painting"
fi
exit $status
