// The range of every output of a model file over calibration pictures, for
// studies/int8/quantize.py.
// Run: build/model_ranges [--histograms RANGES] MODEL OUT PICTURE...
//
// MODEL is an ONNX file whose outputs are the tensors to observe (the quantiser writes
// a copy of the model with them added). Each picture is decoded and prepared exactly
// as the worker prepares it (platform::model_input), the model runs once on it without
// graph optimisation (so that no tensor is fused away), and for every output one line
// goes to OUT, tab-separated:
//
//   name  picture  min  max  low  high
//
// where low and high are the 0.01 % and 99.99 % points of the tensor's values on that
// picture. The model's input is recorded too. Exits non-zero when the model does not run
// or no picture opens.
//
// With --histograms RANGES (a file this tool wrote without it), OUT gets instead one
// line per tensor: its lowest and highest value over all pictures (from RANGES) and the
// counts of its values over all pictures in kBins equal bins between them,
//
//   name  min  max  count...
//
// from which quantize.py chooses ranges that minimise the quantisation error.

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/imaging.h"
#include "platform/model/u2net.h"

namespace {

constexpr double kTail = 1e-4;  // the share of values outside [low, high]
constexpr int kBins = 2048;

struct Histogram {
  double min = 0, max = 0;
  std::vector<uint64_t> counts = std::vector<uint64_t>(kBins, 0);
  void add(const float* data, size_t count) {
    const double width = (max - min) / kBins;
    for (size_t i = 0; i < count; ++i) {
      int bin = width > 0 ? static_cast<int>((data[i] - min) / width) : 0;
      counts[static_cast<size_t>(std::clamp(bin, 0, kBins - 1))]++;
    }
  }
};

// Each tensor's lowest and highest value over all pictures, from a ranges file.
std::map<std::string, Histogram> read_ranges(const char* path) {
  std::map<std::string, Histogram> hist;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, picture;
    double min, max;
    if (!std::getline(fields, name, '\t') || !(fields >> picture >> min >> max)) continue;
    auto [it, fresh] = hist.try_emplace(name);
    it->second.min = fresh ? min : std::min(it->second.min, min);
    it->second.max = fresh ? max : std::max(it->second.max, max);
  }
  return hist;
}

// The value at rank `share` of `values` (reordered).
float point(std::vector<float>& values, double share) {
  auto k = static_cast<size_t>(share * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k),
                   values.end());
  return values[k];
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, Histogram> hist;
  const bool histograms = argc > 2 && std::string(argv[1]) == "--histograms";
  if (histograms) {
    hist = read_ranges(argv[2]);
    if (hist.empty()) {
      std::fprintf(stderr, "no ranges in %s\n", argv[2]);
      return 2;
    }
    argv += 2;
    argc -= 2;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s [--histograms RANGES] MODEL OUT PICTURE...\n",
                 argv[0]);
    return 2;
  }
  // As the worker does: the runtime library's telemetry off before its environment.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  const platform::Context ctx = platform::Context::start();
  FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  try {
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "model_ranges");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(2);
    options.SetGraphOptimizationLevel(ORT_DISABLE_ALL);
    Ort::Session session(env, argv[1], options);
    Ort::AllocatorWithDefaultOptions allocator;
    const std::string input_name = session.GetInputNameAllocated(0, allocator).get();
    std::vector<std::string> names;
    for (size_t i = 0; i < session.GetOutputCount(); ++i)
      names.push_back(session.GetOutputNameAllocated(i, allocator).get());
    std::vector<const char*> name_ptrs;
    for (const auto& n : names) name_ptrs.push_back(n.c_str());

    constexpr int64_t kSide = platform::kModelSide;
    std::vector<float> input(3 * kSide * kSide);
    const std::array<int64_t, 4> shape = {1, 3, kSide, kSide};
    Ort::MemoryInfo memory =
        Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    int pictures = 0;
    for (int a = 3; a < argc; ++a) {
      platform::PixelBuffer picture = ctx.open(argv[a]);
      if (!picture) {
        std::fprintf(stderr, "skipped %s: no picture\n", argv[a]);
        continue;
      }
      platform::model_input(picture.view(), input.data());
      Ort::Value tensor = Ort::Value::CreateTensor<float>(
          memory, input.data(), input.size(), shape.data(), shape.size());
      const char* in_names[] = {input_name.c_str()};
      auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1,
                                 name_ptrs.data(), name_ptrs.size());
      std::vector<float> values;
      auto record = [&](const std::string& name, const float* data, size_t count) {
        if (count == 0) return;
        if (histograms) {
          auto it = hist.find(name);
          if (it != hist.end()) it->second.add(data, count);
          return;
        }
        values.assign(data, data + count);
        auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        const float min = *lo, max = *hi;
        const float low = point(values, kTail);
        const float high = point(values, 1.0 - kTail);
        std::fprintf(out, "%s\t%d\t%.9g\t%.9g\t%.9g\t%.9g\n", name.c_str(), pictures, min,
                     max, low, high);
      };
      record(input_name, input.data(), input.size());
      for (size_t i = 0; i < outputs.size(); ++i) {
        auto info = outputs[i].GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) continue;
        record(names[i], outputs[i].GetTensorData<float>(), info.GetElementCount());
      }
      ++pictures;
    }
    for (const auto& [name, h] : hist) {
      std::fprintf(out, "%s\t%.9g\t%.9g", name.c_str(), h.min, h.max);
      for (uint64_t c : h.counts)
        std::fprintf(out, "\t%llu", static_cast<unsigned long long>(c));
      std::fputc('\n', out);
    }
    std::fclose(out);
    return pictures > 0 ? 0 : 1;
  } catch (const Ort::Exception& e) {
    std::fprintf(stderr, "model_ranges: %s\n", e.what());
    std::fclose(out);
    return 1;
  }
}
