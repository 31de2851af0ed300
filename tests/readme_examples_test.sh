#!/usr/bin/env bash
# The README's examples are the files in docs/examples, word for word, and the Python
# one works: readme_examples_test.sh SOURCE WORKER PHOTOS
# (The C++ one is built against an installed prefix by install_test.sh host.)
set -euo pipefail

source=$1 worker=$2 photos=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

for example in cpp/CMakeLists.txt cpp/main.cc python/cut_out.py; do
  python3 - "$source/README.md" "$source/docs/examples/$example" <<'PY' \
    || fail "README.md does not show docs/examples/$example as it is"
import sys
readme, example = (open(p, encoding="utf-8").read() for p in sys.argv[1:])
sys.exit(0 if "```\n" + example in readme.replace("```cmake\n", "```\n")
         .replace("```cpp\n", "```\n").replace("```python\n", "```\n") else 1)
PY
done

cp "$photos/chelsea.png" "$photos/grass.png" "$tmp/"
cd "$tmp"
status=0
python3 "$source/docs/examples/python/cut_out.py" "$worker" chelsea.png grass.png \
  >out 2>err || status=$?
[ "$status" = 1 ] || fail "status $status, not 1"
[ "$(cat out)" = "chelsea.png.png: 451 x 300" ] || fail "stdout: $(cat out)"
[ "$(cat err)" = "grass.png: No subject found in this photo." ] || fail "stderr: $(cat err)"
[ "$(head -c 8 chelsea.png.png | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] \
  || fail "chelsea.png.png is not a PNG"
[ ! -e grass.png.png ] || fail "a cut-out was written for grass.png"
echo PASS
