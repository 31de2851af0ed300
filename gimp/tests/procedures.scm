; GIMP 2.10's calls for the plug-in's test script (plugin_test.scm, loaded after this):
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
