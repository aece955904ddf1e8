#!/usr/bin/env bash
# examples/recipes/ copied out of the repository on its own writes every recipe's model text: the
# recipes read nothing outside their folder. Usage: recipes_copy_test.sh REPO_ROOT
# Without Python: no recipe reaches outside its folder by path. With Debian's interpreter and
# python3-sklearn (exit 77, skipped, where they are missing): each recipe, run in a copy whose
# models/ is removed, writes a model text for every one checked in, and with the scikit-learn
# those texts name, the same text.
set -u
repo=$1
recipes=$repo/examples/recipes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

if hits=$(grep -nE 'sys\.path|tests/|parent\.parent|\.\./' "$recipes"/*.py); then
  echo "FAIL: a recipe reaches outside examples/recipes/:"
  echo "$hits" | sed 's/^/  /'
  failures=$((failures + 1))
fi

python=/usr/bin/python3
if ! "$python" -c 'import numpy, sklearn' 2>/dev/null; then
  [ "$failures" -eq 0 ] || exit 1
  echo "SKIP: $python with numpy and scikit-learn is needed to run the recipes"
  exit 77
fi

cp -r "$recipes" "$work/recipes"
rm -rf "$work/recipes/models"
# Every recipe as its own __main__ in one interpreter, which imports scikit-learn once (its import
# is most of a recipe's time), from elsewhere: nothing may depend on the working directory either.
# Each one's failure is told with its output.
if ! (cd "$work" && "$python" - "$work/recipes" >"$work/out" 2>&1 <<'PY'); then
import contextlib, io, pathlib, runpy, sys, traceback
folder = pathlib.Path(sys.argv[1])
sys.path.insert(0, str(folder))
failed = 0
for script in sorted(folder.glob("*.py")):
    if script.name == "recipe_text.py":
        continue
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
            sys.argv = [str(script)]
            runpy.run_path(str(script), run_name="__main__")
    except BaseException as error:
        if isinstance(error, SystemExit) and error.code in (0, None):
            continue
        failed += 1
        print("FAIL: %s does not run from a copy:" % script.name)
        for line in (out.getvalue() + traceback.format_exc()).splitlines():
            print("  " + line)
sys.exit(1 if failed else 0)
PY
  cat "$work/out"
  failures=$((failures + 1))
fi

version=$("$python" -c 'import sklearn; print(sklearn.__version__)')
for checked in "$recipes"/models/*/1/model.pbtxt; do
  name=$(basename "$(dirname "$(dirname "$checked")")")
  written=$work/recipes/models/$name/1/model.pbtxt
  if [ ! -f "$written" ]; then
    echo "FAIL: no recipe of the copy writes models/$name"
    failures=$((failures + 1))
  elif grep -q "^# Fitted with scikit-learn $version," "$checked" && ! cmp -s "$checked" "$written"; then
    echo "FAIL: models/$name differs from what its recipe writes with scikit-learn $version:"
    diff "$checked" "$written" | head -n 10 | cut -c 1-200 | sed 's/^/  /'
    failures=$((failures + 1))
  fi
done

[ "$failures" -eq 0 ] && echo "recipes copy: every recipe runs from a copy of examples/recipes/"
[ "$failures" -eq 0 ]
