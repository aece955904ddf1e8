#!/usr/bin/env bash
# Load test of the REST and gRPC front ends on loopback: requests per second and p50 / p99
# latency of one-row inference on iris and on a heavier forest (300 trees of depth 6 over 50
# features) against the liveness call of the same server, with 1, 16 and 64 concurrent clients,
# batching off and on; then one 10,000-row request over REST (JSON) and over gRPC (raw contents),
# to that forest and to one of 500 trees of depth 8, in ZYVO_BENCH_ROUNDS (default 3) alternating
# rounds: the JSON body once in short decimals and once as a Python client writes it (json.dumps
# of X.tolist(): nested rows of 17-digit numbers, 10 MB), and that body once more from curl with
# --data-binary (which asks "Expect: 100-continue"). REST load comes from wrk, gRPC load from
# bench/grpc_load (closed loop, one channel per client). Needs the release tree
# (scripts/build.sh release --target zyvo_server grpc_load zyvo_example_models) and wrk. Every
# run is bounded: ZYVO_BENCH_SECONDS (default 5) per row of the tables; ZYVO_BENCH_PRELOAD names a
# shared library the server starts with preloaded (another allocator, to compare with the one it
# is built with). Ends with the serving targets, each computed from the rows above it; run it on a
# quiet machine (it prints the load average first and warns at 2 or more).
#   bash bench/load/run.sh            # prints Markdown tables
#   ZYVO_BENCH_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2 bash bench/load/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZYVO_BUILD_DIR:-$root/build/release}
seconds=${ZYVO_BENCH_SECONDS:-5}
rounds=${ZYVO_BENCH_ROUNDS:-3}
server_bin="$build/server/zyvo_server"
grpc_load="$build/bench/grpc_load"
[ -x "$server_bin" ] || { echo "missing $server_bin: run scripts/build.sh release" >&2; exit 1; }
[ -x "$grpc_load" ] || { echo "missing $grpc_load: run scripts/build.sh release" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

# shellcheck source=scratch.sh
source "$root/bench/load/scratch.sh"

# The example models plus the forest, and the bodies of the forest's requests.
models="$work/models"
cp -r "$build/examples/models" "$models"
"$grpc_load" forest "$models/forest.zyvo" 300 6 50
"$grpc_load" forest "$models/deep_forest.zyvo" 500 8 50
"$grpc_load" body "$work/forest_one.json" x 1 50
"$grpc_load" body "$work/forest_large.json" x 10000 50
# What a Python client sends for the same shape: X.tolist() of float64 rows, json.dumps' own form.
/usr/bin/python3 - "$work/forest_python.json" <<'PY'
import json, random, sys
rng = random.Random(7)
rows = [[rng.uniform(-1.0, 1.0) for _ in range(50)] for _ in range(10000)]
body = {"inputs": [{"name": "x", "datatype": "FP32", "shape": [10000, 50], "data": rows}]}
with open(sys.argv[1], "w") as out:
    out.write(json.dumps(body))
PY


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
  wait_listening
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

# The median of its arguments (numbers).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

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

load_average=$(cut -d' ' -f1 /proc/loadavg)
echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); ${seconds} s per row; load average $load_average before the run"
if awk -v l="$load_average" 'BEGIN { exit !(l >= 2) }'; then
  echo "warning: load average $load_average is 2 or more; the figures will not be those of a quiet machine" >&2
fi
echo

# Figures the targets are computed from, by name.
declare -A fig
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
      fig[rest_live_$connections]=$rps
      read -r rps p50 p99 errors < <(measure_grpc live "$connections" - - 0 0)
      grpc_rows+="| ServerLive | - | $connections | $rps | $p50 | $p99 | $errors |"$'\n'
      fig[grpc_live_$connections]=$rps
    fi
    read -r rps p50 p99 errors < <(measure infer /v2/models/iris/infer "$connections")
    rest_rows+="| POST /v2/models/iris/infer | $label | $connections | $rps | $p50 | $p99 | $errors |"$'\n'
    fig[rest_iris_${label}_$connections]=$rps
    fig[rest_iris_p99_${label}_$connections]=$p99
    read -r rps p50 p99 errors < <(measure infer /v2/models/forest/infer "$connections" "$work/forest_one.json")
    rest_rows+="| POST /v2/models/forest/infer | $label | $connections | $rps | $p50 | $p99 | $errors |"$'\n'
    fig[rest_forest_${label}_$connections]=$rps
    read -r rps p50 p99 errors < <(measure_grpc infer "$connections" iris features 1 4)
    grpc_rows+="| ModelInfer iris | $label | $connections | $rps | $p50 | $p99 | $errors |"$'\n'
    fig[grpc_iris_${label}_$connections]=$rps
    fig[grpc_iris_errors_${label}_$connections]=$errors
    read -r rps p50 p99 errors < <(measure_grpc infer "$connections" forest x 1 50)
    grpc_rows+="| ModelInfer forest | $label | $connections | $rps | $p50 | $p99 | $errors |"$'\n'
  done
  if [ "$batching" = false ]; then
    # REST and gRPC in alternating rounds, so that a drift of the machine between the two
    # transports' runs does not decide their ratio; the targets take the medians of the rounds.
    body_kb=$(( $(wc -c <"$work/forest_large.json") / 1000 ))
    python_kb=$(( $(wc -c <"$work/forest_python.json") / 1000 ))
    for model in forest deep_forest; do
      rest_p50s=() python_p50s=() grpc_p50s=() curl_ms=()
      for round in $(seq 1 "$rounds"); do
        read -r rps p50 p99 errors < <(measure infer /v2/models/$model/infer 1 "$work/forest_large.json")
        large_rows+="| $model | REST JSON, short decimals (${body_kb} kB body) | $round | $rps | $p50 | $p99 | $errors |"$'\n'
        rest_p50s+=("$p50")
        read -r rps p50 p99 errors < <(measure infer /v2/models/$model/infer 1 "$work/forest_python.json")
        large_rows+="| $model | REST JSON, Python client's 17 digits (${python_kb} kB body) | $round | $rps | $p50 | $p99 | $errors |"$'\n'
        python_p50s+=("$p50")
        read -r rps p50 p99 errors < <(measure_grpc infer 1 $model x 10000 50)
        large_rows+="| $model | gRPC raw contents | $round | $rps | $p50 | $p99 | $errors |"$'\n'
        grpc_p50s+=("$p50")
        # One request from curl, which waits for "100 Continue" before a body above 1 MB.
        read -r code seconds_taken < <(curl -s -o /dev/null -w '%{http_code} %{time_total}\n' \
          -H 'Content-Type: application/json' --data-binary @"$work/forest_python.json" \
          "http://127.0.0.1:$rest_port/v2/models/$model/infer")
        ms=$(awk -v s="$seconds_taken" 'BEGIN { printf "%.3f", s * 1000 }')
        large_rows+="| $model | curl --data-binary, the Python client's body | $round | - | $ms | - | $([ "$code" = 200 ] && echo 0 || echo 1) |"$'\n'
        curl_ms+=("$ms")
      done
      fig[large_rest_$model]=$(median "${rest_p50s[@]}")
      fig[large_python_$model]=$(median "${python_p50s[@]}")
      fig[large_grpc_$model]=$(median "${grpc_p50s[@]}")
      fig[large_curl_$model]=$(median "${curl_ms[@]}")
    done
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
echo "10,000 rows of 50 features, one client, batching off (forest: 300 trees of depth 6; deep_forest: 500 trees of depth 8; curl: one request a round, its time in the p50 column):"
echo
echo "| model | transport | round | requests/s | p50 ms | p99 ms | errors |"
echo "|---|---|---:|---:|---:|---:|---:|"
printf '%s' "$large_rows"

# a / b to two decimals
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# "yes" when the awk condition holds for x
met() { awk -v x="$1" "BEGIN { exit !($2) }" && echo yes || echo no; }
rest_ratio=$(ratio "${fig[rest_iris_off_64]}" "${fig[rest_live_64]}")
rest_p99=${fig[rest_iris_p99_off_64]}
large_ratio=$(ratio "${fig[large_rest_deep_forest]}" "${fig[large_grpc_deep_forest]}")
large_ratio_300=$(ratio "${fig[large_rest_forest]}" "${fig[large_grpc_forest]}")
python_ratio=$(ratio "${fig[large_python_deep_forest]}" "${fig[large_grpc_deep_forest]}")
python_ratio_300=$(ratio "${fig[large_python_forest]}" "${fig[large_grpc_forest]}")
curl_extra=$(awk -v c="${fig[large_curl_deep_forest]}" -v w="${fig[large_python_deep_forest]}" 'BEGIN { printf "%.3f", c - w }')
grpc_ratio=$(ratio "${fig[grpc_iris_off_64]}" "${fig[grpc_live_64]}")
grpc_errors=${fig[grpc_iris_errors_off_64]}
batch_ratio=$(ratio "${fig[rest_forest_on_64]}" "${fig[rest_forest_off_64]}")
echo
echo "Targets (batching off unless said):"
echo
echo "| measure | this run | target | met |"
echo "|---|---:|---:|---|"
echo "| REST \`POST /v2/models/iris/infer\` at 64 connections ÷ \`GET /v2/health/live\` | ${fig[rest_iris_off_64]} ÷ ${fig[rest_live_64]} = $rest_ratio | ≥ 0.40 | $(met "$rest_ratio" 'x >= 0.40') |"
echo "| p99 of that inference at 64 connections | $rest_p99 ms | < 5 ms | $(met "$rest_p99" 'x < 5') |"
echo "| one 10,000-row request (50 features, 500 trees of depth 8) over REST JSON in short decimals ÷ the same over gRPC raw (median p50 of the rounds) | ${fig[large_rest_deep_forest]} ÷ ${fig[large_grpc_deep_forest]} ms = ${large_ratio}× (300-tree forest: ${fig[large_rest_forest]} ÷ ${fig[large_grpc_forest]} ms = ${large_ratio_300}×) | ≤ 1.5× | $(met "$large_ratio" 'x <= 1.5') |"
echo "| the same request as a Python client writes it (17 digits) over REST ÷ gRPC raw | ${fig[large_python_deep_forest]} ÷ ${fig[large_grpc_deep_forest]} ms = ${python_ratio}× (300-tree forest: ${fig[large_python_forest]} ÷ ${fig[large_grpc_forest]} ms = ${python_ratio_300}×) | ≤ 1.5× | $(met "$python_ratio" 'x <= 1.5') |"
echo "| that body from curl --data-binary, beyond wrk's p50 (median of the rounds, 500 trees) | ${fig[large_curl_deep_forest]} − ${fig[large_python_deep_forest]} ms = ${curl_extra} ms | no extra second (< 500 ms) | $(met "$curl_extra" 'x < 500') |"
echo "| gRPC \`ModelInfer\` at 64 clients ÷ \`ServerLive\`, errors | ${fig[grpc_iris_off_64]} ÷ ${fig[grpc_live_64]} = $grpc_ratio, $grpc_errors errors | keep (0.87, 0 errors) | $(met "$grpc_ratio $grpc_errors" 'split(x, v, " ") && v[1] >= 0.80 && v[2] == 0') |"
echo "| batching on ÷ off, 300-tree forest, 64 connections | ${fig[rest_forest_on_64]} ÷ ${fig[rest_forest_off_64]} = ${batch_ratio}× | measured and explained | - |"
