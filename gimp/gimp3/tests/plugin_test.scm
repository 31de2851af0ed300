; Script-Fu for the GIMP 3 plug-in's test (../../tests/plugin_test.cc): the pictures and
; calls of the GIMP 2.10 script (../../tests/plugin_test.scm, which says what the probe
; writes), in GIMP 3's procedures, and Cut Out Subject and Select Subject on two
; selected layers at once.

(define (sw-path dir name suffix) (string-append dir "/" name suffix))

(define (sw-load dir file)
  (car (gimp-file-load RUN-NONINTERACTIVE (sw-path dir file ""))))

(define (sw-layer image) (vector-ref (car (gimp-image-get-selected-layers image)) 0))

(define (sw-dump-selection out name image)
  (plug-in-sw-probe-dump RUN-NONINTERACTIVE image (car (gimp-image-get-selection image))
                         RUN-NONINTERACTIVE
                         (sw-path out name ".selection") 0))

; Runs PROCEDURE on LAYER; the probe writes OUT/NAME.call and .state, and the layer
; mask (DUMPS 1) or the selection (DUMPS 2).
(define (sw-run mode out name procedure image layer dumps)
  (plug-in-sw-probe-call RUN-NONINTERACTIVE image layer mode procedure (sw-path out name "")
                         dumps))

(define (sw-cut-out out name image layer)
  (sw-run RUN-NONINTERACTIVE out name "plug-in-cut-out-subject" image layer 1))

; Cut Out Subject as the plug-in runs it, with the probe's stand-in giving ANSWER
; (1: replace, 0: keep) to its question, if it asks.
(define (sw-answer mode out name image layer answer)
  (plug-in-sw-probe-cut-out-answering RUN-NONINTERACTIVE image layer mode (sw-path out name "")
                                      answer))

(define (sw-select out name image layer)
  (sw-run RUN-NONINTERACTIVE out name "plug-in-select-subject" image layer 2))

; Each picture of IN (made by plugin_test.cc) through both procedures.
(define (sw-plugin-test in out)
  ; An RGB photo: cut out, then again onto the mask it now has, then selected.
  (let* ((image (sw-load in "rgb.png")) (layer (sw-layer image)))
    (sw-cut-out out "rgb" image layer)
    (plug-in-sw-probe-dump RUN-NONINTERACTIVE image layer RUN-NONINTERACTIVE
                           (sw-path out "rgb" ".pixels") 1)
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
    (plug-in-sw-probe-dump RUN-NONINTERACTIVE image layer RUN-NONINTERACTIVE
                           (sw-path out "ask-keep" ".pixels") 1)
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
    (gimp-image-insert-layer image layer 0 0)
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

  ; Two selected layers: each gets its own layer mask in one call, and the selection
  ; holds both subjects. The second layer (with alpha) lies at (300, 100) on the canvas.
  (let* ((image (sw-load in "rgb.png"))
         (first (sw-layer image))
         (second (car (gimp-file-load-layer RUN-NONINTERACTIVE image (sw-path in "rgba.png" "")))))
    (gimp-image-insert-layer image second 0 0)
    (gimp-layer-set-offsets second 300 100)
    (gimp-image-set-selected-layers image (vector first second))
    (plug-in-sw-probe-call-all RUN-NONINTERACTIVE image first RUN-NONINTERACTIVE
                               "plug-in-select-subject"
                               (sw-path out "two-select" "") 2)
    (plug-in-sw-probe-call-all RUN-NONINTERACTIVE image first RUN-NONINTERACTIVE
                               "plug-in-cut-out-subject"
                               (sw-path out "two" "") 1)
    (plug-in-sw-probe-dump RUN-NONINTERACTIVE image (car (gimp-layer-get-mask second))
                           RUN-NONINTERACTIVE
                           (sw-path out "two-second" ".mask") 0)
    (gimp-image-delete image))

  ; A layer larger than the worker takes (280 million pixels, never filled).
  (let* ((image (car (gimp-image-new 20000 14000 RGB)))
         (layer (car (gimp-layer-new image "large" 20000 14000 RGB-IMAGE 100
                                     LAYER-MODE-NORMAL))))
    (gimp-image-insert-layer image layer 0 0)
    (sw-cut-out out "large" image layer)
    (gimp-image-delete image)))
