#!/usr/bin/env bash
# The Debian packages as a user gets them, on this machine: builds them from the release
# tree BUILD (scripts/package --build-dir BUILD), installs both with apt-get, then
#   - cuts a photo with the installed subject-cut, from an unrelated folder with
#     nothing of ours on PATH: the output has the photo's size, a real mask in its
#     alpha, and the same bytes as the build tree's subject-cut gives;
#   - runs the installed GIMP plug-in through gimp-console, when the build has it;
#   - builds the README's C++ host against /usr with find_package(SubjectWorker), and
#     cuts the photo with it;
# and purges both packages: nothing they installed may be left, nor anything that was
# there before removed.
#   test_packages.sh BUILD PHOTOS
# It installs system packages: run it as root, on a machine where that is fine (CI).
set -euo pipefail

build=$(realpath "$1") photos=$(realpath "$2")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
packages=(subject-worker libsubject-worker-dev)
tmp=$(mktemp -d)
say() { printf 'package test: %s\n' "$*"; }
fail() { printf 'package test: FAIL: %s\n' "$*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root: it installs and purges system packages"

installed() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed; }
purge() {
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" >"$tmp/purge.log" 2>&1
}
cleanup() {
  local status=$?
  # A failed run leaves no package behind.
  if installed subject-worker || installed libsubject-worker-dev; then purge || true; fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
if installed subject-worker || installed libsubject-worker-dev; then
  say "purging the packages left by an earlier run"
  purge || fail "could not purge: $(cat "$tmp/purge.log")"
fi

start=$SECONDS
# The Maintainer field needs an address: these packages are never handed out, so a
# reserved one does when the builder has set none.
contact=()
if [ -z "${DEBEMAIL:-}${EMAIL:-}" ] &&
   ! grep -q '^SW_PACKAGE_CONTACT:STRING=.' "$build/CMakeCache.txt"; then
  contact=(--contact package-test@example.org)
fi
"$root/scripts/package" --build-dir "$build" "${contact[@]}" >"$tmp/package.log" 2>&1 ||
  fail "scripts/package failed: $(cat "$tmp/package.log")"
debs=()
for name in "${packages[@]}"; do
  deb=$(grep "/${name}_[^/]*_amd64\.deb$" "$tmp/package.log") || fail "no $name package"
  debs+=("$deb")
done
grep '^[EW]: ' "$tmp/package.log" || true
say "built the packages in $((SECONDS - start)) s"

# What was there before: afterwards it must still be, and nothing else.
for deb in "${debs[@]}"; do
  dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' | sed 's|/$||'
done | sort -u | grep . >"$tmp/paths"
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
done <"$tmp/paths" >"$tmp/before"

# apt-get, not dpkg -i, so that the dependencies are resolved as a user's would be.
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${debs[@]}" >"$tmp/install.log" 2>&1 ||
  fail "apt-get install failed: $(cat "$tmp/install.log")"
dpkg -L "${packages[@]}" | grep -v '^/\.$' | sort -u >"$tmp/listed"
say "installed"

worker=/usr/lib/subject-worker/subject-worker
runpath=$(readelf -d "$worker" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN' ] || fail "$worker has RUNPATH '$runpath'"
# Read whole first: grep -q stops at the first match, and ldd writing into the closed
# pipe would fail the pipeline.
ldd "$worker" >"$tmp/ldd"
grep -q '^[[:space:]]*libonnxruntime\.so\.1 => /usr/lib/subject-worker/libonnxruntime\.so\.1 ' "$tmp/ldd" ||
  fail "$worker does not load its own runtime: $(cat "$tmp/ldd")"
man -w subject-cut >/dev/null 2>&1 || fail "man finds no page for subject-cut"
[ -s /usr/share/doc/subject-worker/copyright ] || fail "no copyright file"

# alpha_range PNG W H: fails unless PNG is W x H, RGBA, with alpha neither all 0 nor
# all 255 (a mask, not a blank or an untouched picture).
alpha_range() {
  local png=$1 width=$2 height=$3
  [ "$(vipsheader -f width "$png")x$(vipsheader -f height "$png")" = "${width}x${height}" ] ||
    fail "$png is $(vipsheader -f width "$png")x$(vipsheader -f height "$png"), not ${width}x${height}"
  [ "$(vipsheader -f bands "$png")" = 4 ] || fail "$png has no alpha"
  vips extract_band "$png" "$tmp/alpha.v" 3
  local low high
  low=$(vips min "$tmp/alpha.v") high=$(vips max "$tmp/alpha.v")
  low=${low%.000000} high=${high%.000000}
  [ "$low" = 0 ] && [ "$high" = 255 ] || fail "$png: alpha from $low to $high, not 0 to 255"
}

# --- subject-cut -----------------------------------------------------------------------
photo=$photos/chelsea.png
mkdir "$tmp/cut" && cd "$tmp/cut"
env -u LD_LIBRARY_PATH PATH=/usr/bin:/bin subject-cut "$photo" -o cat.png \
  >stdout 2>stderr || fail "subject-cut failed: $(cat stdout stderr)"
[ "$(command -v subject-cut)" = /usr/bin/subject-cut ] || fail "subject-cut is not /usr/bin's"
grep -q "1 cut out, 0 with no subject, 0 failed" stdout || fail "subject-cut: $(cat stdout)"
alpha_range cat.png 451 300
"$build/subject-cut" "$photo" -o built.png >/dev/null || fail "the build's subject-cut failed"
cmp -s cat.png built.png || fail "the installed subject-cut's cut-out differs from the build's"
say "subject-cut: cut-out 451x300, alpha 0..255, the same bytes as the build's"

# --- the GIMP plug-in ------------------------------------------------------------------
plugin=$(grep '^/usr/lib/gimp/2\.0/plug-ins/.*/subject-worker-gimp$' "$tmp/listed" || true)
if [ -z "$plugin" ]; then
  [ ! -e "$build/subject-worker-gimp" ] || fail "the build has the plug-in, the package not"
  say "skipped the GIMP step: this build has no plug-in (gimp/)"
elif ! command -v gimp-console-2.10 >/dev/null; then
  say "skipped the GIMP step: gimp-console-2.10 is not installed"
else
  # Finds the plug-in's two procedures by name. Cut Out Subject on the photo's layer
  # adds a layer mask, which is applied and saved; Select Subject on a second copy
  # gives a selection that is neither empty nor whole, and graded (some of it between
  # 2 % and 98 %), saved as a grey picture.
  cat >"$tmp/batch.scm" <<EOF
(define (only-procedure pattern)
  (let ((found (gimp-procedural-db-query pattern ".*" ".*" ".*" ".*" ".*" ".*")))
    (if (= (car found) 1) (caadr found)
        (error (string-append "not one procedure matches " pattern)))))
(define (open-photo) (car (gimp-file-load RUN-NONINTERACTIVE "$photo" "$photo")))
(define (run name image)
  (let ((layer (car (gimp-image-get-active-layer image))))
    ((eval (string->symbol name)) RUN-NONINTERACTIVE image layer)
    layer))
(let* ((image (open-photo))
       (layer (run (only-procedure "subject.*cut|cut.*subject") image)))
  (if (= (car (gimp-layer-get-mask layer)) -1) (error "no layer mask was added"))
  (gimp-layer-remove-mask layer MASK-APPLY)
  (gimp-file-save RUN-NONINTERACTIVE image layer "$tmp/gimp-cut.png" "$tmp/gimp-cut.png"))
(let* ((image (open-photo))
       (layer (run (only-procedure "subject.*select|select.*subject") image))
       (selection (car (gimp-selection-save image))))
  (gimp-selection-none image)
  (let ((all (gimp-drawable-histogram selection HISTOGRAM-VALUE 0.0 1.0))
        (graded (gimp-drawable-histogram selection HISTOGRAM-VALUE 0.02 0.98)))
    (if (not (< 5 (car all) 250)) (error "the selection is empty or whole"))
    (if (= (list-ref graded 4) 0) (error "the selection is not graded")))
  (gimp-file-save RUN-NONINTERACTIVE image selection "$tmp/gimp-selected.png"
                  "$tmp/gimp-selected.png"))
EOF
  # gimp-console keeps its settings in HOME: an empty one, thrown away.
  mkdir "$tmp/home"
  HOME=$tmp/home timeout 300 gimp-console-2.10 -i -d -f --no-splash \
    -b "$(cat "$tmp/batch.scm")" -b '(gimp-quit 0)' >"$tmp/gimp.log" 2>&1 ||
    fail "gimp-console failed: $(cat "$tmp/gimp.log")"
  for out in gimp-cut.png gimp-selected.png; do
    [ -f "$tmp/$out" ] || fail "the GIMP batch did not get to $out: $(cat "$tmp/gimp.log")"
  done
  alpha_range "$tmp/gimp-cut.png" 451 300
  say "GIMP plug-in: a layer mask (applied: 451x300, alpha 0..255) and a selection"
fi

# --- a C++ host built against /usr -----------------------------------------------------
# The CMakeLists.txt and main.cc that docs/packages.md shows for the package, as they are there.
mkdir -p "$tmp/host"
for file in CMakeLists.txt main.cc; do
  awk -v marker="<!-- packaged host: $file -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$root/docs/packages.md" >"$tmp/host/$file"
  [ -s "$tmp/host/$file" ] || fail "docs/packages.md has no $file for the packaged host"
done
cmake -S "$tmp/host" -B "$tmp/host/build" >"$tmp/host.log" 2>&1 ||
  fail "configuring the host failed: $(cat "$tmp/host.log")"
cmake --build "$tmp/host/build" >"$tmp/host.log" 2>&1 ||
  fail "building the host failed: $(cat "$tmp/host.log")"
grep -q '^SubjectWorker_DIR:PATH=/usr/lib/cmake/SubjectWorker$' "$tmp/host/build/CMakeCache.txt" ||
  fail "the host did not find the CMake package in /usr/lib/cmake/SubjectWorker"
host=$(find "$tmp/host/build" -maxdepth 1 -type f -executable | head -n 1)
cd "$tmp/cut"
env -u LD_LIBRARY_PATH PATH=/usr/bin:/bin "$host" "$photo" host.png >host.out 2>&1 ||
  fail "the host failed: $(cat host.out)"
cmp -s host.png built.png || fail "the host's cut-out differs from subject-cut's"
say "C++ host: built with find_package(SubjectWorker) from /usr; its cut-out is subject-cut's"

# --- purge -----------------------------------------------------------------------------
cd /
purge || fail "apt-get purge failed: $(cat "$tmp/purge.log")"
for name in "${packages[@]}"; do
  ! installed "$name" || fail "$name is still installed"
done
left=()
while read -r path; do
  if grep -qxF "$path" "$tmp/before"; then
    [ -e "$path" ] || fail "purging removed $path, which was there before"
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done < <(sort -u "$tmp/listed" "$tmp/paths")
if [ -e /usr/lib/subject-worker ] && [[ " ${left[*]} " != *" /usr/lib/subject-worker "* ]]; then
  left+=(/usr/lib/subject-worker)
fi
[ ${#left[@]} -eq 0 ] || fail "left behind after purge: ${left[*]}"
say "purged: nothing left of $(wc -l <"$tmp/listed") installed paths"
say "PASS in $((SECONDS - start)) s"
