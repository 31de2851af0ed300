#ifndef SUBJECT_WORKER_PICTURE_FOREGROUND_H_
#define SUBJECT_WORKER_PICTURE_FOREGROUND_H_

// The subject's own colour where its edge is translucent. A cut-out's translucent
// pixels carry the photo's colour, the old background mixed in; composed over a new
// background as they are, they leave a fringe of the old one. This estimates the
// foreground colour of those pixels (blur-fusion foreground estimation: the local
// foreground and background colours from box blurs weighted by alpha, in two passes,
// a wide one and a narrow one) so that a host can compose the cut-out over a colour
// without the fringe.

#include <cstdint>
#include <memory>

namespace picture {

// Replaces the colour of every translucent pixel (alpha 1..254) of `pixels` with the
// estimate of the subject's own colour there. `pixels` holds `width` x `height`
// pixels of four bytes, packed rows, three colour channels in any order with straight
// alpha last (RGBA or BGRA). Opaque and transparent pixels are left as they are; the
// colour under alpha 0 is never read, so it may be anything (a cut-out's is 0).
// The local means are worked out on the picture shrunk by the smallest whole factor
// that brings its longer side to `working_side` or less (each pixel's own colour is
// still solved at full size): a smaller side costs less and follows the colours less
// closely.
// REQUIRES: width, height > 0; `pixels` holds width * height * 4 bytes;
// working_side > 0.
constexpr int kForegroundWorkingSide = 2048;
void estimate_foreground(std::uint8_t* pixels, int width, int height,
                         int working_side = kForegroundWorkingSide);

// The same estimate for a picture read row by row, in two passes: every row once
// through `add`, then every row again, in the same order, through `estimate`. Whatever
// the picture's size, it holds planes of at most `working_side` pixels a side (about
// 120 bytes a working pixel at the peak: 21 MiB at 512 for a 4:3 picture). The local
// means come from the picture shrunk by the smallest whole factor that brings its
// longer side to `working_side` or less, over boxes that cover as many of its pixels
// as estimate_foreground's at its default side; each pixel's own colour is solved at
// full size with the same arithmetic. Rows are as above (four bytes a pixel, alpha
// last); rows without a translucent pixel come out of `estimate` as they went in.
// REQUIRES: width, height, working_side > 0; each row holds width * 4 bytes; `add`
// exactly `height` times before the first `estimate`.
constexpr int kRowForegroundWorkingSide = 512;
class RowForeground {
 public:
  RowForeground(int width, int height, int working_side = kRowForegroundWorkingSide);
  ~RowForeground();
  RowForeground(const RowForeground&) = delete;
  RowForeground& operator=(const RowForeground&) = delete;

  // Pass 1: the next row, read only.
  void add(const std::uint8_t* row);
  // Pass 2: the next row, its translucent pixels' colour replaced.
  void estimate(std::uint8_t* row);

 private:
  struct Planes;
  std::unique_ptr<Planes> planes_;
};

}  // namespace picture

#endif  // SUBJECT_WORKER_PICTURE_FOREGROUND_H_
