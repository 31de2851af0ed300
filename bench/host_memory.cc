// The host's peak memory and temporary files for one video cut, by frame size and
// number of workers. The workers are stand-ins inside this process that take 40 ms a
// frame and write an empty mask, so the figures are the host side's alone (decoder,
// frames in flight, encoder), with the frames queuing up as they do behind a model.
// Each cut runs in a fresh process of its own, which reports its peak resident size.
//
//   build/host_memory [--frames N] [--sizes 1280x720,3840x2160,7680x4320] [--jobs 1,4]
//   HOST_MEMORY_OUTPUT=mp4 build/host_memory ...   (the output's extension; mkv)

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/lists.h"
#include "testing/process_memory.h"
#include "testing/video_fixture.h"
#include "video/pipeline.h"

namespace {

namespace fs = std::filesystem;

// Writes an empty mask after 40 ms, and notes the most bytes the frame folder held.
class SlowMasker : public video::Masker {
 public:
  explicit SlowMasker(std::atomic<int64_t>* peak_temp) : peak_temp_(peak_temp) {}
  void mask(const std::string& frame_path, const std::string& mask_path, int64_t w,
            int64_t h) override {
    int64_t bytes = 0;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator(fs::path(frame_path).parent_path(), error)) {
      bytes += static_cast<int64_t>(entry.file_size(error));
    }
    int64_t seen = peak_temp_->load();
    while (bytes > seen && !peak_temp_->compare_exchange_weak(seen, bytes)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    std::FILE* out = std::fopen(mask_path.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write the mask");
    std::vector<char> zeros(static_cast<size_t>(w), 0);
    for (int64_t y = 0; y < h; ++y) std::fwrite(zeros.data(), 1, zeros.size(), out);
    std::fclose(out);
  }

 private:
  std::atomic<int64_t>* peak_temp_;
};

}  // namespace

// One cut of `clip` with `workers` maskers into `out`; the frames written and the
// peak of temporary bytes go to descriptor `fd`.
int one_cut(const std::string& clip, int workers, const std::string& out, int fd) {
  const int64_t at_start = testing_memory::peak_resident_kib();
  std::atomic<int64_t> peak_temp{0};
  std::vector<SlowMasker> maskers(static_cast<size_t>(workers), SlowMasker(&peak_temp));
  std::vector<video::Masker*> list;
  for (SlowMasker& m : maskers) list.push_back(&m);
  video::CutOptions options;
  options.input = clip;
  options.output = out;
  int64_t done = 0;
  try {
    done = video::run_pipeline(options, list).frames;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  fs::remove(out);
  const int64_t values[4] = {done, peak_temp.load(), testing_memory::peak_resident_kib(),
                             at_start};
  return ::write(fd, values, sizeof values) == sizeof values ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 6 && !std::strcmp(argv[1], "--one")) {
    return one_cut(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
  }
  int frames = 12;
  std::string sizes = "1280x720,3840x2160,7680x4320";
  std::string jobs = "1,4";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--frames")) frames = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--sizes")) sizes = argv[i + 1];
    if (!std::strcmp(argv[i], "--jobs")) jobs = argv[i + 1];
  }
  std::string folder = (fs::temp_directory_path() / "host-memory-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;

  std::printf("%-10s %4s %6s %10s %14s %14s %9s\n", "size", "-j", "frames", "start MiB",
              "host peak MiB",
              "peak temp MiB", "seconds");
  for (const std::string& size : bench::split(sizes)) {
    testing_video::ClipSpec spec;
    if (std::sscanf(size.c_str(), "%dx%d", &spec.width, &spec.height) != 2) return 2;
    spec.durations_ms.assign(static_cast<size_t>(frames), 40);
    spec.audio = false;
    const std::string clip = folder + "/clip-" + size + ".mp4";
    testing_video::make_clip(clip, spec);
    for (const std::string& j : bench::split(jobs)) {
      const int workers = std::atoi(j.c_str());
      int report[2];
      if (::pipe(report) != 0) return 1;
      const auto start = std::chrono::steady_clock::now();
      const pid_t child = ::fork();
      if (child == 0) {
        // A fresh process, so that none of this one's pages count.
        ::close(report[0]);
        const std::string fd = std::to_string(report[1]);
        const char* ext = std::getenv("HOST_MEMORY_OUTPUT");
        const std::string out = folder + "/out." + (ext ? ext : "mkv");
        ::execl("/proc/self/exe", argv[0], "--one", clip.c_str(), j.c_str(), out.c_str(),
                fd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(report[1]);
      int64_t values[4] = {0, 0, 0, 0};
      if (::read(report[0], values, sizeof values) != sizeof values) values[0] = -1;
      ::close(report[0]);
      int status = 0;
      ::waitpid(child, &status, 0);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%-10s %4d %6lld %10.0f %14.0f %14.1f %9.1f\n", size.c_str(), workers,
                  static_cast<long long>(values[0]), values[3] / 1024.0, values[2] / 1024.0,
                  values[1] / 1048576.0, seconds);
      std::fflush(stdout);
    }
    fs::remove(clip);
  }
  fs::remove_all(folder);
  return 0;
}
