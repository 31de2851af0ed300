#!/usr/bin/env bash
# The Debian packages as a user gets them, on this machine: builds them from the release
# tree BUILD (scripts/package --build-dir BUILD), checks on paper that subject-worker and
# subject-serve pull no GTK or GIMP (apt's closure of their dependencies), installs every
# package with apt-get, then
#   - cuts a photo with the installed subject-cut, from an unrelated folder with
#     nothing of ours on PATH: the output has the photo's size, a real mask in its
#     alpha, and the same bytes as the build tree's subject-cut gives;
#   - checks subject-serve's unit with systemd-analyze verify, its user and token, and
#     that it is not enabled; starts and stops it with systemctl where systemd runs,
#     else runs its ExecStart by hand as its user (the unit is then checked on paper
#     only, and the output says so), and asks /healthz and /v1/cut;
#   - runs the installed GIMP plug-in through gimp-console, when the build has it;
#   - builds the README's C++ host against /usr with find_package(SubjectWorker), and
#     cuts the photo with it;
# and purges every package: nothing they installed or made may be left (the service's
# user stays, as Debian keeps system users; the test removes it when it made it), nor
# anything that was there before removed.
#   test_packages.sh BUILD PHOTOS
# It installs system packages: run it as root, on a machine where that is fine (CI).
set -euo pipefail

build=$(realpath "$1") photos=$(realpath "$2")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
packages=(subject-worker subject-serve gimp-plugin-subject-worker libsubject-worker-dev)
unit=/usr/lib/systemd/system/subject-serve.service
tmp=$(mktemp -d)
serve_pid=
say() { printf 'package test: %s (at %d s)\n' "$*" "$SECONDS"; }
fail() { printf 'package test: FAIL: %s\n' "$*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root: it installs and purges system packages"

# dpkg knows the package (installed, or removed with its configuration left).
known() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qvx not-installed; }
installed() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed; }
any_known() {
  local name
  for name in "${packages[@]}"; do known "$name" && return 0; done
  return 1
}
purge() {
  local name present=()
  for name in "${packages[@]}"; do known "$name" && present+=("$name"); done
  [ ${#present[@]} -eq 0 ] ||
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${present[@]}" >"$tmp/purge.log" 2>&1
}
# The service's user: made by the package, kept by its purge; removed by the test only
# when it was not there before.
user_before=no
if getent passwd subject-serve >/dev/null; then user_before=yes; fi
cleanup() {
  local status=$?
  # A failed run leaves no package, process or user behind.
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  if installed subject-serve && [ -d /run/systemd/system ]; then
    systemctl stop subject-serve 2>/dev/null || true
  fi
  if any_known; then purge || true; fi
  if [ "$user_before" = no ] && getent passwd subject-serve >/dev/null; then
    deluser --system --quiet subject-serve >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
if any_known; then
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
# This machine's Debian release: scripts/package builds Debian 13's packages on Debian 13
# (in the root of scripts/trixie-root) and Debian 12's on Debian 12.
release=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
"$root/scripts/package" --build-dir "$build" --release "$release" "${contact[@]}" \
  >"$tmp/package.log" 2>&1 ||
  fail "scripts/package failed: $(cat "$tmp/package.log")"
# The plug-in's package only from a build that has the plug-in.
if [ ! -e "$build/subject-worker-gimp" ]; then
  packages=(subject-worker subject-serve libsubject-worker-dev)
fi
debs=()
for name in "${packages[@]}"; do
  deb=$(grep "/${name}_[^/]*_amd64\.deb$" "$tmp/package.log") || fail "no $name package"
  debs+=("$deb")
done
grep '^[EW]: ' "$tmp/package.log" || true
say "built the packages in $((SECONDS - start)) s"
# Each package's version, and its changelog's latest entry, name this Debian release
# (0.1.0+deb12), so that an upgrade to the next release replaces this release's build.
number=$(sed -n 's/^VERSION_ID="\{0,1\}\([0-9]*\)"\{0,1\}$/\1/p' /etc/os-release)
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package) version=$(dpkg-deb -f "$deb" Version)
  [[ $version == *+deb"$number" ]] || fail "$name $version: the version names no Debian $number"
  entry=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$name/changelog.gz" |
          gunzip | head -n 1)
  [[ $entry == "subject-worker ($version) "* ]] ||
    fail "$name $version: the changelog's latest entry is '$entry'"
done

# --- what each package pulls -----------------------------------------------------------
# closure DEB...: every package that apt would bring for the Depends of the DEBs (each
# alternative), as apt resolves them, without recommends; our own packages left out.
closure() {
  local deps deb
  deps=$(for deb in "$@"; do dpkg-deb -f "$deb" Depends; echo; done | tr ',|' '\n\n' |
         sed 's/(.*//; s/[[:space:]]//g' | grep -v -x -e '' -e subject-worker || true)
  [ -n "$deps" ] || return 0
  # shellcheck disable=SC2086
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances $deps | grep -v '^ ' | sort -u
}
gui='^(libgtk|libgimp|gimp)'
server=()
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  printf 'package test: %s depends on: %s\n' "$name" "$(dpkg-deb -f "$deb" Depends)"
  case $name in
    subject-worker|subject-serve) server+=("$deb") ;;
    gimp-plugin-subject-worker)
      # The same check sees GTK where it is.
      closure "$deb" >"$tmp/closure"
      grep -qE '^libgtk' "$tmp/closure" || fail "no GTK found among the plug-in's dependencies" ;;
  esac
done
closure "${server[@]}" >"$tmp/closure"
[ -s "$tmp/closure" ] || fail "apt found no dependencies for subject-worker and subject-serve"
! grep -E "$gui" "$tmp/closure" >"$tmp/gui" ||
  fail "subject-worker or subject-serve pulls GTK or GIMP: $(tr '\n' ' ' <"$tmp/gui")"
say "subject-worker and subject-serve pull no GTK or GIMP (the plug-in's package does)"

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
say "installed ${packages[*]}"

worker=/usr/lib/subject-worker/subject-worker
# Read whole first: grep -q stops at the first match, and ldd writing into the closed
# pipe would fail the pipeline.
ldd "$worker" >"$tmp/ldd"
if grep -q '^SW_SYSTEM_ONNXRUNTIME:BOOL=ON' "$build/CMakeCache.txt"; then
  # Debian's ONNX Runtime (Debian 13), a dependency of the package: none of ours inside.
  grep -Eq '^[[:space:]]*libonnxruntime\.so\.[0-9.]+ => (/usr)?/lib/[a-z0-9_-]+/libonnxruntime\.so' "$tmp/ldd" ||
    fail "$worker does not load Debian's runtime: $(cat "$tmp/ldd")"
  ! grep -q 'libonnxruntime' "$tmp/listed" || fail "the packages hold an ONNX Runtime"
  dpkg-query -W -f='${Depends}' subject-worker | grep -q 'libonnxruntime1\.[0-9]*' ||
    fail "subject-worker does not depend on Debian's ONNX Runtime"
else
  runpath=$(readelf -d "$worker" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = '$ORIGIN' ] || fail "$worker has RUNPATH '$runpath'"
  grep -q '^[[:space:]]*libonnxruntime\.so\.1 => /usr/lib/subject-worker/libonnxruntime\.so\.1 ' "$tmp/ldd" ||
    fail "$worker does not load its own runtime: $(cat "$tmp/ldd")"
fi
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

# --- subject-serve and its unit --------------------------------------------------------
man -w subject-serve >/dev/null 2>&1 || fail "man finds no page for subject-serve"
[ -f "$unit" ] || fail "no unit at $unit"
# verify loads the unit as systemd would (it needs no running systemd): every word it
# has on our unit fails the test.
systemd-analyze verify "$unit" >"$tmp/verify.log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$tmp/verify.log")"
! grep -i 'subject-serve' "$tmp/verify.log" ||
  fail "systemd-analyze verify has words on the unit"
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd subject-serve) ||
  fail "the package made no user subject-serve"
[ "$uid" -lt 1000 ] && [ "$home" = /nonexistent ] && [ "$shell" = /usr/sbin/nologin ] ||
  fail "subject-serve is not a system user without home and shell: $uid $home $shell"
token=/etc/subject-serve/token
[ "$(stat -c '%a %U %G' "$token")" = "640 root subject-serve" ] ||
  fail "$token is $(stat -c '%a %U %G' "$token"), not 640 root subject-serve"
grep -qxE '[0-9a-f]{64}' "$token" || fail "$token holds no token of 64 hex digits"
# Off until enabled: no symlink from a target, whatever systemctl can tell here.
! ls /etc/systemd/system/*.wants/subject-serve.service >/dev/null 2>&1 ||
  fail "installing enabled the unit"
if [ "$(systemctl is-enabled subject-serve.service 2>/dev/null || true)" != disabled ]; then
  fail "systemctl is-enabled says $(systemctl is-enabled subject-serve.service 2>&1 || true)"
fi

# http URL [TOKEN-FILE BODY OUT]: prints the status of a GET, or of a POST of BODY with
# the token (none when TOKEN-FILE is -) whose answer goes to OUT.
http() {
  python3 - "$@" <<'PY'
import sys, urllib.request, urllib.error
url = sys.argv[1]
data = headers = None
if len(sys.argv) > 2:
    headers = {} if sys.argv[2] == "-" else {
        "Authorization": "Bearer " + open(sys.argv[2]).readline().strip()}
    data = open(sys.argv[3], "rb").read()
try:
    with urllib.request.urlopen(urllib.request.Request(url, data, headers or {}),
                                timeout=60) as answer:
        if len(sys.argv) > 4:
            open(sys.argv[4], "wb").write(answer.read())
        print(answer.status)
except urllib.error.HTTPError as error:
    print(error.code)
except OSError:
    print(0)
PY
}
if [ -d /run/systemd/system ]; then
  systemctl start subject-serve || fail "systemctl start: $(journalctl -u subject-serve -n 20 --no-pager)"
  port=7000
  started="started with systemctl"
else
  # No systemd here (a container): the unit is checked on paper, and its ExecStart is run
  # by hand as its user, on a free port.
  say "systemd is not running (PID 1 is $(cat /proc/1/comm)): the unit is checked on paper" \
      "(systemd-analyze verify), and its ExecStart is run by hand as subject-serve"
  read -ra command < <(awk '/^ExecStart=/ {
      line = substr($0, 11)
      while (line ~ /\\$/) { sub(/\\$/, "", line); getline more; line = line more }
      print line }' "$unit")
  for i in "${!command[@]}"; do
    [ "${command[$i]}" != --listen ] || command[i+1]=127.0.0.1:0
  done
  setpriv --reuid=subject-serve --regid=subject-serve --init-groups --no-new-privs \
    -- "${command[@]}" 2>"$tmp/serve.log" &
  serve_pid=$!
  for _ in $(seq 100); do
    port=$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$tmp/serve.log")
    [ -z "$port" ] && kill -0 "$serve_pid" 2>/dev/null || break
    sleep 0.2
  done
  [ -n "$port" ] || fail "subject-serve did not start: $(cat "$tmp/serve.log")"
  started="run by hand"
fi
url=http://127.0.0.1:$port
for _ in $(seq 120); do
  [ "$(http "$url/healthz")" != 200 ] || break
  sleep 0.5
done
[ "$(http "$url/healthz")" = 200 ] || fail "/healthz is not 200"
[ "$(http "$url/v1/cut" - "$photo" "$tmp/served.png")" = 401 ] || fail "/v1/cut without the token is not 401"
[ "$(http "$url/v1/cut" "$token" "$photo" "$tmp/served.png")" = 200 ] || fail "/v1/cut with the token is not 200"
alpha_range "$tmp/served.png" 451 300
if [ -n "$serve_pid" ]; then
  kill -TERM "$serve_pid"
  wait "$serve_pid" || fail "subject-serve did not stop cleanly: $(cat "$tmp/serve.log")"
  serve_pid=
else
  journalctl -u subject-serve --no-pager >"$tmp/serve.log" 2>&1 || true
  systemctl stop subject-serve || fail "systemctl stop failed"
  [ "$(systemctl is-active subject-serve || true)" = inactive ] || fail "subject-serve did not stop"
fi
! grep -qFf "$token" "$tmp/serve.log" || fail "the token is in the service's log"
say "subject-serve ($started): unit verified, not enabled; /healthz 200, /v1/cut 401 without the token, 200 with it"

# --- the GIMP plug-in ------------------------------------------------------------------
plugin=$(grep -E '^/usr/lib/([a-z0-9_-]+/)?gimp/[23]\.0/plug-ins/.*/subject-worker-gimp$' \
         "$tmp/listed" || true)
if [ -z "$plugin" ]; then
  [ ! -e "$build/subject-worker-gimp" ] || fail "the build has the plug-in, the package not"
  say "skipped the GIMP step: this build has no plug-in (gimp/)"
elif [[ $plugin == */gimp/3.0/* ]]; then
  command -v gimp-console-3.0 >/dev/null || fail "the GIMP 3 plug-in is installed, gimp-console-3.0 not"
  # The same on GIMP 3, where Script-Fu's procedures take the selected layers and the
  # batch writes its findings to a file (the mask checked by its histogram: some of it
  # at least half, not all of it, and some of it graded; the selection by its bounds,
  # neither empty nor the whole photo, and graded).
  cat >"$tmp/batch.scm" <<EOF
(define (open-photo) (car (gimp-file-load RUN-NONINTERACTIVE "$photo")))
(define (layer-of image) (vector-ref (car (gimp-image-get-selected-layers image)) 0))
(define (check drawable what)
  (let ((half (gimp-drawable-histogram drawable HISTOGRAM-VALUE 0.5 1.0))
        (graded (gimp-drawable-histogram drawable HISTOGRAM-VALUE 0.02 0.98)))
    (if (not (< 0.02 (list-ref half 5) 0.98)) (error (string-append what " is empty or whole")))
    (if (= (list-ref graded 4) 0) (error (string-append what " is not graded")))))
(let* ((image (open-photo)) (layer (layer-of image)))
  (plug-in-cut-out-subject RUN-NONINTERACTIVE image (vector layer))
  (if (= (car (gimp-layer-get-mask layer)) -1) (error "no layer mask was added"))
  (check (car (gimp-layer-get-mask layer)) "the layer mask"))
(let* ((image (open-photo)) (layer (layer-of image)))
  (plug-in-select-subject RUN-NONINTERACTIVE image (vector layer))
  (let ((bounds (gimp-selection-bounds image))
        (graded (gimp-drawable-histogram (car (gimp-image-get-selection image))
                                         HISTOGRAM-VALUE 0.02 0.98)))
    (if (= (car bounds) 0) (error "the selection is empty"))
    (if (equal? (cdr bounds) (list 0 0 451 300)) (error "the selection is whole"))
    (if (= (list-ref graded 4) 0) (error "the selection is not graded"))))
(let ((port (open-output-file "$tmp/gimp3.ok"))) (display "ok" port) (close-output-port port))
EOF
  mkdir "$tmp/home"
  HOME=$tmp/home timeout 300 gimp-console-3.0 -i -d -f --no-splash \
    --batch-interpreter=plug-in-script-fu-eval -b "$(cat "$tmp/batch.scm")" --quit \
    </dev/null >"$tmp/gimp.log" 2>&1 || fail "gimp-console-3.0 failed: $(cat "$tmp/gimp.log")"
  [ -f "$tmp/gimp3.ok" ] || fail "the GIMP 3 batch did not finish: $(cat "$tmp/gimp.log")"
  say "GIMP 3 plug-in: a graded layer mask and a graded selection of the photo"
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
# What subject-serve's scripts made: its token, and the unit's state.
for path in /etc/subject-serve /etc/systemd/system/subject-serve.service \
            /var/lib/systemd/deb-systemd-helper-enabled/subject-serve.service.dsh-also \
            /var/lib/systemd/deb-systemd-helper-masked/subject-serve.service; do
  if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
done
[ ${#left[@]} -eq 0 ] || fail "left behind after purge: ${left[*]}"
# The user stays, as Debian keeps system users; the test removes the one it made.
getent passwd subject-serve >/dev/null || fail "purging removed the user subject-serve"
if [ "$user_before" = no ]; then deluser --system --quiet subject-serve >/dev/null 2>&1; fi
say "purged: nothing left of $(wc -l <"$tmp/listed") installed paths"
say "PASS in $((SECONDS - start)) s"
