#!/usr/bin/env bash
# The launcher's download over an emulated WAN, beside curl, aria2c -x 8 and the link itself.
#
# The link: a server and a client network namespace, each joined to a third one that holds
# the wire (everything below lives in namespaces this script makes and deletes; nothing is
# sent to any other address). Per host, its veth end shares a bridge with tap A, tap A is a
# vde_switch hub and a wirefilter joins that switch to tap B, which sits on the wire's
# bridge. The server's wirefilter is its 100 Mbit/s uplink; the client's adds the round-trip
# delay (half of it each way) with jitter, the loss (each way) and its own 100 Mbit/s. A
# wirefilter's channel buffer counts the delay line too, so it is sized at rate x delay plus
# 500 KB of queue. Profiles (round trip / loss): 20 ms / 0 %, 80 ms / 0.1 %, 150 ms / 1 %.
# Two senders: nginx with BBR and nginx with cubic (bench/wan_congestion.c, preloaded, sets it
# on each nginx's listening socket, and the connections it accepts keep it; checked with ss
# on the server while a transfer runs).
#
# Per profile, sender and round, one after another and in a rotating order:
#   link      the link's capacity: 8 curl streams side by side for as long as the package
#             takes at 100 Mbit/s (at least 10 s), the bytes they got together (of a file too
#             long for any of them to finish)
#   curl      curl -o FILE URL: one stream
#   aria2c    aria2c -x 8 -s 8 -k 1M: eight connections
#   launcher  install_update through veltaris-bridge (a fresh home each time; the manifest
#             served on the client's own loopback, the package across the link), timed from
#             the call to the answer, with the bridge's peak resident memory growth over it
# Medians of the rounds, as Mbit/s for the link and as ratios to it for the rest (for the
# launcher also its download alone: from the call until the unpack's staging folder appears).
# A transfer still running after WAN_MAX_S is stopped and counted at the bytes it had ("*").
# Targets for the launcher: >= 0.9 x the link with BBR, >= 0.8 x with cubic, not slower than
# aria2c -x 8 in the same run, peak memory growth <= 32 MiB.
#
# Needs root, /dev/net/tun, network namespaces, vde2, aria2, nginx, curl, zip and a C compiler
# (scripts/setup installs them); without them it says why and skips. By hand or `make bench`:
#   BUILD_DIR=build/dev bash bench/wan.sh
#   WAN_SIZE_MB=400   size of the package (MB of 1,000,000 bytes)
#   WAN_RUNS=3        rounds per profile and sender
#   WAN_MAX_S=300     longest time one transfer may take
#   WAN_PROFILES="20 80 150"  WAN_SENDERS="bbr cubic"
#   WAN_LAUNCHERS="launcher=PATH [name=PATH ...]"  bridges to measure side by side (default
#                     the build's own veltaris-bridge)
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/dev}
SIZE_MB=${WAN_SIZE_MB:-400}
RUNS=${WAN_RUNS:-3}
MAX_S=${WAN_MAX_S:-300}
PROFILES=${WAN_PROFILES:-20 80 150}
SENDERS=${WAN_SENDERS:-bbr cubic}
LAUNCHERS=${WAN_LAUNCHERS:-launcher=$BUILD_DIR/tools/bridge/veltaris-bridge}

RATE=12500000          # 100 Mbit/s in bytes per second (wirefilter -b)
QUEUE=500000           # queue room beyond the delay line (wirefilter -c)
SERVER_IP=10.231.0.1   # these two exist only inside the namespaces made below
CLIENT_IP=10.231.0.2
PORT_BBR=8001
PORT_CUBIC=8002
MANIFEST_PORT=8080     # the client namespace's own loopback

skip() {
  echo "wan: skipped: $*"
  exit 0
}
fail() {
  echo "wan: $*" >&2
  exit 1
}

# ---- what the profiles and senders are ----
profile_delay() { case $1 in 20) echo 10+1 ;; 80) echo 40+4 ;; 150) echo 75+7 ;; *) return 1 ;; esac; }
profile_loss() { case $1 in 20) echo 0 ;; 80) echo 0.1 ;; 150) echo 1 ;; *) return 1 ;; esac; }
sender_port() { case $1 in bbr) echo $PORT_BBR ;; cubic) echo $PORT_CUBIC ;; *) return 1 ;; esac; }
for p in $PROFILES; do profile_delay "$p" >/dev/null || fail "unknown profile $p (20, 80 or 150)"; done
for s in $SENDERS; do sender_port "$s" >/dev/null || fail "unknown sender $s (bbr or cubic)"; done
[[ $SIZE_MB =~ ^[0-9]+$ && $SIZE_MB -ge 8 ]] || fail "WAN_SIZE_MB must be a whole number of at least 8"
[[ $RUNS =~ ^[0-9]+$ && $RUNS -ge 1 && $RUNS -le 50 ]] || fail "WAN_RUNS must be between 1 and 50"
[[ $MAX_S =~ ^[0-9]+$ && $MAX_S -ge 5 && $MAX_S -le 7200 ]] || fail "WAN_MAX_S must be between 5 and 7200"

# ---- prerequisites: without them, skip with the reason ----
[ "$(id -u)" = 0 ] || skip "needs root (network namespaces, tap devices)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for tool in ip vde_switch wirefilter aria2c curl nginx zip sha256sum setsid ss cc; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (bash scripts/setup installs it)"
done
declare -A bridge_of
names=()
for entry in $LAUNCHERS; do
  name=${entry%%=*} bin=${entry#*=}
  [ -x "$bin" ] || fail "$bin is not built"
  bridge_of[$name]=$(realpath "$bin")
  names+=("$name")
done
available=$(sysctl -n net.ipv4.tcp_available_congestion_control 2>/dev/null)
if [[ " $SENDERS " == *" bbr "* && " $available " != *" bbr "* ]]; then
  command -v modprobe >/dev/null 2>&1 && modprobe tcp_bbr 2>/dev/null
  available=$(sysctl -n net.ipv4.tcp_available_congestion_control 2>/dev/null)
  if [[ " $available " != *" bbr "* ]]; then
    echo "wan: BBR is not available on this kernel (available: $available); measuring cubic only"
    SENDERS=${SENDERS//bbr/}
  fi
fi
[ -n "${SENDERS// /}" ] || skip "no sender left to measure"

# ---- teardown: every process started here, by its id; then the namespaces ----
tag=$$
NS_SRV=vwan-srv-$tag NS_CLI=vwan-cli-$tag NS_NET=vwan-net-$tag
made_ns=()
# What runs now, by id: a stopped one is forgotten at once, so that no id is used again
# after the system may have given it to another process.
declare -A pgroups  # the wirefilters' process groups (sh, sleep infinity and wirefilter)
declare -A pids     # every other process started here
work=""
stop_pid() {  # stop_pid PID: SIGTERM, up to 5 s, then SIGKILL
  local pid=$1 i
  unset "pids[$pid]"
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}
stop_group() {
  local pg=$1 i
  unset "pgroups[$pg]"
  kill -0 -- "-$pg" 2>/dev/null || return 0
  kill -TERM -- "-$pg" 2>/dev/null
  for i in $(seq 1 50); do kill -0 -- "-$pg" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pg" 2>/dev/null
  return 0
}
cleanup() {
  local pid pg ns left
  trap - EXIT INT TERM
  for pid in "${!pids[@]}"; do stop_pid "$pid"; done
  for pg in "${!pgroups[@]}"; do stop_group "$pg"; done
  # The vde_switch daemons, and anything else still in the namespaces made here: every
  # process in them was started by this script.
  for ns in "${made_ns[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$pid"; done
  done
  left=0
  for ns in "${made_ns[@]}"; do
    [ -n "$(ip netns pids "$ns" 2>/dev/null)" ] && left=1
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "$work" ] && rm -rf "$work"
  if [ "$left" = 1 ]; then echo "wan: teardown: a process would not stop" >&2; else echo "wan: torn down: every process stopped, namespaces deleted" >&3; fi
}
exec 3>&1  # the teardown's line goes to the script's own standard output
trap cleanup EXIT
trap 'exit 130' INT TERM

work=$(mktemp -d /var/tmp/veltaris-wan.XXXXXX) || fail "no work folder"
chmod 0755 "$work"

# Command prefixes (arrays, not functions: a command put in the background then keeps its own
# process id, which $! gives). Client-side tools see no proxy settings.
in_srv=(ip netns exec "$NS_SRV")
in_net=(ip netns exec "$NS_NET")
in_cli=(ip netns exec "$NS_CLI" env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY)

# Runs a command in the background and waits for it: bash acts on a signal only once the
# foreground command has ended, but at once during `wait`.
fg_run() {
  "$@" &
  local p=$! rc
  pids[$p]=1
  wait "$p"
  rc=$?
  unset "pids[$p]"
  return $rc
}

wait_for() {  # wait_for TRIES COMMAND...: 0.05 s between tries
  local n=$1 i
  shift
  for i in $(seq 1 "$n"); do "$@" && return 0; sleep 0.05; done
  return 1
}

# ---- the namespaces and the wire ----
for ns in "$NS_SRV" "$NS_CLI" "$NS_NET"; do
  ip netns add "$ns" 2>/dev/null || skip "cannot make a network namespace here"
  made_ns+=("$ns")
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done
{
  ip link add eth0 netns "$NS_SRV" type veth peer name hs netns "$NS_NET" &&
    ip link add eth0 netns "$NS_CLI" type veth peer name hc netns "$NS_NET" &&
    for b in brs brc brn; do ip -n "$NS_NET" link add "$b" type bridge && ip -n "$NS_NET" link set "$b" up || exit 1; done &&
    for t in sa sb ca cb; do ip -n "$NS_NET" tuntap add dev "$t" mode tap || exit 1; done &&
    ip -n "$NS_NET" link set hs master brs && ip -n "$NS_NET" link set sa master brs &&
    ip -n "$NS_NET" link set hc master brc && ip -n "$NS_NET" link set ca master brc &&
    ip -n "$NS_NET" link set sb master brn && ip -n "$NS_NET" link set cb master brn &&
    for i in hs hc sa sb ca cb; do ip -n "$NS_NET" link set "$i" up || exit 1; done &&
    ip -n "$NS_SRV" addr add "$SERVER_IP/24" dev eth0 && ip -n "$NS_SRV" link set eth0 up &&
    ip -n "$NS_CLI" addr add "$CLIENT_IP/24" dev eth0 && ip -n "$NS_CLI" link set eth0 up
} || fail "could not build the namespaces' links"

for h in s c; do
  "${in_net[@]}" vde_switch --daemon --hub --tap "${h}a" --sock "$work/switch-$h" --pidfile "$work/switch-$h.pid" \
    </dev/null >"$work/switch-$h.log" 2>&1 || fail "vde_switch did not start: $(cat "$work/switch-$h.log")"
  wait_for 100 test -s "$work/switch-$h.pid" || fail "vde_switch wrote no pid file"
  pids[$(cat "$work/switch-$h.pid")]=1
done

# start_filter HOST ARGS...: the host's wirefilter between its switch and its tap B.
start_filter() {
  local h=$1
  shift
  rm -f "$work/filter-$h.pid"
  "${in_net[@]}" setsid -f sh -c 'echo $$ >"$0"; sleep infinity | wirefilter "$@"' "$work/filter-$h.pid" \
    -v "$work/switch-$h:tap://${h}b" "$@" </dev/null >"$work/filter-$h.log" 2>&1
  wait_for 100 test -s "$work/filter-$h.pid" || fail "wirefilter did not start: $(cat "$work/filter-$h.log")"
  filter_group[$h]=$(cat "$work/filter-$h.pid")
  pgroups[${filter_group[$h]}]=1
}
declare -A filter_group
stop_filter() { [ -n "${filter_group[$1]:-}" ] && stop_group "${filter_group[$1]}"; filter_group[$1]=""; }

# ---- the package and the servers ----
mkdir -p "$work/pkg/VeltarisNext.app/Contents/MacOS" "$work/pkg/VeltarisNext.app/Contents/Resources" "$work/www" \
  "$work/manifests/bbr/launcher" "$work/manifests/cubic/launcher"
printf '#!/bin/sh\necho wan-bench\n' >"$work/pkg/VeltarisNext.app/Contents/MacOS/VeltarisNext"
chmod 0755 "$work/pkg/VeltarisNext.app/Contents/MacOS/VeltarisNext"
echo wan-bench >"$work/pkg/VeltarisNext.app/Contents/Resources/build.txt"
# Eight asset files of random bytes (assets are compressed already), stored as they are.
for i in 0 1 2 3 4 5 6 7; do
  head -c $((SIZE_MB * 1000000 / 8)) /dev/urandom >"$work/pkg/VeltarisNext.app/Contents/Resources/asset$i.pak"
done
(cd "$work/pkg" && zip -q -r -0 -X "$work/www/next.zip" VeltarisNext.app) || fail "could not write the package"
rm -rf "$work/pkg"
size=$(stat -c %s "$work/www/next.zip")
digest=$(sha256sum "$work/www/next.zip" | cut -d' ' -f1)
for s in bbr cubic; do
  printf '{"simulator":"next","version":"1","downloadUrl":"http://%s:%s/next.zip","sizeBytes":%s,"sha256":"%s","shellVersion":"1","content":[]}' \
    "$SERVER_IP" "$(sender_port $s)" "$size" "$digest" >"$work/manifests/$s/launcher/manifest"
done

cc -shared -fPIC -O2 -Wall -Wextra -o "$work/wan_congestion.so" bench/wan_congestion.c -ldl ||
  fail "could not build bench/wan_congestion.c"

# start_nginx NAME NS LISTEN ROOT [CONGESTION]: nginx in the foreground, one process, its files
# below $work; its listening socket with that congestion control.
start_nginx() {
  local name=$1 ns=$2 listen=$3 root=$4 congestion=${5:-} d="$work/nginx-$1"
  mkdir -p "$d"
  cat >"$d/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $d/nginx.pid;
error_log $d/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $d/body;
  proxy_temp_path $d/proxy;
  fastcgi_temp_path $d/fastcgi;
  uwsgi_temp_path $d/uwsgi;
  scgi_temp_path $d/scgi;
  server {
    listen $listen;
    root $root;
    location ~ /launcher/manifest\$ { default_type application/json; }
  }
}
EOF
  local preload=()
  [ -n "$congestion" ] && preload=(env LD_PRELOAD="$work/wan_congestion.so" WAN_CONGESTION="$congestion")
  ip netns exec "$ns" "${preload[@]}" nginx -p "$d" -c "$d/nginx.conf" -e "$d/error.log" </dev/null >"$d/out.log" 2>&1 &
  pids[$!]=1
  wait_for 200 ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/${listen%:*}/${listen#*:}" 2>/dev/null ||
    fail "nginx $name did not start: $(cat "$d/error.log" "$d/out.log" 2>/dev/null)"
}
for s in $SENDERS; do start_nginx "$s" "$NS_SRV" "$SERVER_IP:$(sender_port "$s")" "$work/www" "$s"; done
start_nginx manifests "$NS_CLI" "127.0.0.1:$MANIFEST_PORT" "$work/manifests"

# ---- one transfer of each kind; each prints "<seconds> <bytes>" ----
url_of() { echo "http://$SERVER_IP:$(sender_port "$1")/next.zip"; }

# The link's capacity: eight streams side by side, all stopped after as long as the package
# takes at the nominal rate (at least 10 s): the bytes they got together. They fetch a file
# that not even one stream alone could finish in that time.
link_span=$((size / RATE))
((link_span < 10)) && link_span=10
((link_span > MAX_S)) && link_span=$MAX_S
truncate -s $((RATE * (link_span + 1))) "$work/www/link.bin"  # sparse: no disk read, no disk room
run_link() {
  local url=${1%/*}/link.bin i start end total=0 b streams=()
  start=$(date +%s%N)
  for i in 0 1 2 3 4 5 6 7; do
    "${in_cli[@]}" curl -s --max-time "$link_span" -o /dev/null -w '%{size_download}' "$url" >"$work/link.$i" &
    streams+=($!)
    pids[$!]=1
  done
  for i in "${streams[@]}"; do wait "$i"; unset "pids[$i]"; done
  end=$(date +%s%N)
  for i in 0 1 2 3 4 5 6 7; do b=$(cat "$work/link.$i" 2>/dev/null); total=$((total + ${b:-0})); done
  echo "$(((end - start) / 1000000)) $total"
}

run_curl() {
  local url=$1 out
  fg_run "${in_cli[@]}" curl -s --max-time "$MAX_S" -o "$work/curl.bin" -w '%{time_total} %{size_download}' "$url" \
    >"$work/curl.out"
  out=$(cat "$work/curl.out")
  rm -f "$work/curl.bin" "$work/curl.out"
  awk -v t="${out% *}" -v b="${out#* }" 'BEGIN {printf "%d %d\n", t * 1000, b}'
}

run_aria2c() {
  local url=$1 start end bytes
  rm -rf "$work/aria2c"
  mkdir -p "$work/aria2c"
  start=$(date +%s%N)
  fg_run "${in_cli[@]}" aria2c -q -x 8 -s 8 -k 1M --file-allocation=none --allow-overwrite=true --auto-file-renaming=false \
    --async-dns=false --disable-ipv6=true --stop="$MAX_S" -d "$work/aria2c" -o next.zip "$url" >/dev/null 2>&1
  end=$(date +%s%N)
  if [ -e "$work/aria2c/next.zip" ] && [ ! -e "$work/aria2c/next.zip.aria2" ]; then
    bytes=$(stat -c %s "$work/aria2c/next.zip")
  else
    bytes=$(du -B1 "$work/aria2c/next.zip" 2>/dev/null | cut -f1)  # the ranges written so far
  fi
  rm -rf "$work/aria2c"
  echo "$(((end - start) / 1000000)) ${bytes:-0}"
}

kib_of() { awk -v k="$2" '$1 == k {print $2}' "/proc/$1/status" 2>/dev/null; }

# run_launcher NAME SENDER: prints "<ms> <bytes> <peak growth KiB> <ms to the end of the
# download>"; a failure's sentence goes to standard error and counts as 0 bytes.
run_launcher() {
  local name=$1 sender=$2 home="$work/home" pid line port token ev watch rss0 hwm out code ms bytes end dl
  rm -rf "$home"
  mkdir -p "$home/config/com.veltaris.launcher" "$home/data" "$home/cache"
  printf '%s\n' '{"accounts":[{"email":"bench@example.com","remember":false,"refresh_token":null}],"active_email":"bench@example.com"}' \
    >"$home/config/com.veltaris.launcher/config.json"
  chmod 0600 "$home/config/com.veltaris.launcher/config.json"
  "${in_cli[@]}" env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    "${bridge_of[$name]}" --port 0 --update-url "http://127.0.0.1:$MANIFEST_PORT/$sender" --auth-url http://127.0.0.1:9 \
    </dev/null >"$home/bridge.out" 2>"$home/bridge.err" &
  pid=$!
  pids[$pid]=1
  wait_for 400 grep -q '^BRIDGE ' "$home/bridge.out" || { stop_pid "$pid"; fail "$name: the bridge did not start: $(cat "$home/bridge.err")"; }
  [ "$(readlink "/proc/$pid/exe")" = "${bridge_of[$name]}" ] || { stop_pid "$pid"; fail "$name: process $pid is not the bridge"; }
  line=$(head -n1 "$home/bridge.out")
  port=${line#BRIDGE http://127.0.0.1:} port=${port%% *} token=${line##* }
  # The progress events (the bytes of a download stopped by the time limit).
  "${in_cli[@]}" curl -sN -o "$home/events" -H "X-Bridge-Token: $token" "http://127.0.0.1:$port/events" 2>/dev/null &
  ev=$!
  pids[$ev]=1
  wait_for 100 test -e "$home/events"
  sleep 0.2
  rss0=$(kib_of "$pid" VmRSS:)
  echo 5 >"/proc/$pid/clear_refs"  # the peak starts again from here
  # The download has ended when the unpack's staging folder appears.
  (
    for _ in $(seq 1 $((MAX_S * 50))); do
      [ -d "$home/data/com.veltaris.launcher/simulators/next/game.next" ] && { date +%s%N >"$home/unpack.at"; exit 0; }
      sleep 0.02
    done
  ) &
  watch=$!
  pids[$watch]=1
  fg_run "${in_cli[@]}" curl -s --max-time "$MAX_S" -o "$home/reply" -w '%{time_total}' -H "X-Bridge-Token: $token" \
    -H 'Content-Type: application/json' -d '{"cmd":"install_update","args":{"simulator":"next"}}' \
    "http://127.0.0.1:$port/invoke" >"$home/invoke.out"
  code=$?
  out=$(cat "$home/invoke.out")
  end=$(date +%s%N)
  hwm=$(kib_of "$pid" VmHWM:)
  ms=$(awk -v t="$out" 'BEGIN {printf "%d", t * 1000}')
  if [ "$code" = 0 ] && grep -q '^{"ok":"1"}$' "$home/reply"; then
    bytes=$size
  elif [ "$code" = 28 ]; then
    # Still downloading when the time ran out: the bytes its last progress event gave.
    ms=$((MAX_S * 1000))
    bytes=$(grep -o '"phase":"download","downloaded":[0-9]*' "$home/events" | tail -n1 | grep -o '[0-9]*$')
  else
    echo "wan: $name: install_update gave: $(cat "$home/reply" 2>/dev/null) (curl status $code)" >&2
    bytes=0
  fi
  # From the call (its end less curl's own time) to the staging folder's appearance.
  dl=0
  [ -s "$home/unpack.at" ] && dl=$(awk -v at="$(cat "$home/unpack.at")" -v end="$end" -v t="$out" \
    'BEGIN {printf "%d", (at - (end - t * 1e9)) / 1e6}')
  stop_pid "$watch"
  stop_pid "$pid"
  stop_pid "$ev"
  rm -rf "$home"
  echo "$ms ${bytes:-0} $(( ${hwm:-0} - ${rss0:-0} )) ${dl:-0}"
}

# The sender's congestion control as ss shows it on the server while a transfer runs.
check_sender() {
  local s=$1 seen
  "${in_cli[@]}" curl -s --max-time 3 --limit-rate 1M -o /dev/null "$(url_of "$s")" &
  local c=$!
  sleep 1.5
  seen=$("${in_srv[@]}" ss -tin "sport = :$(sender_port "$s")" | grep -o -w -E 'bbr|cubic|reno' | sort -u | tr '\n' ' ')
  wait "$c" 2>/dev/null
  echo "${seen% }"
}

mbit() { awk -v b="$1" -v ms="$2" 'BEGIN {printf "%.2f", (ms > 0 ? b * 8 / (ms / 1000) / 1e6 : 0)}'; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print 0; else if (NR % 2) print a[(NR + 1) / 2]; else printf "%.2f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

tools=(link curl aria2c "${names[@]}")
echo "package: $size bytes (stored zip), $RUNS round(s) per profile and sender, at most $MAX_S s per transfer"
declare -A capped
status=0
for s in $SENDERS; do
  for p in $PROFILES; do
    delay=$(profile_delay "$p") loss=$(profile_loss "$p")
    stop_filter s
    stop_filter c
    start_filter s -b "$RATE" -c "$QUEUE"
    # The delay line holds rate x (the longest one-way delay) on top of the queue.
    one_way=$(( ${delay%+*} + ${delay#*+} ))
    args=(-b "$RATE" -d "$delay" -c $((RATE * one_way / 1000 + QUEUE)))
    [ "$loss" != 0 ] && args+=(-l "$loss")
    start_filter c "${args[@]}"
    sleep 0.5
    key="$s/$p"
    seen=$(check_sender "$s")
    echo "== $s, ${p} ms round trip, $loss % loss each way (ss on the server shows: ${seen:-nothing})"
    [ "$seen" = "$s" ] || echo "wan: the server's connections do not run $s" >&2
    for r in $(seq 1 "$RUNS"); do
      for k in "${!tools[@]}"; do
        tool=${tools[$(((k + r - 1) % ${#tools[@]}))]}
        # Run in this shell (not a subshell), so that what they start is known to the teardown.
        case $tool in
          link) run_link "$(url_of "$s")" >"$work/result" ;;
          curl) run_curl "$(url_of "$s")" >"$work/result" ;;
          aria2c) run_aria2c "$(url_of "$s")" >"$work/result" ;;
          *) run_launcher "$tool" "$s" >"$work/result" ;;
        esac
        peak="" dl=""
        read -r ms bytes peak dl <"$work/result"
        [[ ${ms:-} =~ ^[0-9]+$ && ${bytes:-} =~ ^[0-9]+$ ]] || fail "$tool gave no measurement"
        rate=$(mbit "$bytes" "$ms")
        stopped=""
        if [ "$tool" != link ] && [ "$bytes" -lt "$size" ]; then stopped="(stopped) " capped[$key/$tool]="*"; fi
        echo "$rate" >>"$work/$s-$p-$tool.rate"
        [ -n "${peak:-}" ] && echo "$peak" >>"$work/$s-$p-$tool.peak"
        [ -n "${dl:-}" ] && [ "$dl" -gt 0 ] && mbit "$bytes" "$dl" >>"$work/$s-$p-$tool.dl"
        printf '   round %d %-10s %8.2f Mbit/s %7.1f s %12d bytes %s%s\n' "$r" "$tool" "$rate" \
          "$(awk -v m="$ms" 'BEGIN {print m / 1000}')" "$bytes" "$stopped" \
          "$([ -n "${peak:-}" ] && awk -v k="$peak" -v d="${dl:-0}" 'BEGIN {printf "peak +%.1f MiB", k / 1024; if (d > 0) printf ", download %.1f s", d / 1000}')"
      done
    done
  done
done

# ---- the table and the targets ----
echo
echo "medians of $RUNS round(s); link in Mbit/s, the rest as ratios to it (* = stopped after $MAX_S s, counted at its bytes)"
printf '%-7s %-22s %12s %8s %12s' sender profile "link (8 str)" curl "aria2c -x 8"
for n in "${names[@]}"; do printf ' %12s %9s %9s' "$n" "download" "peak MiB"; done
echo
for s in $SENDERS; do
  for p in $PROFILES; do
    key="$s/$p"
    link=$(median <"$work/$s-$p-link.rate")
    ratio() { awk -v a="$1" -v l="$link" 'BEGIN {printf "%.2f", (l > 0 ? a / l : 0)}'; }
    printf '%-7s %-22s %9s%-3s %7s%-1s %11s%-1s' "$s" "${p} ms, $(profile_loss "$p") % loss" "$link" "${capped[$key/link]:-}" \
      "$(ratio "$(median <"$work/$s-$p-curl.rate")")" "${capped[$key/curl]:-}" \
      "$(ratio "$(median <"$work/$s-$p-aria2c.rate")")" "${capped[$key/aria2c]:-}"
    for n in "${names[@]}"; do
      printf ' %11s%-1s %9s %9s' "$(ratio "$(median <"$work/$s-$p-$n.rate")")" "${capped[$key/$n]:-}" \
        "$([ -s "$work/$s-$p-$n.dl" ] && ratio "$(median <"$work/$s-$p-$n.dl")" || echo -)" \
        "$(awk -v k="$(sort -n "$work/$s-$p-$n.peak" | tail -n1)" 'BEGIN {printf "%.1f", k / 1024}')"
    done
    echo
  done
done
echo
for n in "${names[@]}"; do
  for s in $SENDERS; do
    want=0.9
    [ "$s" = cubic ] && want=0.8
    for p in $PROFILES; do
      link=$(median <"$work/$s-$p-link.rate")
      ours=$(median <"$work/$s-$p-$n.rate")
      aria=$(median <"$work/$s-$p-aria2c.rate")
      peak=$(sort -n "$work/$s-$p-$n.peak" | tail -n1)
      verdict() { if awk "BEGIN {exit !($1)}"; then echo met; else echo "NOT MET"; fi; }
      v1=$(verdict "$ours >= $want * $link") v2=$(verdict "$ours >= $aria") v3=$(verdict "${peak:-0} <= 32 * 1024")
      [ "$v1$v2$v3" = metmetmet ] || status=1
      printf '%-9s %-6s %4s ms: %.2f x link (target >= %s) %s; %.2f x aria2c -x 8 (target >= 1) %s; peak +%.1f MiB (target <= 32) %s\n' \
        "$n" "$s" "$p" "$(awk -v a="$ours" -v l="$link" 'BEGIN {print (l > 0 ? a / l : 0)}')" "$want" "$v1" \
        "$(awk -v a="$ours" -v l="$aria" 'BEGIN {print (l > 0 ? a / l : 0)}')" "$v2" "$(awk -v k="${peak:-0}" 'BEGIN {print k / 1024}')" "$v3"
    done
  done
done
exit $status
