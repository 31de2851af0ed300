; GIMP 3's calls for the plug-in's test script (../../tests/plugin_test.scm, loaded
; after this, says what each does), and Cut Out Subject and Select Subject on two
; selected layers at once.

(define (sw-open file) (car (gimp-file-load RUN-NONINTERACTIVE file)))

(define (sw-layer image) (vector-ref (car (gimp-image-get-selected-layers image)) 0))

(define (sw-run mode out name procedure image layer dumps)
  (plug-in-sw-probe-call RUN-NONINTERACTIVE image layer mode procedure (sw-path out name "")
                         dumps))

(define (sw-answer mode out name image layer answer)
  (plug-in-sw-probe-cut-out-answering RUN-NONINTERACTIVE image layer mode (sw-path out name "")
                                      answer))

(define (sw-dump image drawable file pixels)
  (plug-in-sw-probe-dump RUN-NONINTERACTIVE image drawable RUN-NONINTERACTIVE file pixels))

(define (sw-insert image layer) (gimp-image-insert-layer image layer 0 0))

(define (sw-new-layer image name width height)
  (car (gimp-layer-new image name width height RGB-IMAGE 100 LAYER-MODE-NORMAL)))

(define (sw-plugin-test-more in out)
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
    (gimp-image-delete image)))
