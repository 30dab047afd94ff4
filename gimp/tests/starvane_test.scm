; Script-Fu side of the GIMP tests: each procedure reports what GIMP holds
; as "starvane TAG ..." messages, which gimp-console prints, and leaves the
; pixels in a raw dump (file-raw-save: interleaved, native byte order) for
; the driver to compare with what astropy reads.

(define (sv-say tag . words)
  (gimp-message
    (let loop ((out (string-append "starvane " tag)) (rest words))
      (if (null? rest)
          out
          (loop (string-append out " "
                  (if (number? (car rest)) (number->string (car rest)) (car rest)))
                (cdr rest))))))

(define (sv-has-parasite? img name)
  (let loop ((names (cadr (gimp-image-get-parasite-list img))))
    (cond ((null? names) #f)
          ((string=? (car names) name) #t)
          (else (loop (cdr names))))))

; Size, base type, precision and layers; the header parasite's flags and
; cards; the pixels into RAW.
(define (sv-describe tag img raw)
  (let ((d (car (gimp-image-get-active-drawable img))))
    (sv-say tag "size" (car (gimp-image-width img)) (car (gimp-image-height img))
            "base" (car (gimp-image-base-type img))
            "precision" (car (gimp-image-get-precision img))
            "layers" (car (gimp-image-get-layers img)))
    (if (sv-has-parasite? img "starvane-fits-header")
        (let ((p (car (gimp-image-get-parasite img "starvane-fits-header"))))
          (sv-say tag "parasite" (cadr p) (caddr p)))
        (sv-say tag "parasite" "none"))
    (file-raw-save RUN-NONINTERACTIVE img d raw raw)))

; Through the procedures by name.
(define (sv-load-save tag in raw out)
  (let* ((img (car (file-starvane-load RUN-NONINTERACTIVE in in)))
         (d (car (gimp-image-get-active-drawable img))))
    (sv-describe tag img raw)
    (file-starvane-save RUN-NONINTERACTIVE img d out out)
    (sv-say tag "saved")
    (gimp-image-delete img)))

; Through GIMP's choice of handler, as File > Open and File > Export make it.
(define (sv-generic tag in raw out)
  (let* ((img (car (gimp-file-load RUN-NONINTERACTIVE in in)))
         (d (car (gimp-image-get-active-drawable img))))
    (sv-describe tag img raw)
    (gimp-file-save RUN-NONINTERACTIVE img d out out)
    (sv-say tag "saved")
    (gimp-image-delete img)))

; An image made in GIMP: TYPE (RGB or GRAY) filled with COLOUR at 8 bits, with
; an alpha channel when ALPHA, a mark at the top-left corner, then converted
; to PRECISION; its pixels into RAW, then saved to OUT.
(define (sv-made tag type precision colour mark alpha raw out)
  (let* ((img (car (gimp-image-new 5 4 type)))
         (layer (car (gimp-layer-new img 5 4 (if (= type RGB) RGB-IMAGE GRAY-IMAGE)
                                     "made" 100 LAYER-MODE-NORMAL))))
    (gimp-image-insert-layer img layer 0 0)
    (if alpha (gimp-layer-add-alpha layer))
    (gimp-context-set-foreground colour)
    (gimp-drawable-fill layer FILL-FOREGROUND)
    (gimp-drawable-set-pixel layer 0 0 (vector-length mark) mark)
    (if (not (= precision (car (gimp-image-get-precision img))))
        (gimp-image-convert-precision img precision))
    (file-raw-save RUN-NONINTERACTIVE img layer raw raw)
    (file-starvane-save RUN-NONINTERACTIVE img layer out out)
    (sv-say tag "saved" "precision" (car (gimp-image-get-precision img)))
    (gimp-image-delete img)))

; Opens IN, puts CARDS in its header parasite, as a script or a user may,
; and saves it to OUT.
(define (sv-edit-header tag in cards out)
  (let* ((img (car (file-starvane-load RUN-NONINTERACTIVE in in)))
         (d (car (gimp-image-get-active-drawable img))))
    (gimp-image-attach-parasite img (list "starvane-fits-header" 1 cards))
    (file-starvane-save RUN-NONINTERACTIVE img d out out)
    (sv-say tag "saved")
    (gimp-image-delete img)))

; Opens IN and saves it to OUT, which must fail.
(define (sv-save-fails tag in out)
  (let ((img (car (file-starvane-load RUN-NONINTERACTIVE in in))))
    (sv-say tag "loaded")
    (file-starvane-save RUN-NONINTERACTIVE img (car (gimp-image-get-active-drawable img)) out out)
    (sv-say tag "saved")))

(define (sv-count-images tag)
  (sv-say tag "images" (car (gimp-image-list))))

; Images a failed batch left open, so GIMP quits with none.
(define (sv-close-images)
  (for-each gimp-image-delete (vector->list (cadr (gimp-image-list)))))

; One layer's pixels into RAW: file-raw-save writes what the image shows,
; so a copy of the image keeps that layer alone.
(define (sv-layer-raw img position raw)
  (let* ((copy (car (gimp-image-duplicate img)))
         (layers (vector->list (cadr (gimp-image-get-layers copy))))
         (kept (list-ref layers position)))
    (for-each (lambda (l) (if (not (= l kept)) (gimp-image-remove-layer copy l))) layers)
    (file-raw-save RUN-NONINTERACTIVE copy kept raw raw)
    (gimp-image-delete copy)))

; Through file-starvane-load-choice: the image HDU (or EXTNAME, EXTVER) and
; the PLANES asked; the layers' names bottom first, the bottom and top
; layers' pixels into RAW-bottom and RAW-top, then saved to OUT.
(define (sv-choose tag in hdu extname extver planes raw out)
  (let* ((img (car (file-starvane-load-choice RUN-NONINTERACTIVE in in hdu extname extver planes)))
         (layers (vector->list (cadr (gimp-image-get-layers img))))
         (bottom (car (reverse layers)))
         (top (car layers)))
    (sv-say tag "size" (car (gimp-image-width img)) (car (gimp-image-height img))
            "base" (car (gimp-image-base-type img))
            "precision" (car (gimp-image-get-precision img))
            "layers" (length layers))
    (sv-say tag "names" (apply string-append
                               (map (lambda (l) (string-append (car (gimp-item-get-name l)) ";"))
                                    (reverse layers))))
    (sv-layer-raw img (- (length layers) 1) (string-append raw "-bottom"))
    (sv-layer-raw img 0 (string-append raw "-top"))
    (file-starvane-save RUN-NONINTERACTIVE img top out out)
    (sv-say tag "saved")
    (gimp-image-delete img)))


; Opens IN's planes as layers, makes CHANGE to them, and saves to OUT:
; "moved" (plane 2 one pixel right), "added" (a transparent layer on top),
; "removed" (plane 3), "alpha" (plane 4 given an alpha channel), "resized"
; (plane 1 cut to 5 x 5), "rgb" (the image made RGB), "kept" (nothing),
; "detached" (moved, and the planes parasite taken off).
(define (sv-planes-change tag in change out)
  (let* ((img (car (file-starvane-load-choice RUN-NONINTERACTIVE in in -1 "" 0 0)))
         (layers (vector->list (cadr (gimp-image-get-layers img))))
         (bottom-first (reverse layers)))
    (cond ((string=? change "moved") (gimp-layer-set-offsets (list-ref bottom-first 1) 1 0))
          ((string=? change "added")
           (let ((l (car (gimp-layer-new img (car (gimp-image-width img)) (car (gimp-image-height img))
                                         GRAYA-IMAGE "added" 100 LAYER-MODE-NORMAL))))
             (gimp-image-insert-layer img l 0 0)
             (gimp-drawable-fill l FILL-TRANSPARENT)))
          ((string=? change "removed") (gimp-image-remove-layer img (list-ref bottom-first 2)))
          ((string=? change "alpha") (gimp-layer-add-alpha (list-ref bottom-first 3)))
          ((string=? change "resized") (gimp-layer-resize (list-ref bottom-first 0) 5 5 0 0))
          ((string=? change "rgb") (gimp-image-convert-rgb img))
          ((string=? change "detached")
           (gimp-layer-set-offsets (list-ref bottom-first 1) 1 0)
           (gimp-image-detach-parasite img "starvane-planes")))
    (sv-say tag "changed" (car (gimp-image-get-layers img)))
    (file-starvane-save RUN-NONINTERACTIVE img (car (gimp-image-get-active-drawable img)) out out)
    (sv-say tag "saved")
    (gimp-image-delete img)))

; Opens IN (a float image), fills its top-left pixel with white (1.0 in a
; linear float image), as a trail is painted over, and saves it to OUT.
(define (sv-paint-float tag in out)
  (let* ((img (car (file-starvane-load RUN-NONINTERACTIVE in in)))
         (d (car (gimp-image-get-active-drawable img))))
    (gimp-image-select-rectangle img CHANNEL-OP-REPLACE 0 0 1 1)
    (gimp-context-set-foreground '(255 255 255))
    (gimp-drawable-edit-fill d FILL-FOREGROUND)
    (gimp-selection-none img)
    (file-starvane-save RUN-NONINTERACTIVE img d out out)
    (sv-say tag "saved")
    (gimp-image-delete img)))
