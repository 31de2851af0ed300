// The segmentation on ONNX Runtime with the U^2-Net small model (u2netp), whose bytes
// are built into the executable, cut into parts (platform/model/README.md) that run one
// after another, each in a session of its own.

#define ORT_API_MANUAL_INIT
#include "platform/model/u2net.h"

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_run_options_config_keys.h>
#include <onnxruntime_session_options_config_keys.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/looks.h"
#include "platform/model/parts.h"
#include "platform/model/tensor_allocator.h"
#include "platform/model/u2net_settings.h"
#include "platform/resample.h"
#include "platform/segmentation.h"

namespace platform {
namespace {

constexpr int kSide = kModelSide;  // the model's fixed input and output size
constexpr int64_t kPlane = int64_t{kSide} * kSide;
constexpr std::array<float, 3> kMean = {0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kStd = {0.229f, 0.224f, 0.225f};

constexpr char kDomain[] = "onnxruntime";

// After a run on a picture of at most this many pixels (a 1440p video frame), the
// blocks the model worked in (the int8 model's about 90 MB in all: a 720p mask leaves
// the worker at 165 MB, 73 MB at rest; the float model's 125 MB for the parts and 40 MB
// more for the tensors between them) stay mapped for the next run, until the caller
// says rest(). Mapped afresh for a request that came a second or two after the last
// one, the blocks cost a 720p or 1080p mask 15-20 % of its time on our virtual machines
// (their freed pages seem to go back to the host and come back slowly); back to back
// it cost nothing that showed. After a larger picture the blocks go at once, so that the memory that a large
// cut-out needs for its output never comes on top of them (a 12 MP cut-out right after a
// frame peaks at about 292 MB, 290 MB after a pause).
constexpr int64_t kKeepBlockPixels = int64_t{2560} * 1440;

void drop_log(void*, OrtLoggingLevel, const char*, const char*, const char*,
              const char*) {}

class U2netSegmentation : public Segmentation {
 public:
  explicit U2netSegmentation(const ModelSettings& settings) : input_(3 * kPlane) {
    const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    if (api == nullptr) {
      failure_ = "The ONNX Runtime library does not offer API version " +
                 std::to_string(ORT_API_VERSION) + ".";
      return;
    }
    Ort::InitApi(api);
    // The runtime library we ship carries its maker's usage telemetry: when its
    // environment is created it writes a device id and an event database under
    // ~/.cache and later looks up a collection host on the network. This switch,
    // which the library reads as the environment is created, turns all of it off.
    // It is set here, whatever the host's environment says, and never read by us.
    ::setenv("ORT_DISABLE_TELEMETRY", "1", /*overwrite=*/1);
    try {
      Ort::SessionOptions options;
      if (settings.shared_threads) {
        // One pool of threads for all the parts, which run one after another.
        Ort::ThreadingOptions threads;
        threads.SetGlobalIntraOpNumThreads(settings.threads);
        threads.SetGlobalInterOpNumThreads(1);
        threads.SetGlobalSpinControl(settings.spinning ? 1 : 0);
        env_ = Ort::Env(threads, drop_log, nullptr, ORT_LOGGING_LEVEL_FATAL,
                        "subject-worker");
        options.DisablePerSessionThreads();
      } else {
        env_ = Ort::Env(ORT_LOGGING_LEVEL_FATAL, "subject-worker", drop_log, nullptr);
        options.SetIntraOpNumThreads(settings.threads);
        options.SetInterOpNumThreads(1);
      }
      options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
      options.SetGraphOptimizationLevel(
          static_cast<GraphOptimizationLevel>(settings.optimisation));
      options.SetLogSeverityLevel(ORT_LOGGING_LEVEL_FATAL);
      if (settings.arena) {
        options.EnableCpuMemArena();
      } else {
        options.DisableCpuMemArena();
        if (settings.huge_pages) {
          tensor_info_ =
              Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
          tensors_.set_info(tensor_info_);
          tensors_.share_blocks(settings.share_blocks);
          Ort::ThrowOnError(Ort::GetApi().RegisterAllocator(env_, &tensors_));
          options.AddConfigEntry(kOrtSessionOptionsConfigUseEnvAllocators, "1");
        }
      }
      if (settings.memory_pattern)
        options.EnableMemPattern();
      else
        options.DisableMemPattern();
      const char* spin = settings.spinning ? "1" : "0";
      options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, spin);
      options.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, spin);
      if (!settings.prepacking)
        options.AddConfigEntry(kOrtSessionOptionsConfigDisablePrepacking, "1");
      if (!settings.save_optimised.empty())
        options.SetOptimizedModelFilePath(settings.save_optimised.c_str());
      run_options_ = Ort::RunOptions();
      if (settings.arena && settings.exact_arena) {
        Ort::MemoryInfo cpu =
            Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Ort::ArenaCfg arena(0, /*kSameAsRequested*/ 1, -1, -1);
        env_.CreateAndRegisterAllocator(cpu, arena);
        options.AddConfigEntry(kOrtSessionOptionsConfigUseEnvAllocators, "1");
      }
      if (settings.arena && settings.shrink_arena)
        run_options_.AddConfigEntry(kOrtRunOptionsConfigEnableMemoryArenaShrinkage,
                                    "cpu:0");
      if (settings.model_file.empty()) {
        for (const auto& [data, size] : built_in_parts())
          add_part(Ort::Session(env_, data, size, options));
      } else {
        add_part(Ort::Session(env_, settings.model_file.c_str(), options));
      }
      input_name_ = parts_.front().inputs.at(0);
      // Of the last part only the first output is wanted: the model's.
      parts_.back().outputs.resize(1);
      for (size_t k = 0; k < parts_.size(); ++k) {
        Part& part = parts_[k];
        for (const std::string& name : part.inputs) {
          part.input_names.push_back(name.c_str());
          // What no later part reads is dropped after this one.
          bool later = false;
          for (size_t j = k + 1; j < parts_.size(); ++j)
            later = later || std::count(parts_[j].inputs.begin(), parts_[j].inputs.end(),
                                        name) > 0;
          if (!later) part.done.push_back(name);
        }
        for (const std::string& name : part.outputs)
          part.output_names.push_back(name.c_str());
      }
      memory_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    } catch (const Ort::Exception& e) {
      failure_ = e.what();
      failure_code_ = e.GetOrtErrorCode();
    }
  }

  // The first run maps the model's working memory and plans the runtime's, and takes
  // four times as long as later ones.
  void warm_up() override {
    if (!failure_.empty()) return;
    try {
      infer();
      output_ = Ort::Value(nullptr);
    } catch (const Ort::Exception& e) {
      failure_ = e.what();
      failure_code_ = e.GetOrtErrorCode();
    } catch (const Error& e) {
      // infer()'s own check of the output: reported by every run() like the rest.
      failure_ = e.what();
      failure_code_ = e.code();
    }
    // The block goes back, whether the run succeeded or not: the caller waits with
    // the least memory it can.
    tensors_.release_spare();
  }

  int64_t kept_bytes() const override {
    return static_cast<int64_t>(tensors_.spare_bytes());
  }
  void rest() override { tensors_.release_spare(); }
  void restore() override { tensors_.restore(); }

  std::vector<std::unique_ptr<Observation>> run(ConstPixelView picture) override {
    if (!failure_.empty()) throw Error(kDomain, failure_code_, failure_);
    struct ReleaseSpare {
      TensorAllocator& tensors;
      bool keep;
      ~ReleaseSpare() {
        if (!keep) tensors.release_spare(/*remember=*/true);
      }
    } release_spare{tensors_, picture.width * picture.height <= kKeepBlockPixels};
    try {
      return look(picture, kSide, [this](ConstPixelView part, float* mask) {
        model_input(part, input_.data());
        const float* raw = infer();
        std::copy(raw, raw + kPlane, mask);
        output_ = Ort::Value(nullptr);
      });
    } catch (const Ort::Exception& e) {
      throw Error(kDomain, e.GetOrtErrorCode(), e.what());
    }
  }

 private:
  void add_part(Ort::Session session) {
    Part part;
    Ort::AllocatorWithDefaultOptions allocator;
    for (size_t i = 0; i < session.GetInputCount(); ++i)
      part.inputs.push_back(session.GetInputNameAllocated(i, allocator).get());
    for (size_t i = 0; i < session.GetOutputCount(); ++i)
      part.outputs.push_back(session.GetOutputNameAllocated(i, allocator).get());
    part.session = std::move(session);
    parts_.push_back(std::move(part));
  }

  // Runs the model on input_ and returns its checked output, valid until the next run.
  const float* infer() {
    const std::array<int64_t, 4> shape = {1, 3, kSide, kSide};
    std::vector<std::pair<std::string, Ort::Value>> values;
    values.emplace_back(input_name_, Ort::Value::CreateTensor<float>(
                                         memory_, input_.data(), input_.size(),
                                         shape.data(), shape.size()));
    auto find = [&values](const std::string& name) {
      return std::find_if(values.begin(), values.end(),
                          [&name](const auto& v) { return v.first == name; });
    };
    for (Part& part : parts_) {
      std::vector<const OrtValue*> in;
      for (const std::string& name : part.inputs) {
        auto it = find(name);
        if (it == values.end())
          throw Error(kDomain, ORT_INVALID_GRAPH,
                      "The model's parts do not fit together at " + name + ".");
        in.push_back(it->second);
      }
      std::vector<OrtValue*> out(part.outputs.size(), nullptr);
      Ort::ThrowOnError(Ort::GetApi().Run(
          part.session, run_options_, part.input_names.data(), in.data(), in.size(),
          part.output_names.data(), out.size(), out.data()));
      for (const std::string& name : part.done) values.erase(find(name));
      for (size_t i = 0; i < out.size(); ++i)
        values.emplace_back(part.outputs[i], out[i]);
    }
    Ort::Value& result = values.back().second;
    auto info = result.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
        info.GetElementCount() != static_cast<size_t>(kPlane))
      throw Error(kDomain, ORT_FAIL, "The model gave an output of an unexpected shape.");
    output_ = std::move(result);
    return output_.GetTensorData<float>();
  }

  struct Part {
    Ort::Session session{nullptr};
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;  // the last part's: the model's output only
    std::vector<std::string> done;     // inputs that no later part reads
    // The names as the runtime takes them, set once all parts are loaded.
    std::vector<const char*> input_names;
    std::vector<const char*> output_names;
  };

  std::string failure_;
  int failure_code_ = ORT_FAIL;
  TensorAllocator tensors_;  // outlives the environment and sessions below
  Ort::MemoryInfo tensor_info_{nullptr};
  Ort::Env env_{nullptr};
  std::vector<Part> parts_;
  Ort::MemoryInfo memory_{nullptr};
  Ort::RunOptions run_options_{nullptr};
  std::string input_name_;
  std::vector<float> input_;    // the input tensor borrows this memory
  Ort::Value output_{nullptr};  // of the last run
};

}  // namespace

void model_input(ConstPixelView picture, float* input) {
  shrink_to_planes(picture, kSide, input);
  float top = *std::max_element(input, input + 3 * kPlane);
  top = std::max(top, 1e-6f);
  for (int c = 0; c < 3; ++c) {
    float* p = input + c * kPlane;
    for (int64_t i = 0; i < kPlane; ++i) p[i] = (p[i] / top - kMean[c]) / kStd[c];
  }
}

std::unique_ptr<Segmentation> make_segmentation(const ModelSettings& settings) {
  return std::make_unique<U2netSegmentation>(settings);
}

std::unique_ptr<Segmentation> make_segmentation() {
  return make_segmentation(ModelSettings{});
}

}  // namespace platform
