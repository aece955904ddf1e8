#!/usr/bin/env bash
# The load-work figures of bench/README.md ("Load work: the weights and the verdicts"):
# lof_load_bench pinned to one core, alone and beside three busy loops pinned to three other
# cores, in alternating rounds, so that each figure has its busy twin from the same minutes.
# The loads' counts (the `counted` counter) and so their verdicts are the same in both; the
# times are not. Usage: bench/load_work/run.sh [lof_load_bench] (release tree by default);
# CORE, BUSY_CORES (comma-separated), ROUNDS and FILTER (a --benchmark_filter) override.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bench=${1:-$root/build/release/bench/lof_load_bench}
core=${CORE:-5}
busy_cores=${BUSY_CORES:-4,6,7}
rounds=${ROUNDS:-1}
filter=${FILTER:-BM_StepWeight|BM_LofModelLoad/.*threads:1/}

busy=()
stop_busy() {
  if [ ${#busy[@]} -gt 0 ]; then kill "${busy[@]}" 2>/dev/null || true; fi
  busy=()
}
trap stop_busy EXIT

for round in $(seq "$rounds"); do
  echo "== round $round: alone on core $core (load average $(cut -d' ' -f1 /proc/loadavg))"
  taskset -c "$core" "$bench" --benchmark_filter="$filter"
  for c in ${busy_cores//,/ }; do
    taskset -c "$c" bash -c 'while :; do :; done' &
    busy+=($!)
  done
  echo "== round $round: beside three busy loops on cores $busy_cores"
  taskset -c "$core" "$bench" --benchmark_filter="$filter"
  stop_busy
done
