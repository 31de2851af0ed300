; Script-Fu for the plug-in's test (plugin_test.cc) and benchmark (bench/gimp_bench.cc),
; in GIMP 2.10 and in GIMP 3: the procedures whose calls differ between the two come
; from the GIMP's own procedures file, loaded first (tests/procedures.scm beside the
; plug-in's sources). That file defines:
;   (sw-open FILE)               the image in FILE
;   (sw-layer IMAGE)             its (first selected) layer
;   (sw-run MODE OUT NAME PROCEDURE IMAGE LAYER DUMPS)
;                                runs PROCEDURE on LAYER in run mode MODE; the probe
;                                writes OUT/NAME.call and .state, and the layer mask
;                                (DUMPS 1) or the selection (DUMPS 2)
;   (sw-answer MODE OUT NAME IMAGE LAYER ANSWER)
;                                Cut Out Subject as the plug-in runs it, with the probe's
;                                stand-in giving ANSWER (1: replace, 0: keep) to its
;                                question, if it asks
;   (sw-dump IMAGE DRAWABLE FILE PIXELS)
;                                DRAWABLE's values (PIXELS 0) or LAYER's pixels (1) into FILE
;   (sw-insert IMAGE LAYER)      LAYER on top of IMAGE
;   (sw-new-layer IMAGE NAME W H) a new RGB layer, not filled
;   (sw-plugin-test-more IN OUT) what only this GIMP can do, after the shared cases
; The procedures run as a script runs them, non-interactively; the probe plug-in
; (probe.cc) writes what each call returned and what GIMP holds afterwards, in OUT:
;   NAME.call       status, seconds and message of the call (and how many times the
;                   question before a layer mask is replaced was asked)
;   NAME.state      whether the layer has a mask and alpha, the image a selection and
;                   undo
;   NAME.mask       the layer mask's values (after a cut-out, when there is a mask)
;   NAME.selection  the selection's values (after a selection)
;   NAME.pixels     the layer's pixels as R'G'B'A u8

(define (sw-path dir name suffix) (string-append dir "/" name suffix))

(define (sw-load dir file) (sw-open (sw-path dir file "")))

(define (sw-dump-selection out name image)
  (sw-dump image (car (gimp-image-get-selection image)) (sw-path out name ".selection") 0))

(define (sw-cut-out out name image layer)
  (sw-run RUN-NONINTERACTIVE out name "plug-in-cut-out-subject" image layer 1))

(define (sw-select out name image layer)
  (sw-run RUN-NONINTERACTIVE out name "plug-in-select-subject" image layer 2))

; Each picture of IN (made by plugin_test.cc) through both procedures.
(define (sw-plugin-test in out)
  ; An RGB photo: cut out, then again onto the mask it now has, then selected.
  (let* ((image (sw-load in "rgb.png")) (layer (sw-layer image)))
    (sw-cut-out out "rgb" image layer)
    (sw-dump image layer (sw-path out "rgb" ".pixels") 1)
    (sw-cut-out out "rgb-again" image layer)
    ; Interactively, but with no display to ask on.
    (sw-run RUN-INTERACTIVE out "rgb-again-interactive" "plug-in-cut-out-subject" image
            layer 0)
    (sw-select out "rgb-select" image layer)
    (gimp-image-delete image))

  ; The question before a layer mask is replaced: on a layer with a white mask (and no
  ; alpha), answered "keep", then called from a script, then answered "replace".
  (let* ((image (sw-load in "rgb.png")) (layer (sw-layer image)))
    (gimp-layer-add-mask layer (car (gimp-layer-create-mask layer ADD-MASK-WHITE)))
    (sw-answer RUN-INTERACTIVE out "ask-keep" image layer 0)
    (sw-dump image layer (sw-path out "ask-keep" ".pixels") 1)
    (sw-answer RUN-NONINTERACTIVE out "ask-script" image layer 1)
    (sw-answer RUN-INTERACTIVE out "ask-replace" image layer 1)
    (gimp-image-delete image))
  ; With no layer mask there, there is nothing to ask.
  (let* ((image (sw-load in "rgb.png")) (layer (sw-layer image)))
    (sw-answer RUN-INTERACTIVE out "ask-nothing" image layer 0)
    (gimp-image-delete image))

  ; Other kinds of layer.
  (let* ((image (sw-load in "indexed.png")) (layer (sw-layer image)))
    (sw-cut-out out "indexed" image layer)
    (gimp-image-delete image))
  (let* ((image (sw-load in "grey.png")) (layer (sw-layer image)))
    (gimp-image-convert-precision image PRECISION-FLOAT-LINEAR)
    (sw-cut-out out "grey-float" image layer)
    (gimp-image-delete image))
  (let* ((image (sw-load in "rgb16.png")) (layer (sw-layer image)))
    (sw-cut-out out "rgb16" image layer)
    (sw-select out "rgb16-select" image layer)
    (gimp-image-delete image))

  ; A layer with alpha, moved partly off the canvas, to the left and below.
  (let* ((image (car (gimp-image-new 700 500 RGB)))
         (layer (car (gimp-file-load-layer RUN-NONINTERACTIVE image (sw-path in "rgba.png" "")))))
    (sw-insert image layer)
    (gimp-layer-set-offsets layer -60 250)
    (sw-select out "offset-select" image layer)
    (sw-cut-out out "offset" image layer)
    (gimp-image-delete image))

  ; No subject: nothing is added, and the selection stays as it was.
  (let* ((image (sw-load in "grass.png")) (layer (sw-layer image)))
    (gimp-image-select-rectangle image CHANNEL-OP-REPLACE 10 20 30 40)
    (sw-dump-selection out "grass-before" image)
    (sw-cut-out out "grass" image layer)
    (sw-select out "grass-select" image layer)
    (gimp-image-delete image))

  ; A layer larger than the worker takes (280 million pixels, never filled).
  (let* ((image (car (gimp-image-new 20000 14000 RGB)))
         (layer (sw-new-layer image "large" 20000 14000)))
    (sw-insert image layer)
    (sw-cut-out out "large" image layer)
    (gimp-image-delete image))

  (sw-plugin-test-more in out))

; RUNS cut-outs of the layer of PICTURE, each timed by the probe (OUT/cut-N.call), the
; mask deleted after each; then RUNS selections (OUT/select-N.call).
(define (sw-bench picture out runs)
  (let* ((image (sw-open picture))
         (layer (sw-layer image)))
    (let loop ((i 0))
      (if (< i runs)
          (begin
            (sw-run RUN-NONINTERACTIVE out (string-append "cut-" (number->string i))
                    "plug-in-cut-out-subject" image layer 0)
            (gimp-layer-remove-mask layer MASK-DISCARD)
            (loop (+ i 1)))))
    (let loop ((i 0))
      (if (< i runs)
          (begin
            (sw-run RUN-NONINTERACTIVE out (string-append "select-" (number->string i))
                    "plug-in-select-subject" image layer 0)
            (loop (+ i 1)))))
    (gimp-image-delete image)))
