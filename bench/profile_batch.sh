#!/usr/bin/env bash
# Where a batch prediction spends its time: runs one benchmark of a *_bench program under
# `perf record --call-graph dwarf` and prints, as shares of the time inside
# zyvo::rt::Model::predict, the time in memset and in page faults (each with what it calls), then
# the leading symbols by self time.
#   bash bench/profile_batch.sh <bench program> <benchmark filter> [min seconds, default 2]
#   bash bench/profile_batch.sh build/release/bench/tree_predict_bench 'EnsembleModel/.*/10000$'
set -euo pipefail
program=$1
filter=$2
seconds=${3:-2}
data=$(mktemp /tmp/profile_batch.XXXXXX)
trap 'rm -f "$data"' EXIT
perf record -q --call-graph dwarf -F 999 -o "$data" "$program" --benchmark_filter="$filter" \
  --benchmark_min_time="$seconds" >/dev/null 2>&1
# One sample per block of frames; a sample counts for the prediction when a frame is
# Model::predict, and for memset or page faults when a frame of it is one.
perf script -i "$data" -F ip,sym 2>/dev/null |
  awk '
    function close_sample() {
      if (!in_sample) return
      samples++
      if (in_predict) { predict++; if (in_memset) memset++; if (in_fault) faults++ }
      in_sample = in_predict = in_memset = in_fault = 0
    }
    /^[[:space:]]*$/ { close_sample(); next }
    {
      in_sample = 1
      if ($0 ~ /zyvo::rt::Model::predict/) in_predict = 1
      if ($0 ~ /__memset|[^_]memset/) in_memset = 1
      if ($0 ~ /asm_exc_page_fault/) in_fault = 1
    }
    END {
      close_sample()
      if (predict == 0) { print "no samples inside zyvo::rt::Model::predict"; exit 1 }
      printf "inside Model::predict: %.1f%% of %d samples\n", 100 * predict / samples, samples
      printf "memset:      %5.1f%% of the prediction\n", 100 * memset / predict
      printf "page faults: %5.1f%% of the prediction\n", 100 * faults / predict
    }'
echo "leading symbols by self time (share of all samples):"
perf report -i "$data" --no-children --sort symbol -g none --percent-limit 2 2>/dev/null |
  grep -v '^#' | grep '%' | sed -E 's/ +- +- *$//' | head -8
