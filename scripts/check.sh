#!/usr/bin/env bash
# Self-checks run before any build: every C++ source is formatted as .clang-format says, and no
# source or build file uses a banned construct. scripts/check.sh [ROOT] checks the git-tracked
# and untracked (not ignored) files below ROOT (default: this repository); exits 1 on any finding.
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 2
status=0

mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- '*.cc' '*.h' | sort -u)
mapfile -t build_files < <(git ls-files --cached --others --exclude-standard -- \
  '*.cc' '*.h' '*.cmake' '*CMakeLists.txt' '*.sh' | grep -v '^scripts/check.sh$' | sort -u)

existing=()
for f in "${sources[@]}"; do [ -f "$f" ] && existing+=("$f"); done
if [ "${#existing[@]}" -gt 0 ]; then
  if ! clang-format --dry-run --Werror "${existing[@]}" 2>/tmp/zyvo-format.$$; then
    echo "check: files not formatted (run clang-format -i on them):"
    grep -o '^[^:]*:[0-9]*:[0-9]*: error' /tmp/zyvo-format.$$ | cut -d: -f1 | sort -u | sed 's/^/  /'
    status=1
  fi
  rm -f /tmp/zyvo-format.$$
fi

# Banned: std::regex backtracks recursively and overflows the stack on long subjects;
# `using namespace zyvo` drags the schema's unscoped enumerators into scope; -ffast-math changes
# results that must be exact.
banned=('std::regex' '#include <regex>' 'using namespace zyvo' '-ffast-math')
for pattern in "${banned[@]}"; do
  files=()
  for f in "${build_files[@]}"; do [ -f "$f" ] && files+=("$f"); done
  [ "${#files[@]}" -eq 0 ] && continue
  if hits=$(grep -nF -- "$pattern" "${files[@]}"); then
    echo "check: banned construct '$pattern':"
    echo "$hits" | sed 's/^/  /'
    status=1
  fi
done

[ "$status" -eq 0 ] && echo "check: formatting and banned constructs OK"
exit "$status"
