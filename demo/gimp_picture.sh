#!/usr/bin/env bash
# A picture of the GIMP plug-in's result, for scripts/demo and the README: PHOTO on the
# left, and on the right its layer after Layer > Transparency > Cut Out Subject (the
# layer mask that the plug-in adds) over a checkerboard, as a JPEG (written by vips).
#   demo/gimp_picture.sh PLUGIN PHOTO OUT.jpg
# PLUGIN is a built subject-worker-gimp, with subject-worker beside it: the GIMP 2.10
# plug-in where gimp-console-2.10 is installed (Debian 12), else the GIMP 3 plug-in with
# gimp-console-3.0 (Debian 13, as in the root of scripts/trixie-root). GIMP runs in batch
# mode (gimp-console) with its settings in a throw-away folder.
set -euo pipefail

plugin=$(realpath "$1") photo=$(realpath "$2") out=$(realpath -m "$3")
die() { printf 'gimp_picture: error: %s\n' "$*" >&2; exit 1; }
if console=$(command -v gimp-console-2.10); then
  gimp=2
  system_plugins=$(pkg-config --variable=gimplibdir gimp-2.0)/plug-ins
elif console=$(command -v gimp-console-3.0); then
  gimp=3
  system_plugins=$(pkg-config --variable=gimplibdir gimp-3.0)/plug-ins
else
  die "neither gimp-console-2.10 nor gimp-console-3.0 is installed"
fi
[ -d "$system_plugins" ] || die "no GIMP plug-in folder at $system_plugins"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# GIMP finds a plug-in in a folder of its own name; the link keeps the worker
# beside the plug-in's real path.
mkdir -p "$tmp/home" "$tmp/gimp/plug-ins/subject-worker-gimp"
ln -s "$plugin" "$tmp/gimp/plug-ins/subject-worker-gimp/subject-worker-gimp"
printf '(plug-in-path "%s:%s")\n' "$tmp/gimp/plug-ins" "$system_plugins" >"$tmp/gimp/gimprc"

# Script-Fu strings: the paths are quoted for it.
scheme_string() { local s=${1//\\/\\\\}; printf '"%s"' "${s//\"/\\\"}"; }
# After the cut-out over the checkerboard, in both GIMPs: the photo as it was, to the left.
beside='  (gimp-image-flatten image)
  (gimp-image-resize image (+ w w) h w 0)
  (let ((original (car (gimp-file-load-layer RUN-NONINTERACTIVE image photo))))
    (gimp-image-insert-layer image original 0 0)
    (gimp-layer-set-offsets original 0 0))
'
if [ "$gimp" = 3 ]; then
  # The same in GIMP 3's procedures: the plug-in takes the selected layers.
  cat >"$tmp/picture.scm" <<SCHEME
(let* ((photo $(scheme_string "$photo"))
       (out $(scheme_string "$tmp/picture.png"))
       (image (car (gimp-file-load RUN-NONINTERACTIVE photo)))
       (layer (vector-ref (car (gimp-image-get-selected-layers image)) 0))
       (w (car (gimp-image-get-width image)))
       (h (car (gimp-image-get-height image)))
       (board (car (gimp-layer-new image "checkerboard" w h RGB-IMAGE 100
                                   LAYER-MODE-NORMAL))))
  (plug-in-cut-out-subject RUN-NONINTERACTIVE image (vector layer))
  (gimp-image-insert-layer image board 0 1)
  (gimp-context-set-foreground '(204 204 204))
  (gimp-context-set-background '(255 255 255))
  (plug-in-checkerboard #:run-mode RUN-NONINTERACTIVE #:image image
                        #:drawables (vector board) #:psychobilly FALSE #:check-size 12)
$beside  (gimp-image-flatten image)
  (gimp-file-save RUN-NONINTERACTIVE image out -1)
  (gimp-image-delete image))
SCHEME
  batch=(--batch-interpreter=plug-in-script-fu-eval -b "(load $(scheme_string "$tmp/picture.scm"))" --quit)
  directory=GIMP3_DIRECTORY
else
cat >"$tmp/picture.scm" <<SCHEME
(let* ((photo $(scheme_string "$photo"))
       (out $(scheme_string "$tmp/picture.png"))
       (image (car (gimp-file-load RUN-NONINTERACTIVE photo photo)))
       (layer (car (gimp-image-get-active-layer image)))
       (w (car (gimp-image-width image)))
       (h (car (gimp-image-height image)))
       (board (car (gimp-layer-new image w h RGB-IMAGE "checkerboard" 100
                                   LAYER-MODE-NORMAL))))
  (plug-in-cut-out-subject RUN-NONINTERACTIVE image layer)
  (gimp-image-insert-layer image board 0 1)
  (gimp-context-set-foreground '(204 204 204))
  (gimp-context-set-background '(255 255 255))
  (plug-in-checkerboard RUN-NONINTERACTIVE image board 0 12)
$beside  (let ((flat (car (gimp-image-flatten image))))
    (file-png-save RUN-NONINTERACTIVE image flat out out 0 9 0 0 0 0 0))
  (gimp-image-delete image))
SCHEME
  batch=(-b "(load $(scheme_string "$tmp/picture.scm"))" -b '(gimp-quit 0)')
  directory=GIMP2_DIRECTORY
fi
env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$tmp/home" "$directory=$tmp/gimp" \
  TMPDIR="$tmp" timeout 600 "$console" -i -d -f "${batch[@]}" </dev/null >"$tmp/gimp.log" 2>&1 ||
  { cat "$tmp/gimp.log" >&2; die "gimp-console failed"; }
[ -s "$tmp/picture.png" ] || { cat "$tmp/gimp.log" >&2; die "GIMP wrote no picture"; }
# GIMP's own JPEG export keeps the photo's camera data and the time of the run; libvips
# writes the same pixels without them, the same bytes on every run.
vips jpegsave "$tmp/picture.png" "$out.part" --Q 80 --strip ||
  die "could not write $out"
mv "$out.part" "$out"
