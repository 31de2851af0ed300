#include "platform/looks.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/error.h"
#include "platform/guided.h"
#include "platform/mask_curve.h"
#include "platform/resample.h"

namespace platform {
namespace {

// The constants below were chosen on the labelled sets of bench/quality and a set of
// small subjects (bench/README.md, "The second look").

// The margin around an instance's core, as a share of the core's larger side: 0.15
// did better than 0.08 and 0.3.
constexpr double kMargin = 0.15;
// A box that covers more than this share of the picture gets no second look: the
// first look already saw the subject at nearly the same scale. Looking up to 0.85 as
// well changed nothing that showed and costs a run for most large subjects.
constexpr double kSkipShare = 0.5;
// A box narrower or lower than this many pixels gets no second look.
constexpr int64_t kMinBoxSide = 16;
// Towards a box's inner edges the second look gives way to the first over this share
// of the box's smaller side.
constexpr double kBlend = 0.05;
// A second look that keeps less than this share of an instance's core loses it.
constexpr double kKeepShare = 0.5;

struct SecondLook {
  Box box;
  std::vector<float> mask;  // side x side
};

int64_t box_area(const Box& b) { return b.width * b.height; }

Box box_union(const Box& a, const Box& b) {
  const int64_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int64_t x1 = std::max(a.x + a.width, b.x + b.width);
  const int64_t y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

bool meet(const Box& a, const Box& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
         b.y < a.y + a.height;
}

// The box's share of a side x side mask's pixel (gx, gy), by its centre, as the
// nearest pixel of a side x side mask made of the box; false outside the box.
bool into_box(const Box& b, int side, int64_t width, int64_t height, int gx, int gy,
              int* bx, int* by) {
  const double px = (gx + 0.5) * width / side, py = (gy + 0.5) * height / side;
  if (px < b.x || px >= b.x + b.width || py < b.y || py >= b.y + b.height) return false;
  *bx = std::min(side - 1, static_cast<int>((px - b.x) * side / b.width));
  *by = std::min(side - 1, static_cast<int>((py - b.y) * side / b.height));
  return true;
}

// Whether the second look keeps every instance of the first whose core lies mostly
// inside its box.
bool keeps_subjects(const Instances& first, const SecondLook& look, int side,
                    int64_t width, int64_t height) {
  std::vector<int64_t> inside(first.cores.size(), 0), kept(first.cores.size(), 0);
  for (int gy = 0; gy < side; ++gy) {
    for (int gx = 0; gx < side; ++gx) {
      const int32_t i = first.core[static_cast<size_t>(gy) * side + gx];
      int bx, by;
      if (i < 0 || !into_box(look.box, side, width, height, gx, gy, &bx, &by)) continue;
      ++inside[i];
      if (look.mask[static_cast<size_t>(by) * side + bx] > 0.5f) ++kept[i];
    }
  }
  for (size_t i = 0; i < first.cores.size(); ++i)
    if (2 * inside[i] >= first.cores[i].pixels &&
        static_cast<double>(kept[i]) < kKeepShare * static_cast<double>(inside[i]))
      return false;
  return true;
}

// The rows of the merged soft mask at the picture's size, made to follow the picture's
// edges (GuidedEdges), through the contrast curve.
class MergedRows {
 public:
  MergedRows(ConstPixelView picture, const std::vector<float>& first,
             const std::vector<SecondLook>& looks, int side)
      : first_(first.data(), side, picture.width, picture.height), width_(picture.width) {
    const int64_t width = picture.width, height = picture.height;
    for (const SecondLook& look : looks) {
      Near near{look.box,
                MaskUpsampler(look.mask.data(), side, look.box.width, look.box.height),
                std::vector<float>(look.box.width), std::vector<float>(look.box.height),
                std::vector<float>(look.box.width)};
      const double blend = std::max(
          1.0, kBlend * static_cast<double>(std::min(look.box.width, look.box.height)));
      const Box& b = look.box;
      auto weight = [blend](int64_t i, int64_t n, bool open_low, bool open_high) {
        // Distance from the pixel's centre to the box's inner edges; an edge on the
        // picture's border is no inner edge.
        double d = std::numeric_limits<double>::infinity();
        if (open_low) d = std::min(d, i + 0.5);
        if (open_high) d = std::min(d, n - i - 0.5);
        return static_cast<float>(std::min(1.0, d / blend));
      };
      for (int64_t x = 0; x < b.width; ++x)
        near.wx[x] = weight(x, b.width, b.x > 0, b.x + b.width < width);
      for (int64_t y = 0; y < b.height; ++y)
        near.wy[y] = weight(y, b.height, b.y > 0, b.y + b.height < height);
      near_.push_back(std::move(near));
    }
    guided_ = std::make_unique<GuidedEdges>(
        picture, [this](int64_t y, float* out) { soft_row(y, out); });
  }

  void row(int64_t y, float* out) {
    soft_row(y, out);
    guided_->apply(y, out);
    for (int64_t x = 0; x < width_; ++x) out[x] = mask_curve(out[x]);
  }

 private:
  // Row y of the merged soft mask, before the picture's edges and the curve.
  void soft_row(int64_t y, float* out) {
    first_.row(y, out);
    for (Near& n : near_) {
      if (y < n.box.y || y >= n.box.y + n.box.height) continue;
      const int64_t r = y - n.box.y;
      n.up.row(r, n.values.data());
      float* o = out + n.box.x;
      for (int64_t x = 0; x < n.box.width; ++x) {
        const float w = std::min(n.wx[x], n.wy[r]);
        o[x] += w * (n.values[x] - o[x]);
      }
    }
  }

  struct Near {
    Box box;
    MaskUpsampler up;
    std::vector<float> wx, wy;  // the second look's weight per column and row
    std::vector<float> values;  // one row of the second look
  };
  MaskUpsampler first_;
  std::vector<Near> near_;
  int64_t width_;
  std::unique_ptr<GuidedEdges> guided_;
};

class LookObservation : public Observation {
 public:
  LookObservation(ConstPixelView picture, int side, Instances first,
                  std::vector<SecondLook> looks)
      : picture_(picture),
        side_(side),
        first_(std::move(first)),
        looks_(std::move(looks)) {}

  int64_t instance_count() const override { return first_.count; }

  PixelBuffer scaled_mask() const override {
    // The rows first: working out the picture's edges takes memory that is given
    // back before the output is taken.
    MergedRows rows = merged_rows();
    PixelBuffer mask =
        PixelBuffer::create(picture_.width, picture_.height, PixelFormat::kFloat32);
    if (!mask) throw Error("posix", ENOMEM, "Cannot allocate the scaled mask.");
    for (int64_t y = 0; y < picture_.height; ++y)
      rows.row(y, reinterpret_cast<float*>(mask.row(y)));
    return mask;
  }

  PixelBuffer masked_image() const override {
    MergedRows rows = merged_rows();  // first, as in scaled_mask()
    PixelBuffer out = PixelBuffer::create(
        picture_.width, picture_.height, PixelFormat::kRGBA8, PixelBuffer::Rows::kPacked);
    if (!out) throw Error("posix", ENOMEM, "Cannot allocate the masked image.");
    std::vector<float> soft(picture_.width);
    const bool rgba = picture_.format == PixelFormat::kRGBA8;
    const bool bgra = picture_.format == PixelFormat::kBGRA8;
    const int step = picture_.format == PixelFormat::kRGB8 ? 3 : 4;
    for (int64_t y = 0; y < picture_.height; ++y) {
      rows.row(y, soft.data());
      const uint8_t* in = picture_.row(y);
      uint8_t* o = out.row(y);
      for (int64_t x = 0; x < picture_.width; ++x, in += step, o += 4) {
        unsigned a = mask_byte(soft[x]);
        if (rgba) a = (a * in[3] + 127) / 255;
        if (a == 0) continue;  // the buffer starts zeroed
        o[0] = bgra ? in[2] : in[0];
        o[1] = in[1];
        o[2] = bgra ? in[0] : in[2];
        o[3] = static_cast<uint8_t>(a);
      }
    }
    return out;
  }

 private:
  MergedRows merged_rows() const {
    return MergedRows(picture_, first_.mask, looks_, side_);
  }

  ConstPixelView picture_;
  int side_;
  Instances first_;
  std::vector<SecondLook> looks_;
};

ConstPixelView part_of(ConstPixelView picture, const Box& b) {
  ConstPixelView v = picture;
  v.data = picture.row(b.y) + b.x * bytes_per_pixel(picture.format);
  v.width = b.width;
  v.height = b.height;
  return v;
}

}  // namespace

std::vector<Box> second_look_boxes(const Instances& first, int side, int64_t width,
                                   int64_t height) {
  std::vector<Box> boxes;
  for (const Instances::Core& c : first.cores) {
    const int64_t x0 = c.x0 * width / side, x1 = (c.x1 * width + side - 1) / side;
    const int64_t y0 = c.y0 * height / side, y1 = (c.y1 * height + side - 1) / side;
    const auto margin = static_cast<int64_t>(
        std::lround(kMargin * static_cast<double>(std::max(x1 - x0, y1 - y0))));
    const int64_t l = std::max<int64_t>(0, x0 - margin);
    const int64_t t = std::max<int64_t>(0, y0 - margin);
    const int64_t r = std::min(width, x1 + margin);
    const int64_t b = std::min(height, y1 + margin);
    boxes.push_back({l, t, r - l, b - t});
  }
  // Boxes that meet become one; of more than kMaxSecondLooks boxes, the two whose
  // joined box is smallest become one, until there are few enough.
  for (bool joined = true; joined;) {
    joined = false;
    size_t bi = 0, bj = 0;
    int64_t best = -1;
    for (size_t i = 0; i < boxes.size(); ++i) {
      for (size_t j = i + 1; j < boxes.size(); ++j) {
        if (meet(boxes[i], boxes[j])) {
          best = 0;
          bi = i;
          bj = j;
          break;
        }
        const int64_t a = box_area(box_union(boxes[i], boxes[j]));
        if (boxes.size() > kMaxSecondLooks && (best < 0 || a < best)) {
          best = a;
          bi = i;
          bj = j;
        }
      }
      if (best == 0) break;
    }
    if (best >= 0) {
      boxes[bi] = box_union(boxes[bi], boxes[bj]);
      boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(bj));
      joined = true;
    }
  }
  const double whole = static_cast<double>(width) * static_cast<double>(height);
  boxes.erase(std::remove_if(boxes.begin(), boxes.end(),
                             [&](const Box& b) {
                               return b.width < kMinBoxSide || b.height < kMinBoxSide ||
                                      static_cast<double>(box_area(b)) >
                                          kSkipShare * whole;
                             }),
              boxes.end());
  return boxes;
}

std::vector<std::unique_ptr<Observation>> look(ConstPixelView picture, int side,
                                               const SoftMaskModel& model,
                                               int64_t speck_pixels) {
  const size_t plane = static_cast<size_t>(side) * side;
  std::vector<float> raw(plane);
  model(picture, raw.data());
  Instances first = find_instances(raw.data(), side, speck_pixels);
  std::vector<std::unique_ptr<Observation>> results;
  std::vector<SecondLook> looks;
  if (first.count > 0) {
    for (const Box& box : second_look_boxes(first, side, picture.width, picture.height)) {
      model(part_of(picture, box), raw.data());
      SecondLook near{box, find_instances(raw.data(), side, speck_pixels).mask};
      if (keeps_subjects(first, near, side, picture.width, picture.height))
        looks.push_back(std::move(near));
    }
  }
  results.push_back(std::make_unique<LookObservation>(picture, side, std::move(first),
                                                      std::move(looks)));
  return results;
}

}  // namespace platform
