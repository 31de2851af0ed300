#!/usr/bin/env bash
# What `cmake --install` gives a user, checked from outside the build tree.
#   install_test.sh moved BUILD PHOTOS CLIP_TOOL: installs into a temporary prefix,
#     moves the folder elsewhere, and cuts a photo with the moved bin/subject-cut.
#   install_test.sh host BUILD PHOTOS CLIP_TOOL: builds a small host program against
#     the installed package with find_package(SubjectWorker COMPONENTS video), which
#     cuts a photo and then a short video through one client; CLIP_TOOL (the build's
#     video_clip) makes the clip and reads the matte back. Then the README's C++
#     example (docs/examples/cpp) is built the same way and run on a photo.
set -euo pipefail

mode=$1 build=$2 photos=$3 clip_tool=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/installed" >/dev/null

case "$mode" in
moved)
  mv "$tmp/installed" "$tmp/moved"
  p=$tmp/moved
  for f in lib/subject-worker/subject-worker bin/subject-cut bin/subject-serve \
           lib/subject-worker/libonnxruntime.so.1 share/man/man1/subject-cut.1.gz \
           share/man/man1/subject-serve.1.gz \
           include/subject_worker/client.h lib/libsubject_worker_client.a \
           include/subject_worker/video.h lib/libsubject_worker_video.a \
           lib/libsubject_worker_picture.a \
           lib/cmake/SubjectWorker/SubjectWorkerConfig.cmake; do
    [ -e "$p/$f" ] || fail "$f is not installed"
  done
  # Nothing may point back into the build tree or at the old prefix.
  # The worker finds the runtime beside itself; subject-cut loads system libraries only.
  for exe in lib/subject-worker/subject-worker:'$ORIGIN' bin/subject-cut:; do
    runpath=$(readelf -d "$p/${exe%%:*}" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    [ "$runpath" = "${exe#*:}" ] || fail "${exe%%:*} has RUNPATH '$runpath'"
  done
  ! grep -rq "$tmp/installed" "$p/lib/cmake" || fail "the CMake package names the old prefix"
  # The Debian packages' own files are theirs alone.
  [ ! -e "$p/share/doc/subject-worker/copyright" ] || fail "a plain install has copyright"
  [ ! -e "$p/lib/systemd" ] || fail "a plain install has the systemd unit"
  notices=$p/share/doc/subject-worker/THIRD_PARTY_NOTICES
  for licence in "ONNX Runtime" "Permission is hereby granted" "Apache License" \
                 "libvips" "GNU LESSER GENERAL PUBLIC LICENSE" "FFmpeg" "nlohmann/json"; do
    grep -q "$licence" "$notices" || fail "THIRD_PARTY_NOTICES lacks '$licence'"
  done

  # From an unrelated folder, with nothing of ours on PATH or in the library path:
  # subject-cut finds the worker in ../lib/subject-worker/ from itself.
  cd "$tmp"
  env -u LD_LIBRARY_PATH PATH=/usr/bin:/bin "$p/bin/subject-cut" \
    "$photos/chelsea.png" -o "$tmp/out/cat.png" >"$tmp/stdout" 2>"$tmp/stderr" \
    || fail "subject-cut failed: $(cat "$tmp/stdout" "$tmp/stderr")"
  grep -q "1 cut out, 0 with no subject, 0 failed" "$tmp/stdout" || fail "$(cat "$tmp/stdout")"
  version=$(env -u LD_LIBRARY_PATH PATH=/usr/bin:/bin "$p/bin/subject-serve" --version) \
    || fail "subject-serve --version failed"
  [ "${version%% *}" = subject-serve ] || fail "subject-serve --version: $version"
  [ "$(head -c 8 "$tmp/out/cat.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] \
    || fail "out/cat.png is not a PNG"
  ;;
host)
  mkdir "$tmp/host"
  cat >"$tmp/host/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(host LANGUAGES CXX)
find_package(SubjectWorker 0.1 REQUIRED COMPONENTS video)
add_executable(host main.cc)
target_link_libraries(host PRIVATE SubjectWorker::video)
target_compile_features(host PRIVATE cxx_std_17)
target_compile_definitions(host PRIVATE WORKER="${SubjectWorker_WORKER}")
EOF
  cat >"$tmp/host/main.cc" <<'EOF'
#include <subject_worker/client.h>
#include <subject_worker/video.h>
#include <cstdio>
int main(int, char** argv) {
  subject_worker::Client client({WORKER});
  subject_worker::Result r = client.cut(argv[1], argv[2]);
  if (!r.ok || r.width != 451 || r.height != 300) return 1;
  subject_worker::VideoOptions video;
  video.input = argv[3];
  video.output = argv[4];
  long long shown = 0;
  subject_worker::VideoResult v = subject_worker::cut_video(
      video, {&client}, [&](const subject_worker::VideoProgress& p) { shown = p.done; });
  if (!v.ok) std::fprintf(stderr, "%s\n", v.error.c_str());
  std::printf("%lld frames, progress %lld\n", (long long)v.frames, shown);
  return v.ok ? 0 : 1;
}
EOF
  cmake -S "$tmp/host" -B "$tmp/host/build" -DCMAKE_PREFIX_PATH="$tmp/installed" \
    >"$tmp/log" 2>&1 || fail "configure: $(cat "$tmp/log")"
  cmake --build "$tmp/host/build" >"$tmp/log" 2>&1 || fail "build: $(cat "$tmp/log")"
  "$clip_tool" make "$tmp/clip.mp4" 5 || fail "no clip"
  "$tmp/host/build/host" "$photos/chelsea.png" "$tmp/cat.png" "$tmp/clip.mp4" \
    "$tmp/matte.mkv" >"$tmp/stdout" || fail "the host program failed: $(cat "$tmp/stdout")"
  [ -s "$tmp/cat.png" ] || fail "the host program wrote no cut-out"
  "$clip_tool" cutout "$tmp/cat.png" "$photos/chelsea.png" >"$tmp/log" 2>&1 \
    || fail "cat.png is not chelsea's cut-out: $(cat "$tmp/log")"
  [ "$(cat "$tmp/stdout")" = "5 frames, progress 5" ] || fail "host: $(cat "$tmp/stdout")"
  # Read back with the fixture's own decoder, not the library's.
  [ "$("$clip_tool" count "$tmp/matte.mkv")" = "ffv1 5" ] \
    || fail "matte.mkv: $("$clip_tool" count "$tmp/matte.mkv")"

  # --- the README's C++ example, whole, built the same way ---
  example=$(cd "$(dirname "$0")/../docs/examples/cpp" && pwd)
  cmake -S "$example" -B "$tmp/example" -DCMAKE_PREFIX_PATH="$tmp/installed" \
    >"$tmp/log" 2>&1 || fail "example configure: $(cat "$tmp/log")"
  cmake --build "$tmp/example" >"$tmp/log" 2>&1 || fail "example build: $(cat "$tmp/log")"
  cp "$photos/chelsea.png" "$tmp/cat.png"
  "$tmp/example/cut_photos" "$tmp/cat.png" >"$tmp/stdout" \
    || fail "cut_photos failed: $(cat "$tmp/stdout")"
  [ "$(cat "$tmp/stdout")" = "$tmp/cat.png.png: 451 x 300" ] || fail "cut_photos: $(cat "$tmp/stdout")"
  [ "$(head -c 8 "$tmp/cat.png.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] \
    || fail "cut_photos wrote no PNG"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo PASS
