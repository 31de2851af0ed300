// How far candidate models' masks move from a reference model's, on the same pictures.
// Run: build/model_sensitivity REFERENCE PICTURES CANDIDATE...
//
// PICTURES is a file with one picture path a line. Each picture is prepared exactly as
// the worker prepares it (platform::model_input); every model runs with the worker's
// runtime settings (full graph optimisation, two threads) and its first output, the
// model's mask, is compared with the reference's. One line for each candidate on
// stdout, tab-separated:
//
//   candidate  mean|d|  p99.9|d|  flipped  ms
//
// mean|d| is the mean absolute difference of the mask values (0..1) over all pictures,
// p99.9|d| the largest difference but for the top 0.1 % of pixels, flipped the share
// of pixels on the other side of 0.5, and ms the median time of one run (the first
// line is the reference's own). The times are only comparable within one call, on a
// machine doing nothing else. quantize.py sensitivity writes one
// candidate for each layer, that layer alone in int8.

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/imaging.h"
#include "platform/model/u2net.h"

namespace {

constexpr int64_t kSide = platform::kModelSide;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class Model {
 public:
  Model(Ort::Env& env, const char* path) : session_(env, path, options()) {
    Ort::AllocatorWithDefaultOptions allocator;
    input_ = session_.GetInputNameAllocated(0, allocator).get();
    output_ = session_.GetOutputNameAllocated(0, allocator).get();
  }

  // The model's mask of one prepared input.
  std::vector<float> run(std::vector<float>& input) {
    const auto start = std::chrono::steady_clock::now();
    const std::array<int64_t, 4> shape = {1, 3, kSide, kSide};
    Ort::MemoryInfo memory =
        Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor = Ort::Value::CreateTensor<float>(
        memory, input.data(), input.size(), shape.data(), shape.size());
    const char* in[] = {input_.c_str()};
    const char* out[] = {output_.c_str()};
    auto outputs = session_.Run(Ort::RunOptions{nullptr}, in, &tensor, 1, out, 1);
    times.push_back(std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now() - start)
                        .count());
    const float* data = outputs[0].GetTensorData<float>();
    return std::vector<float>(
        data, data + outputs[0].GetTensorTypeAndShapeInfo().GetElementCount());
  }

  std::vector<double> times;  // of every run, in milliseconds

 private:
  static Ort::SessionOptions options() {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(2);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    return options;
  }

  Ort::Session session_;
  std::string input_, output_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s REFERENCE PICTURES CANDIDATE...\n", argv[0]);
    return 2;
  }
  // As the worker does: the runtime library's telemetry off before its environment.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  const platform::Context ctx = platform::Context::start();
  try {
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "model_sensitivity");
    std::vector<std::vector<float>> inputs;
    std::ifstream list(argv[2]);
    for (std::string path; std::getline(list, path);) {
      platform::PixelBuffer picture = ctx.open(path);
      if (!picture) {
        std::fprintf(stderr, "skipped %s: no picture\n", path.c_str());
        continue;
      }
      inputs.emplace_back(3 * kSide * kSide);
      platform::model_input(picture.view(), inputs.back().data());
    }
    if (inputs.empty()) {
      std::fprintf(stderr, "no picture in %s\n", argv[2]);
      return 1;
    }
    std::vector<std::vector<float>> reference;
    {
      Model model(env, argv[1]);
      for (auto& input : inputs) reference.push_back(model.run(input));
      std::printf("%s\t0\t0\t0\t%.1f\n", argv[1], median(model.times));
    }
    for (int c = 3; c < argc; ++c) {
      Model model(env, argv[c]);
      double sum = 0;
      size_t count = 0, flipped = 0;
      std::vector<float> diffs;
      for (size_t i = 0; i < inputs.size(); ++i) {
        const std::vector<float> mask = model.run(inputs[i]);
        for (size_t p = 0; p < mask.size() && p < reference[i].size(); ++p) {
          const float d = std::fabs(mask[p] - reference[i][p]);
          sum += d;
          diffs.push_back(d);
          flipped += (mask[p] >= 0.5f) != (reference[i][p] >= 0.5f);
          ++count;
        }
      }
      const size_t k = diffs.size() - 1 - diffs.size() / 1000;
      std::nth_element(diffs.begin(), diffs.begin() + static_cast<std::ptrdiff_t>(k),
                       diffs.end());
      std::printf("%s\t%.6f\t%.6f\t%.6f\t%.1f\n", argv[c],
                  sum / static_cast<double>(count), static_cast<double>(diffs[k]),
                  static_cast<double>(flipped) / static_cast<double>(count),
                  median(model.times));
      std::fflush(stdout);
    }
    return 0;
  } catch (const Ort::Exception& e) {
    std::fprintf(stderr, "model_sensitivity: %s\n", e.what());
    return 1;
  }
}
