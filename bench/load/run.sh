#!/usr/bin/env bash
# Load test of the REST and gRPC front ends on loopback: requests per second and p50 / p99
# latency of one-row inference on iris and on a heavier forest (300 trees of depth 6 over 50
# features) against the liveness call of the same server, with 1, 16 and 64 concurrent clients,
# batching off and on; then one 10,000-row request to the forest over REST (JSON) and over gRPC
# (raw contents). REST load comes from wrk, gRPC load from bench/grpc_load (closed loop, one
# channel per client). Needs the release tree (scripts/build.sh release --target zyvo_server
# grpc_load zyvo_example_models) and wrk. Every run is bounded: ZYVO_BENCH_SECONDS (default 5)
# per row of the tables; ZYVO_BENCH_PRELOAD names a shared library the server starts with
# preloaded (another allocator, to compare with the one it is built with).
#   bash bench/load/run.sh            # prints a Markdown table
#   ZYVO_BENCH_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2 bash bench/load/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZYVO_BUILD_DIR:-$root/build/release}
seconds=${ZYVO_BENCH_SECONDS:-5}
server_bin="$build/server/zyvo_server"
grpc_load="$build/bench/grpc_load"
[ -x "$server_bin" ] || { echo "missing $server_bin: run scripts/build.sh release" >&2; exit 1; }
[ -x "$grpc_load" ] || { echo "missing $grpc_load: run scripts/build.sh release" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The example models plus the forest, and the bodies of the forest's requests.
models="$work/models"
cp -r "$build/examples/models" "$models"
"$grpc_load" forest "$models/forest.zyvo" 300 6 50
"$grpc_load" body "$work/forest_one.json" x 1 50
"$grpc_load" body "$work/forest_large.json" x 10000 50

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts the server with batching on or off and waits until it listens.
start_server() {
  local batching=$1
  rest_port=$(free_port)
  grpc_port=$(free_port)
  cat >"$work/server.json" <<JSON
{"batching_enabled": $batching, "max_batch_size": 32, "batch_timeout_ms": 1,
 "inference_timeout_ms": 30000, "run_verification": true}
JSON
  ZYVO_MODEL_DIR="$models" ZYVO_REST_PORT=$rest_port ZYVO_GRPC_PORT=$grpc_port \
    LD_PRELOAD=${ZYVO_BENCH_PRELOAD:-} \
    "$server_bin" "$work/server.json" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 1 200); do
    grep -q "\[REST\] Listening on port" "$work/server.out" 2>/dev/null && return 0
    sleep 0.05
  done
  cat "$work/server.out" "$work/server.err" >&2
  exit 1
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

# One wrk run: mode, path, connections[, body file] -> "rps p50 p99 errors"
measure() {
  local mode=$1 path=$2 connections=$3 body=${4:-}
  local threads=$(( connections < 4 ? connections : 4 ))
  ZYVO_BENCH_BODY_FILE=$body ZYVO_BENCH_MODE=$mode wrk -t "$threads" -c "$connections" -d "${seconds}s" --timeout 10s \
    -s "$root/bench/load/zyvo.lua" "http://127.0.0.1:$rest_port$path" |
    sed -n 's/^RESULT rps=\([0-9.]*\) p50_ms=\([0-9.]*\) p99_ms=\([0-9.]*\) errors=\([0-9]*\)$/\1 \2 \3 \4/p'
}

# One gRPC run: call, clients, model, input, rows, cols -> "rps p50 p99 errors"
measure_grpc() {
  "$grpc_load" run "$grpc_port" "$1" "$2" "$seconds" "$3" "$4" "$5" "$6" |
    sed -n 's/^RESULT rps=\([0-9.]*\) p50_ms=\([0-9.]*\) p99_ms=\([0-9.]*\) errors=\([0-9]*\)$/\1 \2 \3 \4/p'
}

echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); ${seconds} s per row"
echo
rest_rows=""
grpc_rows=""
large_rows=""
for batching in false true; do
  start_server "$batching"
  label=$([ "$batching" = true ] && echo on || echo off)
  for connections in 1 16 64; do
    if [ "$batching" = false ]; then
      read -r rps p50 p99 errors < <(measure live /v2/health/live "$connections")
      rest_rows+="| GET /v2/health/live | - | $connections | $rps | $p50 | $p99 | $errors |"$'\n'
      read -r rps p50 p99 errors < <(measure_grpc live "$connections" - - 0 0)
      grpc_rows+="| ServerLive | - | $connections | $rps | $p50 | $p99 | $errors |"$'\n'
    fi
    read -r rps p50 p99 errors < <(measure infer /v2/models/iris/infer "$connections")
    rest_rows+="| POST /v2/models/iris/infer | $label | $connections | $rps | $p50 | $p99 | $errors |"$'\n'
    read -r rps p50 p99 errors < <(measure infer /v2/models/forest/infer "$connections" "$work/forest_one.json")
    rest_rows+="| POST /v2/models/forest/infer | $label | $connections | $rps | $p50 | $p99 | $errors |"$'\n'
    read -r rps p50 p99 errors < <(measure_grpc infer "$connections" iris features 1 4)
    grpc_rows+="| ModelInfer iris | $label | $connections | $rps | $p50 | $p99 | $errors |"$'\n'
    read -r rps p50 p99 errors < <(measure_grpc infer "$connections" forest x 1 50)
    grpc_rows+="| ModelInfer forest | $label | $connections | $rps | $p50 | $p99 | $errors |"$'\n'
  done
  if [ "$batching" = false ]; then
    read -r rps p50 p99 errors < <(measure infer /v2/models/forest/infer 1 "$work/forest_large.json")
    large_rows+="| REST JSON (10 MB body) | $rps | $p50 | $p99 | $errors |"$'\n'
    read -r rps p50 p99 errors < <(measure_grpc infer 1 forest x 10000 50)
    large_rows+="| gRPC raw contents | $rps | $p50 | $p99 | $errors |"$'\n'
  fi
  stop_server
done
echo "| route | batching | connections | requests/s | p50 ms | p99 ms | errors |"
echo "|---|---|---|---:|---:|---:|---:|"
printf '%s' "$rest_rows"
echo
echo "| gRPC call | batching | clients | calls/s | p50 ms | p99 ms | errors |"
echo "|---|---|---|---:|---:|---:|---:|"
printf '%s' "$grpc_rows"
echo
echo "10,000 rows of 50 features to the forest, one client, batching off:"
echo
echo "| transport | requests/s | p50 ms | p99 ms | errors |"
echo "|---|---:|---:|---:|---:|"
printf '%s' "$large_rows"
