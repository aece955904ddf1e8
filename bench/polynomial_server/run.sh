#!/usr/bin/env bash
# One row of degree-2 polynomial features over 2,000 columns (2,003,001 terms, with the bias)
# feeding a linear regression, asked over REST one request at a time: the best and the median of
# ZYVO_BENCH_REQUESTS (default 9) requests after two untimed ones, as curl times them on
# loopback, beside the same body sent to a one-column model (what the protocol costs). Needs the
# release tree (scripts/build.sh release --target zyvo_server; ZYVO_SERVER_BIN names another
# server binary), protoc and curl.
#   bash bench/polynomial_server/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZYVO_BUILD_DIR:-$root/build/release}
requests=${ZYVO_BENCH_REQUESTS:-9}
port=${ZYVO_BENCH_PORT:-18480}
server_bin=${ZYVO_SERVER_BIN:-$build/server/zyvo_server}
[ -x "$server_bin" ] || { echo "missing $server_bin: run scripts/build.sh release" >&2; exit 1; }

work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cols=2000
terms=$((1 + cols + cols * (cols + 1) / 2))
write_model() {  # name, number of coefficients, the node that makes "f" (none: the linear model reads x)
  local input=x
  [ -n "$3" ] && input=f
  mkdir -p "$work/models/$1/1"
  {
    echo "inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, $cols] } }"
    echo 'outputs { name: "y" type { dtype: FLOAT64 shape: [-1, 1] } }'
    echo "$3"
    echo "nodes { name: \"model\" inputs { name { value: \"$input\" } } outputs { name: \"y\" }"
    echo "  linear { coefficients { tensor { type { dtype: FLOAT64 shape: [$2] }"
    printf '  float64_data { values: ['
    awk -v n="$2" 'BEGIN { for (k = 0; k < n; ++k) printf "%s%.3f", (k ? "," : ""), (k % 7 - 3) * 0.001 }'
    echo '] } } } intercept { tensor { type { dtype: FLOAT64 shape: [1] } float64_data { values: [0.5] } } } } }'
  } > "$work/$1.pbtxt"
  protoc --proto_path="$root/proto" --encode=zyvo.ZYVOModel "$root/proto/zyvo.proto" \
    < "$work/$1.pbtxt" > "$work/models/$1/1/model.zyvo"
}
write_model polynomial "$terms" 'nodes { name: "poly" domain: "zyvo.feature" op: "PolynomialFeatures"
  inputs { name { value: "x" } } outputs { name: "f" } }'
write_model plain_linear "$cols" ""

cat > "$work/server.json" <<JSON
{ "model_dir": "$work/models", "rest_port": $port, "grpc_port": 0, "model_n_threads": 1,
  "batching_enabled": false, "log_level": "warn" }
JSON
"$server_bin" "$work/server.json" > "$work/server.log" 2>&1 &
server=$!
for _ in $(seq 1 300); do
  curl -sf "http://127.0.0.1:$port/v2/health/ready" > /dev/null 2>&1 && break
  sleep 0.1
done

values=$(awk -v n="$cols" 'BEGIN { for (j = 0; j < n; ++j) printf "%s%.2f", (j ? "," : ""), (j % 5) * 0.5 + 0.25 }')
printf '{"inputs":[{"name":"x","shape":[1,%d],"datatype":"FP32","data":[%s]}]}' "$cols" "$values" \
  > "$work/body.json"

time_model() {  # name: prints "best median" in ms
  local url="http://127.0.0.1:$port/v2/models/$1/infer" times=()
  for _ in 1 2; do curl -sf -o /dev/null -H 'Content-Type: application/json' \
    --data-binary @"$work/body.json" "$url" || { echo "$1 failed" >&2; cat "$work/server.log" >&2; exit 1; }; done
  for _ in $(seq 1 "$requests"); do
    times+=("$(curl -sf -o /dev/null -w '%{time_total}' -H 'Content-Type: application/json' \
      --data-binary @"$work/body.json" "$url")")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{ t[NR] = $1 * 1000 } END { printf "%.2f %.2f\n", t[1], t[int((NR + 1) / 2)] }'
}
echo "| model | best of $requests (ms) | median (ms) |"
echo "|---|---|---|"
read -r best median < <(time_model polynomial)
echo "| polynomial features, $terms terms, into a linear model | $best | $median |"
read -r best median < <(time_model plain_linear)
echo "| the same body into a linear model over its $cols columns | $best | $median |"
