#!/usr/bin/env bash
# scripts/check.sh passes a clean tree and fails on a badly formatted source and on each banned
# construct. Usage: check_script_test.sh REPO_ROOT
set -u
repo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# The banned words are put together at run time so that this file does not hold them itself.
regex="std::re""gex"
ns="using namespace zy""vo"
fast="-ffast""-math"

# A fresh git tree holding the repository's .clang-format and the given files.
make_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  cp "$repo/.clang-format" "$work/tree/"
  git -C "$work/tree" init -q
}

expect() {
  local want=$1 label=$2
  bash "$repo/scripts/check.sh" "$work/tree" >"$work/out" 2>&1
  local got=$?
  if [ "$want" = pass ] && [ "$got" -ne 0 ]; then
    echo "FAIL: $label: expected a pass"; cat "$work/out"; failures=$((failures + 1))
  elif [ "$want" = fail ] && [ "$got" -eq 0 ]; then
    echo "FAIL: $label: expected a failure"; cat "$work/out"; failures=$((failures + 1))
  else
    echo "ok: $label"
  fi
}

make_tree
printf 'int answer() { return 42; }\n' >"$work/tree/good.cc"
expect pass "formatted source"

make_tree
printf 'int answer( ) {return 42;}\n' >"$work/tree/bad.cc"
expect fail "badly formatted source"

make_tree
printf '#include <string>\n\nbool f(const std::string& s) { return %s_match(s, %s("a")); }\n' \
  "$regex" "$regex" >"$work/tree/re.cc"
clang-format -i "$work/tree/re.cc"
expect fail "$regex"

make_tree
printf 'namespace zyvo {}\n%s;\n' "$ns" >"$work/tree/ns.h"
clang-format -i "$work/tree/ns.h"
expect fail "$ns"

make_tree
printf 'add_compile_options(-O2 %s)\n' "$fast" >"$work/tree/CMakeLists.txt"
expect fail "$fast in a build file"

echo "$failures failed"
[ "$failures" -eq 0 ]
