#!/usr/bin/env bash
# The recipes' text writer (examples/recipes/recipe_text.py) writes every string as a literal that
# protoc reads back to the same bytes: tabs, newlines, carriage returns, NUL, DEL, quotes,
# backslashes and UTF-8 letters included. Usage: recipe_text_escapes_test.sh REPO_ROOT PROTOC
# Skipped (exit 77) without Debian's interpreter with numpy and scikit-learn, which the writer
# imports.
set -u
repo=$1
protoc=$2
python=/usr/bin/python3
if ! "$python" -c 'import numpy, sklearn' 2>/dev/null; then
  echo "SKIP: $python with numpy and scikit-learn is needed to run the recipes' writer"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The strings, written as one StringList's text by the writer.
"$python" - "$repo/examples/recipes" "$work" <<'PY' || exit 1
import json, pathlib, sys
sys.path.insert(0, sys.argv[1])
import recipe_text as rt
words = ["tab\there", "two\nlines", "cr\rlf\r\n", "nul\0byte", "\0", "del\x7f esc\x1b",
         'quote " and \\ backslash', "café", "naïve 日本語", "\U0001F600", "", "plain"]
text = rt.string_tensor(words)
listing = text[text.index("string_data { ") + len("string_data { "):text.rindex(" }")]
work = pathlib.Path(sys.argv[2])
(work / "words.json").write_text(json.dumps(words))
(work / "list.txt").write_text(listing + "\n")
PY
if grep -q $'\t' "$work/list.txt" || [ "$(wc -l < "$work/list.txt")" -ne 1 ]; then
  echo "FAIL: the written literals hold a raw tab or line break:"
  cat -A "$work/list.txt"
  exit 1
fi
if ! "$protoc" --encode=zyvo.StringList -I "$repo/proto" "$repo/proto/zyvo.proto" \
    < "$work/list.txt" > "$work/list.bin" 2> "$work/protoc.err"; then
  echo "FAIL: protoc does not read what the writer writes:"
  cat "$work/protoc.err"
  exit 1
fi

# The encoded list: field 1, length-delimited, once per string, in order.
"$python" - "$work" <<'PY'
import json, pathlib, sys
work = pathlib.Path(sys.argv[1])
words = json.loads((work / "words.json").read_text())
data = (work / "list.bin").read_bytes()
read, k = [], 0
while k < len(data):
    assert data[k] == 0x0A, f"unexpected tag {data[k]:#x} at byte {k}"
    k += 1
    length, shift = 0, 0
    while True:
        byte = data[k]
        k += 1
        length |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            break
    read.append(data[k:k + length])
    k += length
expected = [w.encode("utf-8") for w in words]
if read != expected:
    for w, r in zip(expected, read):
        if w != r:
            print(f"FAIL: wrote {w!r}, protoc read {r!r}")
    if len(read) != len(expected):
        print(f"FAIL: {len(expected)} strings written, {len(read)} read")
    sys.exit(1)
print(f"recipe text escapes: {len(words)} strings read back to their bytes")
PY
