// One photo from a shell, end to end, and where its time goes.
// Run: build/one_photo_bench [runs] [photo] [other worker]
//      (defaults 7, chelsea.png of the test photos, none)
//
// Each run, in turn:
// 1. `subject-cut PHOTO -o OUT --force`, spawn to exit, with this build's worker and,
//    when given, the other worker (an older build: A and B take turns);
// 2. the worker on its pipes: spawn to the ready line, the photo's request sent at
//    once, the same request again (a warm worker's), stdin closed to exit;
// 3. the worker's steps in a process of their own (this program again, with --steps):
//    exec to main (loading the libraries), libvips, the sRGB profile, the model's
//    sessions, the warm-up run on a blank picture, the photo's cut (decode, model,
//    encode, write) twice, and the model's teardown; exit measured from outside;
// 4. the same steps without the warm-up (--cold), the first cut running the model cold.
// Every figure is the median over the runs.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jobs/cut.h"
#include "platform/imaging.h"
#include "platform/model/u2net.h"
#include "testing/test_files.h"
#include "testing/worker_process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double now_ms() {
  struct timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs argv with stdout into `out_file` ("" for /dev/null); returns the status.
int spawn_and_wait(std::vector<std::string> args, const std::string& out_file) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                   out_file.empty() ? "/dev/null" : out_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int failed =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --steps SPAWNED_MS PHOTO OUT: the worker's start-up and two cuts, each step's
// milliseconds printed as "name ms" lines.
// With `warm` false the warm-up is left out, so that the first cut runs the model cold.
int steps(double spawned, const std::string& photo, const std::string& out, bool warm) {
  std::vector<std::pair<std::string, double>> times;
  double t = now_ms();
  times.emplace_back("exec to main", t - spawned);
  auto step = [&](const char* name) {
    const double n = now_ms();
    times.emplace_back(name, n - t);
    t = n;
  };
  const platform::Context ctx = platform::Context::start();
  step("libvips");
  const platform::Profile srgb = platform::Profile::srgb();
  step("sRGB profile");
  auto segmentation = platform::make_segmentation();
  step("model sessions");
  if (warm) {
    segmentation->warm_up();
    step("warm-up run");
  }
  jobs::cut(ctx, srgb, *segmentation, photo, out);
  step(warm ? "first cut" : "first cut, cold");
  jobs::cut(ctx, srgb, *segmentation, photo, out);
  step("second cut");
  segmentation.reset();
  step("model teardown");
  for (const auto& [name, ms] : times) std::printf("%s %.1f\n", name.c_str(), ms);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && (std::string(argv[1]) == "--steps" || std::string(argv[1]) == "--cold"))
    return steps(std::atof(argv[2]), argv[3], argv[4], std::string(argv[1]) == "--steps");
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  const std::string photo = argc > 2 ? argv[2] : std::string(SW_PHOTOS_DIR) + "/chelsea.png";
  testing_files::TempDir dir;
  const std::string out = dir.file("out.png"), log = dir.file("steps");
  const std::string request =
      "{\"id\":\"1\",\"input\":\"" + photo + "\",\"output\":\"" + out + "\"}\n";

  std::map<std::string, std::vector<double>> figures;
  std::vector<std::string> order;
  auto add = [&](const std::string& name, double ms) {
    if (figures.count(name) == 0) order.push_back(name);
    figures[name].push_back(ms);
  };
  std::vector<std::pair<std::string, std::string>> workers = {{"A", SW_WORKER_PATH}};
  if (argc > 3) workers.emplace_back("B", argv[3]);
  std::vector<double> ratios;  // A / B within each run
  for (int r = 0; r < runs; ++r) {
    double t = 0;
    for (const auto& [name, worker] : workers) {
      t = now_ms();
      if (spawn_and_wait({SW_SUBJECT_CUT_PATH, photo, "-o", out, "--force", "--worker",
                          worker},
                         "") != 0) {
        std::fprintf(stderr, "subject-cut failed\n");
        return 1;
      }
      add("subject-cut PHOTO -o OUT, spawn to exit (" + name + ")", now_ms() - t);
    }
    if (workers.size() > 1) {
      const std::vector<double>& a = figures["subject-cut PHOTO -o OUT, spawn to exit (A)"];
      const std::vector<double>& b = figures["subject-cut PHOTO -o OUT, spawn to exit (B)"];
      ratios.push_back(a.back() / b.back());
    }

    {
      t = now_ms();
      testing_process::Worker worker(std::chrono::seconds(600));
      if (worker.read_line() != "{\"ready\":true}\n") return 1;
      add("worker: spawn to ready line", now_ms() - t);
      t = now_ms();
      worker.send(request);
      worker.read_line();
      add("worker: the photo's request (first)", now_ms() - t);
      t = now_ms();
      worker.send(request);
      worker.read_line();
      add("worker: the photo's request, warm (second)", now_ms() - t);
      t = now_ms();
      worker.finish();
      add("worker: stdin closed to exit", now_ms() - t);
    }

    for (const char* mode : {"--steps", "--cold"}) {
      const std::string prefix = mode == std::string("--steps") ? "steps: " : "cold: ";
      t = now_ms();
      char spawned[32];
      std::snprintf(spawned, sizeof spawned, "%.3f", t);
      if (spawn_and_wait({argv[0], mode, spawned, photo, out}, log) != 0) return 1;
      const double total = now_ms() - t;
      double inside = 0;
      std::FILE* f = std::fopen(log.c_str(), "r");
      char name[64];
      double ms = 0;
      while (f != nullptr && std::fscanf(f, " %63[^0-9] %lf", name, &ms) == 2) {
        std::string n(name);
        n.erase(n.find_last_not_of(' ') + 1);
        add(prefix + n, ms);
        inside += ms;
      }
      if (f != nullptr) std::fclose(f);
      add(prefix + "exit (from the last step to the parent's wait)", total - inside);
      add(prefix + "all, spawn to exit", total);
    }
  }
  std::printf("one photo (%s), medians of %d runs taking turns; A: %s%s%s\n",
              photo.c_str(), runs, SW_WORKER_PATH, workers.size() > 1 ? ", B: " : "",
              workers.size() > 1 ? workers[1].second.c_str() : "");
  for (const std::string& name : order)
    std::printf("  %-52s %8.1f ms\n", name.c_str(), median(figures[name]));
  if (!ratios.empty())
    std::printf("  %-52s %8.2f (%.2f-%.2f)\n", "subject-cut A / B within a run",
                median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}
