#!/usr/bin/env bash
# The example breast_cancer with its verification cases against the same file without them, over
# REST with batching on (max_batch_size 32, batch_timeout_ms 1, as in run.sh): requests per second
# and p50 / p99 of one-row requests from wrk at 64 connections (4 threads) for ZYVO_BENCH_SECONDS
# (default 5), in ZYVO_BENCH_ROUNDS (default 3) alternating rounds, and the flushes the batcher made
# for the requests of each (the server's zyvo_batch_size metrics). Needs the release tree
# (scripts/build.sh release --target zyvo_server zyvo_example_models), protoc and wrk;
# ZYVO_SERVER_BIN runs another server binary (an earlier build, for a before / after).
#   bash bench/load/cases_merge.sh   # prints a Markdown table
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZYVO_BUILD_DIR:-$root/build/release}
seconds=${ZYVO_BENCH_SECONDS:-5}
rounds=${ZYVO_BENCH_ROUNDS:-3}
server_bin=${ZYVO_SERVER_BIN:-$build/server/zyvo_server}
[ -x "$server_bin" ] || { echo "missing $server_bin: run scripts/build.sh release" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
command -v protoc >/dev/null || { echo "protoc is not installed" >&2; exit 1; }

# shellcheck source=scratch.sh
source "$root/bench/load/scratch.sh"

# The example as shipped, and the same text without its cases: the tensor entries they name, the
# verification and the warm-up.
models="$work/models"
mkdir -p "$models/breast_cancer/1" "$models/breast_cancer_bare/1"
source_text="$root/examples/models/breast_cancer/1/model.pbtxt"
/usr/bin/python3 - "$source_text" "$work/bare.pbtxt" <<'PY'
import sys
text = open(sys.argv[1]).read().splitlines()
out, depth, skipping = [], 0, False
for line in text:
    starts = line.startswith(("tensor_entries {", "verification {", "warmup {"))
    if depth == 0 and starts:
        skipping = True
    if skipping:
        depth += line.count("{") - line.count("}")
        if depth == 0:
            skipping = False
        continue
    out.append(line)
open(sys.argv[2], "w").write("\n".join(out) + "\n")
PY
for name in breast_cancer bare; do
  src=$([ "$name" = bare ] && echo "$work/bare.pbtxt" || echo "$source_text")
  dir=$([ "$name" = bare ] && echo breast_cancer_bare || echo breast_cancer)
  grep -v '^ *#' "$src" | protoc --encode=zyvo.ZYVOModel -I "$root/proto" "$root/proto/zyvo.proto" \
    >"$models/$dir/1/model.zyvo"
done

rest_port=$(free_port)
grpc_port=$(free_port)
cat >"$work/server.json" <<JSON
{"batching_enabled": true, "max_batch_size": 32, "batch_timeout_ms": 1,
 "inference_timeout_ms": 30000, "run_verification": true}
JSON
ZYVO_MODEL_DIR="$models" ZYVO_REST_PORT=$rest_port ZYVO_GRPC_PORT=$grpc_port \
  "$server_bin" "$work/server.json" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 200); do
  grep -q "\[REST\] Listening on port" "$work/server.out" 2>/dev/null && break
  sleep 0.05
done
grep -q "\[REST\] Listening on port" "$work/server.out" || { cat "$work/server.out" "$work/server.err" >&2; exit 1; }

body='{"inputs":[{"name":"measurements","datatype":"FP32","shape":[1,4],"data":[15.11,19.26,0.144,0.1288]}]}'
# A counter of the server's metrics for one model: name, model -> value (0 when absent).
metric() {
  curl -s "http://127.0.0.1:$rest_port/metrics" |
    sed -n "s/^$1{model=\"$2\"} \([0-9.e+]*\)$/\1/p" | head -1 | awk '{ print ($1 == "" ? 0 : $1) }'
}
measure() {
  ZYVO_BENCH_BODY=$body ZYVO_BENCH_MODE=infer wrk -t 4 -c 64 -d "${seconds}s" --timeout 10s \
    -s "$root/bench/load/zyvo.lua" "http://127.0.0.1:$rest_port/v2/models/$1/infer" |
    sed -n 's/^RESULT rps=\([0-9.]*\) p50_ms=\([0-9.]*\) p99_ms=\([0-9.]*\) errors=\([0-9]*\)$/\1 \2 \3 \4/p'
}

echo "Machine: $(nproc) CPUs; load average $(cut -d' ' -f1 /proc/loadavg) before the run; ${seconds} s per row"
echo
echo "| model | round | requests/s | p50 ms | p99 ms | errors | requests per flush |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for round in $(seq 1 "$rounds"); do
  for model in breast_cancer breast_cancer_bare; do
    flushes=$(metric zyvo_batch_size_count "$model")
    merged=$(metric zyvo_batch_size_sum "$model")
    read -r rps p50 p99 errors < <(measure "$model")
    flushes=$(awk -v a="$(metric zyvo_batch_size_count "$model")" -v b="$flushes" 'BEGIN { print a - b }')
    merged=$(awk -v a="$(metric zyvo_batch_size_sum "$model")" -v b="$merged" 'BEGIN { print a - b }')
    per_flush=$(awk -v m="$merged" -v f="$flushes" 'BEGIN { printf "%.1f", (f > 0 ? m / f : 0) }')
    echo "| $model | $round | $rps | $p50 | $p99 | $errors | $per_flush |"
  done
done
