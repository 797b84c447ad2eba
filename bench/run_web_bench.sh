#!/usr/bin/env bash
# Static page benchmark: wrk against the appliance's web host and against
# nginx serving the same file with as many worker processes as the appliance
# has I/O threads, in one run. Installs wrk and nginx when missing (apt-get);
# the test suite's smoke run (--smoke: one thread, one second per run) needs
# them installed. The appliance and nginx run on one half of the cores, wrk
# on the other (printed first).
#   bench/run_web_bench.sh [--smoke] [io-threads] [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
smoke=0
if [[ ${1:-} == --smoke ]]; then smoke=1; shift; fi
if ((smoke)); then defaults=(1 1 8); else defaults=(2 10 64); fi
threads=${1:-${defaults[0]}}
seconds=${2:-${defaults[1]}}
connections=${3:-${defaults[2]}}
binary=${QUORVEL_BINARY:-$root/build/quorvel-appliance}

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx-light)
if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $binary ]] || { echo "build the appliance first: $binary" >&2; exit 1; }

# Server side: the first half of the CPUs we may use; wrk: the rest.
read -r server_cpus load_cpus <<<"$(python3 -c '
import os
cpus = sorted(os.sched_getaffinity(0))
half = max(1, len(cpus) // 2) if len(cpus) > 1 else 1
server, load = cpus[:half], cpus[half:] or cpus
print(",".join(map(str, server)), ",".join(map(str, load)))')"
echo "cores: appliance and nginx $server_cpus, wrk $load_cpus"

work=$(mktemp -d /tmp/quorvel-web-bench-XXXXXX)
# nginx workers run as an unprivileged user when started by root.
chmod 755 "$work"
appliance_pid=
nginx_pid=
cleanup() {
  [[ -n $appliance_pid ]] && kill -INT "$appliance_pid" 2>/dev/null && wait "$appliance_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill -QUIT "$nginx_pid" 2>/dev/null || true
  sleep 0.3
  rm -rf "$work"
}
trap cleanup EXIT

# nginx must be told its port: one reserved for as long as this script runs.
coproc PORTS { python3 "$root/tests/e2e/ports.py" --hold 1; }
read -r nginx_port <&"${PORTS[0]}"
# The appliance takes port 0 for each listener and prints the web port it got.
web_port_from_log() {
  for _ in $(seq 1200); do
    local port
    port=$(sed -n 's|^\[WebUX\] Listening on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$work/appliance.log" 2>/dev/null | head -1)
    [[ -n $port ]] && { echo "$port"; return 0; }
    kill -0 "$appliance_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the appliance printed no web address; its output:" >&2
  cat "$work/appliance.log" >&2
  exit 1
}
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 never opened" >&2
  [[ -f $work/nginx/logs/error.log ]] && cat "$work/nginx/logs/error.log" >&2
  exit 1
}

cp -r "$root/Web" "$work/Web"
page=/login.html

# Every wrk connection comes from one address.
(cd "$work" && CLIENT_PORT=0 REG_PORT=0 QUORVEL_IO_THREADS=$threads \
  QUORVEL_WEB_MAX_CONNECTIONS_PER_ADDRESS=$connections ASPNETCORE_URLS="http://127.0.0.1:0" exec taskset -c "$server_cpus" "$binary" >"$work/appliance.log" 2>&1) &
appliance_pid=$!
web_port=$(web_port_from_log)

mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log crit;
events { worker_connections 4096; }
http {
  access_log off;
  types { text/html html; }
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/Web/Pages;
    add_header X-Content-Type-Options nosniff;
    add_header X-Frame-Options DENY;
    add_header Referrer-Policy same-origin;
    add_header Content-Security-Policy "default-src 'self'; frame-ancestors 'none'";
  }
}
CONF
taskset -c "$server_cpus" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

wait_port "$web_port"
wait_port "$nginx_port"
curl_check() { python3 -c "import http.client,sys; c=http.client.HTTPConnection('127.0.0.1',$1,timeout=30); c.request('GET','$page'); r=c.getresponse(); sys.exit(r.status!=200)"; }
curl_check "$web_port" || { echo "the appliance does not serve $page" >&2; exit 1; }
curl_check "$nginx_port" || { echo "nginx does not serve $page" >&2; exit 1; }

# wrk: requests/s and the 99th percentile in ms.
run_wrk() {
  taskset -c "$load_cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$1$page" >"$work/wrk.txt"
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' "$work/wrk.txt")
  local errors
  errors=$(awk '/Non-2xx|Socket errors/ {print}' "$work/wrk.txt")
  echo "$rps $p99 ${errors:-none}"
}

# Warm both, then measure nginx, the appliance, nginx again; the floor is the better nginx run.
if ((!smoke)); then
  taskset -c "$load_cpus" wrk -t1 -c8 -d1s "http://127.0.0.1:$nginx_port$page" >/dev/null
  taskset -c "$load_cpus" wrk -t1 -c8 -d1s "http://127.0.0.1:$web_port$page" >/dev/null
fi
read -r n1_rps n1_p99 n1_err <<<"$(run_wrk "$nginx_port")"
read -r a_rps a_p99 a_err <<<"$(run_wrk "$web_port")"
read -r n2_rps n2_p99 n2_err <<<"$(run_wrk "$nginx_port")"
n_rps=$(python3 -c "print(max($n1_rps, $n2_rps))")
n_p99=$(python3 -c "print(min($n1_p99, $n2_p99))")

echo "GET $page, $threads I/O threads / nginx workers, $connections connections, ${seconds}s per run (wrk -t$threads)"
printf '%-28s %12s %10s  %s\n' "" "requests/s" "p99 ms" "errors"
printf '%-28s %12s %10s  %s\n' "nginx (run 1)" "$n1_rps" "$n1_p99" "$n1_err"
printf '%-28s %12s %10s  %s\n' "appliance web host" "$a_rps" "$a_p99" "$a_err"
printf '%-28s %12s %10s  %s\n' "nginx (run 2)" "$n2_rps" "$n2_p99" "$n2_err"
python3 - "$a_rps" "$n_rps" "$a_p99" "$n_p99" <<'PY'
import sys
a_rps, n_rps, a_p99, n_p99 = map(float, sys.argv[1:])
print(f"throughput: {a_rps / n_rps:.2f}x nginx (goal >= 0.70x)")
print(f"p99:        {a_p99 / n_p99:.2f}x nginx (goal <= 2x)")
PY
if [[ $a_err != none ]] || ! awk -v rps="$a_rps" 'BEGIN { exit !(rps > 0) }'; then
  echo "the appliance's run failed: $a_rps requests/s, errors: $a_err" >&2
  exit 1
fi
