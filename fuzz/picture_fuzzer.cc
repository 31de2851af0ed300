// Fuzzes the cut-out job on picture files: opening (every format the worker takes,
// the header limits, the checks for data cut short), the masked image, the PNG
// encoder and the output's replacement, with a stand-in for the model that keeps
// every pixel it is shown.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "jobs/cut.h"
#include "platform/error.h"
#include "platform/imaging.h"
#include "platform/pixels.h"
#include "platform/segmentation.h"

namespace {

// The picture with an alpha that varies over it, so that the encoder sees every kind
// of pixel.
class WholePicture : public platform::Observation {
 public:
  explicit WholePicture(platform::ConstPixelView picture) : picture_(picture) {}
  int64_t instance_count() const override { return 1; }
  platform::PixelBuffer scaled_mask() const override {
    throw platform::Error("fuzz", 1, "not used");
  }
  platform::PixelBuffer masked_image() const override {
    auto out = platform::PixelBuffer::create(picture_.width, picture_.height,
                                             platform::PixelFormat::kRGBA8,
                                             platform::PixelBuffer::Rows::kPacked);
    if (!out) throw platform::Error("fuzz", 2, "no buffer");
    const int step = picture_.format == platform::PixelFormat::kRGB8 ? 3 : 4;
    for (int64_t y = 0; y < picture_.height; ++y) {
      const uint8_t* in = picture_.row(y);
      uint8_t* o = out.row(y);
      for (int64_t x = 0; x < picture_.width; ++x, in += step, o += 4) {
        o[0] = in[0];
        o[1] = in[1];
        o[2] = in[2];
        o[3] = static_cast<uint8_t>(x + y);
      }
    }
    return out;
  }

 private:
  platform::ConstPixelView picture_;
};

class StandIn : public platform::Segmentation {
 public:
  std::vector<std::unique_ptr<platform::Observation>> run(
      platform::ConstPixelView picture) override {
    std::vector<std::unique_ptr<platform::Observation>> found;
    found.push_back(std::make_unique<WholePicture>(picture));
    return found;
  }
};

struct Setup {
  platform::Context ctx = platform::Context::start();
  platform::Profile srgb = platform::Profile::srgb();
  std::string folder;
  Setup() {
    char name[] = "/tmp/picture_fuzzer.XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    folder = name;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  static StandIn segmentation;
  const std::string input = setup.folder + "/in";
  const std::string output = setup.folder + "/out.png";
  FILE* file = std::fopen(input.c_str(), "wb");
  if (file == nullptr || std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  try {
    jobs::cut(setup.ctx, setup.srgb, segmentation, input, output);
  } catch (const platform::Error&) {
    // A refusal is an answer; only crashes, leaks and undefined behaviour are faults.
  }
  return 0;
}
