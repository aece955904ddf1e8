#!/usr/bin/env bash
# Load test of the REST front end on loopback: requests per second and p50 / p99 latency of
# POST /v2/models/iris/infer (one row) against GET /v2/health/live of the same server, with 1, 16
# and 64 concurrent connections, batching off and on. Needs the release tree (scripts/build.sh
# release) and wrk. Every run is bounded: ZYVO_BENCH_SECONDS (default 5) per row of the table.
#   bash bench/load/run.sh            # prints a Markdown table
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZYVO_BUILD_DIR:-$root/build/release}
seconds=${ZYVO_BENCH_SECONDS:-5}
server_bin="$build/server/zyvo_server"
models="$build/examples/models"
[ -x "$server_bin" ] || { echo "missing $server_bin: run scripts/build.sh release" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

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

# One wrk run: mode, path, connections -> "rps p50 p99 errors"
measure() {
  local mode=$1 path=$2 connections=$3
  local threads=$(( connections < 4 ? connections : 4 ))
  ZYVO_BENCH_MODE=$mode wrk -t "$threads" -c "$connections" -d "${seconds}s" --timeout 10s \
    -s "$root/bench/load/zyvo.lua" "http://127.0.0.1:$rest_port$path" |
    sed -n 's/^RESULT rps=\([0-9.]*\) p50_ms=\([0-9.]*\) p99_ms=\([0-9.]*\) errors=\([0-9]*\)$/\1 \2 \3 \4/p'
}

echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); ${seconds} s per row"
echo
echo "| route | batching | connections | requests/s | p50 ms | p99 ms | errors |"
echo "|---|---|---|---:|---:|---:|---:|"
for batching in false true; do
  start_server "$batching"
  label=$([ "$batching" = true ] && echo on || echo off)
  for connections in 1 16 64; do
    if [ "$batching" = false ]; then
      read -r rps p50 p99 errors < <(measure live /v2/health/live "$connections")
      echo "| GET /v2/health/live | - | $connections | $rps | $p50 | $p99 | $errors |"
    fi
    read -r rps p50 p99 errors < <(measure infer /v2/models/iris/infer "$connections")
    echo "| POST /v2/models/iris/infer | $label | $connections | $rps | $p50 | $p99 | $errors |"
  done
  stop_server
done
