; GIMP 2.10's calls for the plug-in's test script (plugin_test.scm, loaded after this,
; says what each does).

(define (sw-open file) (car (gimp-file-load RUN-NONINTERACTIVE file file)))

(define (sw-layer image) (car (gimp-image-get-active-layer image)))

(define (sw-run mode out name procedure image layer dumps)
  (plug-in-sw-probe-call mode image layer procedure (sw-path out name "") dumps))

(define (sw-answer mode out name image layer answer)
  (plug-in-sw-probe-cut-out-answering mode image layer (sw-path out name "") answer))

(define (sw-dump image drawable file pixels)
  (plug-in-sw-probe-dump RUN-NONINTERACTIVE image drawable file pixels))

(define (sw-insert image layer) (gimp-image-insert-layer image layer 0 -1))

(define (sw-new-layer image name width height)
  (car (gimp-layer-new image width height RGB-IMAGE name 100 LAYER-MODE-NORMAL)))

(define (sw-plugin-test-more in out) #t)
