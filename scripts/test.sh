#!/usr/bin/env bash
# Installs what is missing, runs the self-checks (formatting, banned constructs), builds every
# tree (warnings are errors) and runs every test:
#   release (all tests), asan (AddressSanitizer + UBSan, all tests),
#   tsan (ThreadSanitizer, concurrency tests), fuzz (clang + libFuzzer, short runs on seeds).
# The last line printed is the release tree's ctest summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
echo "=== self-checks"
bash scripts/check.sh
mkdir -p build
jobs=${ZYVO_JOBS:-$(nproc)}

status=0
run_tree() {
  local tree=$1 start=$SECONDS built
  echo "=== [$tree] build"
  bash scripts/build.sh "$tree"
  built=$SECONDS
  echo "=== [$tree] test"
  (cd "build/$tree" && ctest -j "$jobs" --output-on-failure --timeout 600) >"build/$tree.ctest.log" 2>&1 || status=1
  tail -n 40 "build/$tree.ctest.log" | sed -n '/tests passed\|tests failed\|The following tests FAILED/,$p'
  # ctest runs a suite per process, so it names the cases googletest skipped nowhere: list them.
  grep -h '^\[  SKIPPED \] .* ([0-9]* ms)$' "build/$tree/Testing/Temporary/LastTest.log" 2>/dev/null |
    sed 's/^\[  SKIPPED \] \(.*\) ([0-9]* ms)$/  skipped: \1/' | sort -u || true
  echo "=== [$tree] build $((built - start)) s, tests $((SECONDS - built)) s"
}

for tree in asan tsan fuzz; do
  run_tree "$tree"
  if [ "$status" -ne 0 ]; then cat "build/$tree.ctest.log" | tail -n 200; fi
done
run_tree release
if [ "$status" -ne 0 ]; then
  grep -E "Failed|\*\*\*|Error|\[  FAILED  \]" build/release.ctest.log | tail -n 50 || true
fi
# The release ctest summary line closes the run.
grep -E "tests passed|tests failed" build/release.ctest.log | tail -n 1
exit "$status"
