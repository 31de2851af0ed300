#ifndef SUBJECT_WORKER_PLATFORM_SEGMENTATION_H_
#define SUBJECT_WORKER_PLATFORM_SEGMENTATION_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/pixels.h"

namespace platform {

// What one segmentation run found in a picture.
class Observation {
 public:
  virtual ~Observation() = default;

  // The number of subject instances found; 0 means that there is no subject.
  virtual int64_t instance_count() const = 0;

  // The soft mask of all instances over the whole picture: kFloat32 at the picture's
  // width and height, 0 background .. 1 subject, padded rows. Throws Error.
  virtual PixelBuffer scaled_mask() const = 0;

  // The whole picture with everything but the instances transparent: kRGBA8 at the
  // picture's size, packed rows, straight alpha. Alpha is mask_byte() of the
  // scaled mask at that pixel, times the picture's own alpha where it has one; colour
  // bytes keep the picture's values, and are 0 where alpha is 0. Throws Error.
  virtual PixelBuffer masked_image() const = 0;
};

// Foreground-instance segmentation.
class Segmentation {
 public:
  virtual ~Segmentation() = default;

  // Finds the subjects of `picture` (kBGRA8, kRGB8 or kRGBA8; the alpha of a frame
  // is ignored). The observations borrow `picture`, which must stay alive and
  // unchanged while they are used. An empty list means that nothing was found.
  // Throws Error when the run fails.
  virtual std::vector<std::unique_ptr<Observation>> run(ConstPixelView picture) = 0;

  // The bytes that a run left mapped for the next one; rest() hands them back, for a
  // caller that has nothing more to do for now.
  virtual int64_t kept_bytes() const { return 0; }
  virtual void rest() {}

  // Runs once on a blank picture and rests, for a caller with time to spare before
  // its first run: the first run takes several times as long as later ones. Never
  // throws; a failure shows in the runs that follow.
  virtual void warm_up() {}
  // Maps back what the last run handed back at once (after a large picture, for the
  // memory that its output needs), for a caller whose output has gone: the next run
  // then does not fault it in. rest() hands it back again.
  virtual void restore() {}
};

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_SEGMENTATION_H_
