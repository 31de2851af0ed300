#include "testing/fake_segmentation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace testing_fake {
namespace {

// A copy of `buffer` with the same geometry, padding included.
platform::PixelBuffer copy_of(const platform::PixelBuffer& buffer) {
  const size_t size = static_cast<size_t>(buffer.bytes_per_row() * buffer.height());
  auto* data = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (data == nullptr) throw std::bad_alloc();
  if (size != 0) std::memcpy(data, buffer.data(), size);
  return platform::PixelBuffer::adopt(data, std::free, buffer.width(), buffer.height(),
                                      buffer.bytes_per_row(), buffer.format());
}

platform::Error not_configured(const char* what) {
  return platform::Error("fake", 99, std::string("fake has no ") + what);
}

}  // namespace

platform::Error run_error() { return platform::Error("fake", 7, "fake run failed"); }
platform::Error scaled_mask_error() {
  return platform::Error("fake", 8, "fake scaled mask failed");
}
platform::Error masked_image_error() {
  return platform::Error("fake", 9, "fake masked image failed");
}

ObservationSetup& ObservationSetup::set_scaled_mask(platform::PixelBuffer mask) {
  scaled_mask_ = std::move(mask);
  scaled_mask_fails_ = false;
  return *this;
}

ObservationSetup& ObservationSetup::fail_scaled_mask() {
  scaled_mask_fails_ = true;
  return *this;
}

ObservationSetup& ObservationSetup::set_masked_image(platform::PixelBuffer image) {
  masked_image_ = std::move(image);
  masked_image_fails_ = false;
  return *this;
}

ObservationSetup& ObservationSetup::fail_masked_image() {
  masked_image_fails_ = true;
  return *this;
}

platform::PixelBuffer ObservationSetup::scaled_mask() const {
  if (scaled_mask_fails_) throw scaled_mask_error();
  if (!scaled_mask_) throw not_configured("scaled mask");
  return copy_of(scaled_mask_);
}

platform::PixelBuffer ObservationSetup::masked_image() const {
  if (masked_image_fails_) throw masked_image_error();
  if (!masked_image_) throw not_configured("masked image");
  return copy_of(masked_image_);
}

class FakeSegmentation::FakeObservation : public platform::Observation {
 public:
  FakeObservation(FakeSegmentation* owner, const ObservationSetup* setup)
      : owner_(owner), setup_(setup) {}

  int64_t instance_count() const override { return setup_->instances(); }

  platform::PixelBuffer scaled_mask() const override {
    ++owner_->scaled_mask_calls_;
    return setup_->scaled_mask();
  }

  platform::PixelBuffer masked_image() const override {
    ++owner_->masked_image_calls_;
    return setup_->masked_image();
  }

 private:
  FakeSegmentation* owner_;
  const ObservationSetup* setup_;
};

ObservationSetup& FakeSegmentation::add_observation(int64_t instances) {
  observations_.push_back(std::make_unique<ObservationSetup>(instances));
  return *observations_.back();
}

std::vector<std::unique_ptr<platform::Observation>> FakeSegmentation::run(
    platform::ConstPixelView picture) {
  ++run_calls_;
  received_ =
      Received{picture.width, picture.height, picture.bytes_per_row, picture.format, {}};
  for (int64_t y = 0; y < picture.height; ++y) {
    received_.rows.emplace_back(reinterpret_cast<const char*>(picture.row(y)),
                                static_cast<size_t>(picture.bytes_per_row));
  }
  if (run_fails_) throw run_error();
  std::vector<std::unique_ptr<platform::Observation>> found;
  for (const auto& setup : observations_)
    found.push_back(std::make_unique<FakeObservation>(this, setup.get()));
  return found;
}

FakeModel& FakeModel::then(std::vector<float> mask) {
  if (mask.size() != static_cast<size_t>(side_) * side_)
    throw std::invalid_argument("FakeModel::then: a mask of side x side values");
  masks_.push_back(std::move(mask));
  return *this;
}

platform::SoftMaskModel FakeModel::model() {
  return [this](platform::ConstPixelView part, float* mask) {
    const int64_t offset = part.data - picture_.data;
    const int64_t step = platform::bytes_per_pixel(picture_.format);
    seen_.push_back({offset % picture_.bytes_per_row / step,
                     offset / picture_.bytes_per_row, part.width, part.height});
    if (seen_.size() > masks_.size()) throw run_error();
    const std::vector<float>& m = masks_[seen_.size() - 1];
    std::copy(m.begin(), m.end(), mask);
  };
}

platform::PixelBuffer make_buffer(platform::PixelFormat format, int64_t width,
                                  int64_t height, int64_t bytes_per_row,
                                  const std::string& pixels, uint8_t padding) {
  const int64_t row_bytes = width * platform::bytes_per_pixel(format);
  if (bytes_per_row < row_bytes ||
      static_cast<int64_t>(pixels.size()) != row_bytes * height)
    throw std::invalid_argument("make_buffer: pixels do not fit the geometry");
  const size_t size = static_cast<size_t>(bytes_per_row * height);
  auto* data = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (data == nullptr) throw std::bad_alloc();
  std::memset(data, padding, size);
  for (int64_t y = 0; y < height; ++y)
    std::memcpy(data + y * bytes_per_row, pixels.data() + y * row_bytes,
                static_cast<size_t>(row_bytes));
  return platform::PixelBuffer::adopt(data, std::free, width, height, bytes_per_row,
                                      format);
}

platform::PixelBuffer float_mask(int64_t width, int64_t height, int64_t bytes_per_row,
                                 const std::vector<float>& values) {
  std::string pixels(values.size() * sizeof(float), '\0');
  if (!values.empty()) std::memcpy(pixels.data(), values.data(), pixels.size());
  return make_buffer(platform::PixelFormat::kFloat32, width, height, bytes_per_row,
                     pixels, 0xFF);
}

std::string packed_pixels(platform::ConstPixelView view) {
  const int64_t row_bytes = view.width * platform::bytes_per_pixel(view.format);
  std::string pixels;
  for (int64_t y = 0; y < view.height; ++y)
    pixels.append(reinterpret_cast<const char*>(view.row(y)),
                  static_cast<size_t>(row_bytes));
  return pixels;
}

}  // namespace testing_fake
