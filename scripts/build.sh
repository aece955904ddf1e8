#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh release|asan|tsan|fuzz [extra cmake --build args]
# The tree lives in build/<name>. Parallelism follows the machine's core count, or ZYVO_JOBS.
# Ninja builds it where installed (it starts a library's files as soon as their headers exist,
# where make waits for the libraries they link); a tree configured by another generator is
# configured afresh.
set -euo pipefail
tree=${1:-release}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/$tree"
jobs=${ZYVO_JOBS:-$(nproc)}
configure=(-S "$root" -B "$dir" -DZYVO_TREE="$tree")
if [ "$tree" = fuzz ]; then
  configure+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
generator="Unix Makefiles"
if command -v ninja >/dev/null 2>&1; then
  generator=Ninja
fi
if [ -f "$dir/CMakeCache.txt" ] &&
  ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
mkdir -p "$root/build"
cmake -G "$generator" "${configure[@]}" >"$dir.configure.log" 2>&1 || {
  mkdir -p "$dir"; cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$jobs" "$@"
