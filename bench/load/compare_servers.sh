#!/usr/bin/env bash
# Two server binaries side by side on the load that every request pays for: GET /v2/health/live
# and one-row iris inference over REST with 64 connections (wrk), one-row iris over gRPC with 64
# clients (bench/grpc_load), and one 10,000-row request to the 300-tree forest over REST (a 4.6 MB
# body, a large answer written out) and gRPC, in ZYVO_BENCH_ROUNDS (default 3) rounds that
# alternate the two binaries, ZYVO_BENCH_SECONDS (default 5) per row; prints each round and the
# medians. On a shared machine the rates move with the load; the server's CPU time per request
# (user + system, from /proc/<pid>/stat over the run) moves less. Needs the release tree
# (zyvo_server grpc_load zyvo_example_models) and wrk.
#   bash bench/load/compare_servers.sh OLD_BINARY NEW_BINARY
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZYVO_BUILD_DIR:-$root/build/release}
seconds=${ZYVO_BENCH_SECONDS:-5}
rounds=${ZYVO_BENCH_ROUNDS:-3}
binaries=("$1" "$2")
grpc_load="$build/bench/grpc_load"
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

# shellcheck source=scratch.sh
source "$root/bench/load/scratch.sh"

models="$work/models"
cp -r "$build/examples/models" "$models"
"$grpc_load" forest "$models/forest.zyvo" 300 6 50
"$grpc_load" body "$work/forest_large.json" x 10000 50

start_server() {
  rest_port=$(free_port)
  grpc_port=$(free_port)
  echo '{}' >"$work/server.json"
  ZYVO_MODEL_DIR="$models" ZYVO_REST_PORT=$rest_port ZYVO_GRPC_PORT=$grpc_port \
    "$1" "$work/server.json" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  wait_listening
}
stop_server() { kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=""; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
# mode path connections [body file] -> "rps p50 server-CPU-us-per-request"
rest() {
  local threads=$(( $3 < 4 ? $3 : 4 )) before out
  before=$(cpu_ticks)
  out=$(ZYVO_BENCH_BODY_FILE=${4:-} ZYVO_BENCH_MODE=$1 wrk -t "$threads" -c "$3" -d "${seconds}s" \
    --timeout 10s -s "$root/bench/load/zyvo.lua" "http://127.0.0.1:$rest_port$2")
  awk -v before="$before" -v after="$(cpu_ticks)" -v tick="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 }
    /^RESULT/ { split($2, r, "="); split($3, p, "="); rps = r[2]; p50 = p[2] }
    END { printf "%s %s %.1f\n", rps, p50, (after - before) / tick * 1e6 / n }' <<<"$out"
}
grpc() {
  "$grpc_load" run "$grpc_port" infer "$1" "$seconds" "$2" "$3" "$4" "$5" |
    sed -n 's/^RESULT rps=\([0-9.]*\) p50_ms=\([0-9.]*\) .*$/\1 \2/p'
}

declare -A all
echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); load average $(cut -d' ' -f1 /proc/loadavg)"
echo
echo "| round | binary | live req/s (64) | live CPU µs/req | iris req/s (64) | iris CPU µs/req | gRPC iris calls/s (64) | 10,000 rows REST p50 ms | 10,000 rows gRPC p50 ms |"
echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|"
for round in $(seq 1 "$rounds"); do
  for b in 0 1; do
    start_server "${binaries[$b]}"
    read -r live _ live_cpu < <(rest live /v2/health/live 64)
    read -r iris _ iris_cpu < <(rest infer /v2/models/iris/infer 64)
    read -r giris _ < <(grpc 64 iris features 1 4)
    read -r _ large _ < <(rest infer /v2/models/forest/infer 1 "$work/forest_large.json")
    read -r _ glarge < <(grpc 1 forest x 10000 50)
    stop_server
    name=$([ "$b" = 0 ] && echo old || echo new)
    echo "| $round | $name | $live | $live_cpu | $iris | $iris_cpu | $giris | $large | $glarge |"
    all[$name,live]+="$live "; all[$name,iris]+="$iris "; all[$name,giris]+="$giris "
    all[$name,live_cpu]+="$live_cpu "; all[$name,iris_cpu]+="$iris_cpu "
    all[$name,large]+="$large "; all[$name,glarge]+="$glarge "
  done
done
echo
for name in old new; do
  # shellcheck disable=SC2086
  echo "| median | $name | $(median ${all[$name,live]}) | $(median ${all[$name,live_cpu]}) | $(median ${all[$name,iris]}) | $(median ${all[$name,iris_cpu]}) | $(median ${all[$name,giris]}) | $(median ${all[$name,large]}) | $(median ${all[$name,glarge]}) |"
done
