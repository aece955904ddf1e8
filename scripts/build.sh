#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh release|asan|tsan|fuzz [extra cmake --build args]
# The tree lives in build/<name>. Parallelism follows the machine's core count, or ZYVO_JOBS.
set -euo pipefail
tree=${1:-release}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/$tree"
jobs=${ZYVO_JOBS:-$(nproc)}
compiler=()
if [ "$tree" = fuzz ]; then
  compiler=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
mkdir -p "$root/build"
cmake -S "$root" -B "$dir" -DZYVO_TREE="$tree" "${compiler[@]}" >"$dir.configure.log" 2>&1 || {
  mkdir -p "$dir"; cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$jobs" "$@"
