#ifndef SUBJECT_WORKER_TESTING_FAKE_SEGMENTATION_H_
#define SUBJECT_WORKER_TESTING_FAKE_SEGMENTATION_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/looks.h"
#include "platform/pixels.h"
#include "platform/segmentation.h"

namespace testing_fake {

// The errors that the fake throws when told to fail, one per call, so that a test can
// tell which call an error came from.
platform::Error run_error();           // "fake", 7, "fake run failed"
platform::Error scaled_mask_error();   // "fake", 8, "fake scaled mask failed"
platform::Error masked_image_error();  // "fake", 9, "fake masked image failed"

// What one observation of the fake hands out. Each call gets a fresh copy of the
// configured buffer, with the same width, height and bytes per row.
class ObservationSetup {
 public:
  explicit ObservationSetup(int64_t instances) : instances_(instances) {}

  ObservationSetup& set_scaled_mask(platform::PixelBuffer mask);
  ObservationSetup& fail_scaled_mask();
  ObservationSetup& set_masked_image(platform::PixelBuffer image);
  ObservationSetup& fail_masked_image();

  int64_t instances() const { return instances_; }
  // The configured buffer, copied; throws the configured error instead, or an Error
  // of domain "fake", code 99 when nothing was configured.
  platform::PixelBuffer scaled_mask() const;
  platform::PixelBuffer masked_image() const;

 private:
  int64_t instances_;
  platform::PixelBuffer scaled_mask_;
  bool scaled_mask_fails_ = false;
  platform::PixelBuffer masked_image_;
  bool masked_image_fails_ = false;
};

// The picture that run() was given: its geometry and a copy of every row, each the
// full bytes_per_row bytes long (the padding past the pixels included).
struct Received {
  int64_t width = 0;
  int64_t height = 0;
  int64_t bytes_per_row = 0;
  platform::PixelFormat format = platform::PixelFormat::kRGB8;
  std::vector<std::string> rows;
};

// A segmentation that finds what the test tells it to and records what it was asked.
// By default run() succeeds and finds nothing. The observations that run() returns
// refer to the fake, which must outlive them.
class FakeSegmentation : public platform::Segmentation {
 public:
  // run() records its picture, then throws run_error().
  void fail_run() { run_fails_ = true; }
  // Adds an observation to what run() returns; the first added comes first.
  ObservationSetup& add_observation(int64_t instances);

  std::vector<std::unique_ptr<platform::Observation>> run(
      platform::ConstPixelView picture) override;

  int run_calls() const { return run_calls_; }
  const Received& received() const { return received_; }  // of the last run()
  int scaled_mask_calls() const { return scaled_mask_calls_; }
  int masked_image_calls() const { return masked_image_calls_; }

 private:
  class FakeObservation;

  bool run_fails_ = false;
  std::vector<std::unique_ptr<ObservationSetup>> observations_;
  int run_calls_ = 0;
  Received received_;
  int scaled_mask_calls_ = 0;
  int masked_image_calls_ = 0;
};

// A model for platform::look() on one picture: it hands out the soft masks it was
// given, one per call in order, and records the box of the picture that each call
// saw. The model it makes refers to the fake, which must outlive it.
class FakeModel {
 public:
  FakeModel(platform::ConstPixelView picture, int side)
      : picture_(picture), side_(side) {}

  // Adds the mask (side x side values) of the next call; run out, a call throws
  // run_error().
  FakeModel& then(std::vector<float> mask);
  platform::SoftMaskModel model();
  const std::vector<platform::Box>& seen() const { return seen_; }

 private:
  platform::ConstPixelView picture_;
  int side_;
  std::vector<std::vector<float>> masks_;
  std::vector<platform::Box> seen_;
};

// A buffer of `format` with rows `bytes_per_row` bytes apart, holding `pixels`
// (width x height pixels, packed) and `padding` in every byte past a row's pixels.
platform::PixelBuffer make_buffer(platform::PixelFormat format, int64_t width,
                                  int64_t height, int64_t bytes_per_row,
                                  const std::string& pixels, uint8_t padding);

// A kFloat32 buffer of `values` (row by row), rows `bytes_per_row` bytes apart, with
// 0xFF bytes (NaN) as padding.
platform::PixelBuffer float_mask(int64_t width, int64_t height, int64_t bytes_per_row,
                                 const std::vector<float>& values);

// The pixels of `view` without row padding: height rows of width x bytes per pixel.
std::string packed_pixels(platform::ConstPixelView view);

}  // namespace testing_fake

#endif  // SUBJECT_WORKER_TESTING_FAKE_SEGMENTATION_H_
