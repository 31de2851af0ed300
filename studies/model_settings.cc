// Resident memory and speed of the model under each candidate setting, side by side.
// Run: build/model_settings [rounds [candidate numbers]]   (default 5 rounds, all)
//      build/model_settings --save-optimised MODEL OUT   (the graph the session runs)
//
// Every candidate runs in a fresh process of its own (this program started again with
// --one N), so that each starts from the same empty heap; the candidates take turns
// within every round, so that the machine's drift reaches all of them alike. A child
// starts libvips and the model as the worker does, then serves 1280x720 frame masks
// and 12 MP masks. It reports its resident memory at ready (after the model's first
// run, when the worker would say so), the median time of a frame run, the page faults
// of a frame run, its peak and its memory after the runs, and a digest of the mask
// bytes, which must match the first candidate's (the settings the worker first had).

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/pictures.h"
#include "jobs/quantize.h"
#include "platform/imaging.h"
#include "platform/memory.h"
#include "platform/pixels.h"
#include "platform/model/u2net_settings.h"

namespace {

using platform::ModelSettings;
using platform::PixelBuffer;
using platform::PixelFormat;

// The heap as the worker sets it (keep_freed_memory, trimmed once before ready), as
// the worker set it before (not trimmed), or glibc's defaults (trimmed).
enum class Heap { kWorker, kUntrimmed, kDefault };

struct Candidate {
  const char* name;
  ModelSettings settings;
  Heap heap = Heap::kWorker;
  // The optimised graph is saved by a session made beforehand (not timed) and loaded
  // from that file without optimising again.
  bool saved_graph = false;
};

ModelSettings with(void (*change)(ModelSettings&)) {
  ModelSettings s;
  change(s);
  return s;
}

// The model as one graph in one session, as the worker ran it before it was cut into
// parts.
void whole(ModelSettings& s) { s.model_file = SW_WHOLE_MODEL; }

// The first is the reference: the settings the worker first shipped with. The model
// as one graph is weighed with the heap as the worker kept it then (not trimmed).
const std::vector<Candidate>& candidates() {
  static const std::vector<Candidate> list = {
      {"reference: whole, arena", with([](ModelSettings& s) {
         whole(s);
         s.arena = true;
         s.memory_pattern = false;
       }),
       Heap::kUntrimmed},
      {"whole, arena + shrink after run", with([](ModelSettings& s) {
         whole(s);
         s.arena = true;
         s.memory_pattern = false;
         s.shrink_arena = true;
       }),
       Heap::kUntrimmed},
      {"whole, exact arena", with([](ModelSettings& s) {
         whole(s);
         s.arena = true;
         s.memory_pattern = false;
         s.exact_arena = true;
       }),
       Heap::kUntrimmed},
      {"whole, arena + pattern", with([](ModelSettings& s) {
         whole(s);
         s.arena = true;
       }),
       Heap::kUntrimmed},
      {"whole, no arena", with([](ModelSettings& s) {
         whole(s);
         s.memory_pattern = false;
       }),
       Heap::kUntrimmed},
      {"whole, no arena + pattern", with([](ModelSettings& s) { whole(s); }),
       Heap::kUntrimmed},
      {"worker: parts, no arena + pattern", ModelSettings{}},
      {"parts, blocks not shared",
       with([](ModelSettings& s) { s.share_blocks = false; })},
      {"parts, a pool per session",
       with([](ModelSettings& s) { s.shared_threads = false; })},
      {"parts, no arena", with([](ModelSettings& s) { s.memory_pattern = false; })},
      {"parts, arena", with([](ModelSettings& s) { s.arena = true; })},
      {"parts, no huge pages", with([](ModelSettings& s) { s.huge_pages = false; })},
      {"parts, glibc heap defaults", ModelSettings{}, Heap::kDefault},
      {"parts, not trimmed", ModelSettings{}, Heap::kUntrimmed},
      {"parts, no prepacking", with([](ModelSettings& s) { s.prepacking = false; })},
      {"parts, spinning", with([](ModelSettings& s) { s.spinning = true; })},
      {"parts, 1 thread", with([](ModelSettings& s) { s.threads = 1; })},
      {"parts, optimisation 2", with([](ModelSettings& s) { s.optimisation = 2; })},
      {"parts, optimisation 1", with([](ModelSettings& s) { s.optimisation = 1; })},
      {"whole, saved optimised graph", with([](ModelSettings& s) { s.optimisation = 0; }),
       Heap::kUntrimmed, true},
  };
  return list;
}

// The candidates, with the int8 model of studies/int8 when it has been made.
const std::vector<Candidate>& all_candidates() {
  static const std::vector<Candidate> list = [] {
    std::vector<Candidate> all = candidates();
    if (std::ifstream(SW_INT8_MODEL).good())
      all.push_back({"int8 model (studies/int8)",
                     with([](ModelSettings& s) { s.model_file = SW_INT8_MODEL; })});
    return all;
  }();
  return list;
}

// Fields of /proc/self/status, in kB.
std::map<std::string, long> status() {
  std::map<std::string, long> fields;
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    key = line.substr(0, colon);
    if (std::sscanf(line.c_str() + colon + 1, "%ld", &value) == 1) fields[key] = value;
  }
  return fields;
}

double cpu_ms() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double mb(long kb) { return kb / 1024.0; }

uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Mask bytes of one run at the frame's size, added to the digest.
uint64_t mask_digest(uint64_t h, platform::Segmentation& seg, const PixelBuffer& frame) {
  auto results = seg.run(frame.view());
  std::vector<uint8_t> bytes(static_cast<size_t>(frame.width() * frame.height()));
  if (!results.empty() && results.front()->instance_count() > 0) {
    PixelBuffer soft = results.front()->scaled_mask();
    jobs::quantize(bytes.data(), frame.width(), frame.height(), soft.width(),
                   soft.height(), soft.bytes_per_row(), soft.data());
  }
  return fnv(h, bytes.data(), bytes.size());
}

int one(size_t index, int runs) {
  const Candidate& c = all_candidates().at(index);
  if (c.heap != Heap::kDefault) platform::keep_freed_memory();
  ModelSettings settings = c.settings;
  std::string saved;
  if (c.saved_graph) {
    saved = "/tmp/sw-model-settings-" + std::to_string(::getpid()) + ".ort";
    ModelSettings save;
    whole(save);
    save.save_optimised = saved;
    platform::make_segmentation(save);
    settings.model_file = saved;
  }
  auto start = std::chrono::steady_clock::now();
  const platform::Context ctx = platform::Context::start();
  auto seg = platform::make_segmentation(settings);
  seg->warm_up();  // as the worker does when no request comes at once
  if (!saved.empty()) std::remove(saved.c_str());
  if (c.heap != Heap::kUntrimmed) platform::MemoryCeiling().settle();
  struct mallinfo2 heap = mallinfo2();
  double ready_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
          .count();
  auto ready = status();

  std::vector<PixelBuffer> photos;
  for (const char* name : {"astronaut.png", "chelsea.png", "coffee.png"})
    photos.push_back(ctx.open(std::string(SW_PHOTOS_DIR) + "/" + name));
  std::vector<PixelBuffer> frames;
  for (auto& p : photos)
    frames.push_back(bench::scaled(p, 1280, 720, PixelFormat::kBGRA8, /*smooth=*/false));
  PixelBuffer large =
      bench::scaled(photos[0], 4000, 3000, PixelFormat::kRGB8, /*smooth=*/false);
  photos.clear();
  auto before = status();

  std::vector<double> times, cpu;
  uint64_t digest = 14695981039346656037ull;
  rusage usage_before, usage_after;
  getrusage(RUSAGE_SELF, &usage_before);
  for (int i = 0; i < runs; ++i) {
    const PixelBuffer& frame = frames[i % frames.size()];
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpu_ms();
    auto results = seg->run(frame.view());
    auto t1 = std::chrono::steady_clock::now();
    cpu.push_back(cpu_ms() - c0);
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  getrusage(RUSAGE_SELF, &usage_after);
  const double faults =
      static_cast<double>(usage_after.ru_minflt - usage_before.ru_minflt) / runs;
  for (auto& f : frames) digest = mask_digest(digest, *seg, f);
  digest = mask_digest(digest, *seg, large);
  auto after = status();
  const double first = times.front();
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf(
      "%zu\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.2f\t%.2f\t%.1f\t%.1f\t%.1f\t%.1f\t%016llx\n",
      index, ready_ms, mb(ready["VmRSS"]), mb(ready["RssAnon"]), mb(after["VmRSS"]),
      mb(after["VmHWM"] - (before["VmRSS"] - ready["VmRSS"])), times[runs / 2],
      cpu[runs / 2], heap.uordblks / 1048576.0, heap.fordblks / 1048576.0, first, faults,
      static_cast<unsigned long long>(digest));
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = 15;
  if (argc == 3 && std::strcmp(argv[1], "--one") == 0)
    return one(static_cast<size_t>(std::atoi(argv[2])), runs);
  if (argc == 4 && std::strcmp(argv[1], "--save-optimised") == 0) {
    // The graph as the worker's session optimises the model file argv[2].
    ModelSettings settings;
    settings.model_file = argv[2];
    settings.save_optimised = argv[3];
    platform::make_segmentation(settings);
    return std::ifstream(argv[3]).good() ? 0 : 1;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const size_t n = all_candidates().size();
  // Further arguments pick candidates by number in the table (from 0); the first
  // picked is then the reference of the ratios and the mask bytes.
  std::vector<size_t> picked;
  for (int a = 2; a < argc; ++a) {
    auto k = static_cast<size_t>(std::atoi(argv[a]));
    if (k < n) picked.push_back(k);
  }
  if (picked.empty())
    for (size_t i = 0; i < n; ++i) picked.push_back(i);
  // Per candidate: ready ms, RSS at ready, anon at ready, RSS after, peak, run ms,
  // run CPU ms, heap in use and heap free at ready, first run ms, page faults a run.
  constexpr int kFigures = 11;
  std::vector<std::vector<std::vector<double>>> figures(
      n, std::vector<std::vector<double>>(kFigures));
  std::vector<std::string> digests(n);
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < picked.size(); ++i) {
      size_t index = picked[(i + static_cast<size_t>(round)) % picked.size()];
      std::string command =
          std::string("'") + argv[0] + "' --one " + std::to_string(index);
      FILE* child = ::popen(command.c_str(), "r");
      char line[512] = {};
      if (child == nullptr || std::fgets(line, sizeof line, child) == nullptr) {
        std::fprintf(stderr, "candidate %zu failed\n", index);
        if (child != nullptr) ::pclose(child);
        continue;
      }
      ::pclose(child);
      size_t got = 0;
      double v[kFigures];
      char digest[32] = {};
      if (std::sscanf(line, "%zu %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %31s", &got,
                      &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8],
                      &v[9], &v[10], digest) != 13)
        continue;
      for (int k = 0; k < kFigures; ++k) figures[index][k].push_back(v[k]);
      digests[index] = digest;
    }
  }
  std::printf("%d rounds, medians; ratio = frame run time / the reference's\n", rounds);
  std::printf("%2s %-34s %8s %9s %8s %8s %9s %7s %6s %7s %6s %7s %7s %7s %7s  %s\n", "#",
              "candidate", "ready ms", "RSS@ready", "anon", "heap use", "heap free",
              "RSS aft", "peak", "run ms", "ratio", "cpu ms", "ratio", "first", "faults",
              "masks");
  const size_t ref = picked.front();
  if (figures[ref][0].empty()) return 1;
  const double reference = median(figures[ref][5]);
  const double reference_cpu = median(figures[ref][6]);
  for (size_t i : picked) {
    if (figures[i][0].empty()) continue;
    auto m = [&](int k) { return median(figures[i][k]); };
    std::printf(
        "%2zu %-34s %8.0f %9.1f %8.1f %8.1f %9.1f %7.1f %6.1f %7.1f %6.3f %7.1f %7.3f "
        "%7.1f %7.0f  %s\n",
        i, all_candidates()[i].name, m(0), m(1), m(2), m(7), m(8), m(3), m(4), m(5),
        m(5) / reference, m(6), m(6) / reference_cpu, m(9), m(10),
        digests[i] == digests[ref] ? "same" : "DIFFERENT");
  }
  return 0;
}
