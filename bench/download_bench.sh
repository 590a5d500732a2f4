#!/usr/bin/env bash
# Download throughput of DownloadUsingCurl against the curl command line, in the same run, from
# one nginx on loopback. Builds nothing: give it a build directory that has
# fixtures/transfer_tool/veqtransfer.  Usage: bench/download_bench.sh BUILD_DIR [SIZE_MIB] [ROUNDS]
set -euo pipefail
build=$(cd "$1" && pwd)
size_mib=${2:-1024}
rounds=${3:-3}
tool=$build/fixtures/transfer_tool/veqtransfer
[ -x "$tool" ] || { echo "no $tool: build the veqtransfer target first" >&2; exit 2; }

work=$(mktemp -d /tmp/veqbench.XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/www" "$work/tmp" "$work/root" "$work/out"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/big"
cat >"$work/nginx.conf" <<CONF
daemon off; user root; worker_processes 1; pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log off; sendfile on;
  client_body_temp_path $work/tmp/body; proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fcgi; uwsgi_temp_path $work/tmp/uwsgi; scgi_temp_path $work/tmp/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

url=http://127.0.0.1:$port/big
now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
best_curl=999999 best_agent=999999
for r in $(seq "$rounds"); do
  rm -f "$work/out/"*
  t0=$(now); curl -s -o "$work/out/curl" "$url"; t1=$(now)
  c=$(calc "$t1 - $t0")
  rm -f "$work/out/"*
  t0=$(now); VEQ_ROOT=$work/root "$tool" download "$url" "$work/out/agent" >/dev/null; t1=$(now)
  a=$(calc "$t1 - $t0")
  cmp -s "$work/www/big" "$work/out/agent" || { echo "round $r: downloaded file differs" >&2; exit 1; }
  printf 'round %d: curl %.3f s, DownloadUsingCurl %.3f s\n' "$r" "$c" "$a"
  best_curl=$(calc "($c < $best_curl) ? $c : $best_curl")
  best_agent=$(calc "($a < $best_agent) ? $a : $best_agent")
done
mib=$size_mib
printf 'size: %d MiB\n' "$mib"
printf 'curl command line: %.1f MiB/s (best of %d)\n' "$(calc "$mib / $best_curl")" "$rounds"
printf 'DownloadUsingCurl: %.1f MiB/s (best of %d)\n' "$(calc "$mib / $best_agent")" "$rounds"
printf 'ratio (DownloadUsingCurl / curl, target >= 0.9): %.3f\n' "$(calc "$best_curl / $best_agent")"
