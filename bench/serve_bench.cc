// subject-serve under load on loopback, against the same worker driven directly
// through the client library on the same inputs.
// Run: build/serve_bench [--workers N] [--scale F] [--inputs LIST]
//   --workers N    the service's workers (default: one per two cores, as subject-serve
//                  itself)
//   --scale F      requests per cell times F (default 1; each cell sends at least one
//                  request per concurrent client)
//   --inputs LIST  which of "small,large,mask" to run (default all three)
//
// 1. Inputs: a 640x480 JPEG and a 12 MP JPEG made from a real photo, and a 720p BGRA
//    frame.
// 2. One request at a time, taking turns: the worker driven directly through the
//    client library (one Client), then the same input through subject-serve (one
//    kept-alive libcurl connection), so that both see the same machine. The ratio of
//    the medians is the service's overhead.
// 3. The service (N workers, queue 64) at concurrency 1, 2, 4, 16 and 64, each
//    concurrent client a thread with its own kept-alive connection: requests per
//    second, p50/p95/p99 latency, the ratio of its requests per second to one direct
//    client's (N times it for N workers), and its resident memory (subject-serve and
//    its workers) at rest and at peak.
// 4. Concurrency 64 against a queue of 8: every request must get its answer or a 503.
// Each cell is bounded in requests and in time (120 s; past it, no new request starts).

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "subject_worker/client.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCellTime = std::chrono::seconds(120);

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(std::ceil(p / 100.0 * v.size())) - 1;
  return v[std::min(i, v.size() - 1)];
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
}

// Resident memory of a process in MB: now ("VmRSS") or its peak ("VmHWM").
double status_mb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, std::strlen(field), field) == 0)
      return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
  return 0;
}

std::vector<pid_t> children(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/children");
    pid_t child;
    while (in >> child) out.push_back(child);
  }
  closedir(dir);
  return out;
}

struct Input {
  std::string key;
  std::string name;
  std::string path;
  std::string body;
  std::string url_path;  // /v1/cut or /v1/mask?w=&h=
  bool mask = false;
  int w = 0, h = 0;
};

struct Figures {
  int requests = 0;
  std::map<long, int> statuses;
  double seconds = 0;
  std::vector<double> latencies_ms;
  double rps() const { return seconds > 0 ? requests / seconds : 0; }
};

// --- the service ----------------------------------------------------------------------
struct Service {
  pid_t pid = -1;
  int port = 0;
  FILE* log = nullptr;

  Service(const std::string& serve, const std::string& worker, unsigned workers,
          unsigned queue) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string w = std::to_string(workers), q = std::to_string(queue);
    std::vector<std::string> args = {serve,         "--listen", "127.0.0.1:0",
                                     "--worker",    worker,     "--workers",
                                     w,             "--queue",  q,
                                     "--max-connections", "256", "--request-timeout", "600"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn(&pid, serve.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    log = fdopen(fds[0], "r");
    char line[512];
    const std::regex listening("listening on http://127\\.0\\.0\\.1:(\\d+)/");
    while (fgets(line, sizeof line, log) != nullptr) {
      std::cmatch m;
      if (std::regex_search(line, m, listening)) {
        port = std::atoi(m[1].str().c_str());
        break;
      }
    }
    // Drain the access log so that the service never blocks on it.
    std::thread([f = log] {
      char buffer[4096];
      while (fgets(buffer, sizeof buffer, f) != nullptr) {
      }
    }).detach();
  }

  // subject-serve and its workers: RSS summed now, and each one's peak.
  double rss_mb() const {
    double mb = status_mb(pid, "VmRSS:");
    for (pid_t c : children(pid)) mb += status_mb(c, "VmRSS:");
    return mb;
  }

  int stop() {
    int status = 0;
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, &status, 0);
    }
    pid = -1;
    return status;
  }
};

size_t discard(char*, size_t size, size_t count, void* userdata) {
  *static_cast<size_t*>(userdata) += size * count;
  return size * count;
}

Figures run_service(const Service& service, const Input& input, unsigned concurrency,
                    int total, double* peak_mb) {
  Figures f;
  std::mutex mutex;
  std::atomic<int> next{0};
  std::atomic<bool> done{false};
  const std::string url =
      "http://127.0.0.1:" + std::to_string(service.port) + input.url_path;
  std::thread monitor([&] {
    while (!done.load()) {
      *peak_mb = std::max(*peak_mb, service.rss_mb());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < concurrency; ++i) {
    threads.emplace_back([&] {
      CURL* curl = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "Expect:");
      headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
      size_t received = 0;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, input.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(input.body.size()));
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      while (next.fetch_add(1) < total && Clock::now() - t0 < kCellTime) {
        received = 0;
        const auto s = Clock::now();
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        const double ms = ms_since(s);
        std::lock_guard<std::mutex> lock(mutex);
        ++f.requests;
        ++f.statuses[rc == CURLE_OK ? status : -static_cast<long>(rc)];
        if (rc == CURLE_OK && status == 200 && received > 0) f.latencies_ms.push_back(ms);
      }
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
    });
  }
  for (auto& t : threads) t.join();
  f.seconds = ms_since(t0) / 1000.0;
  done.store(true);
  monitor.join();
  return f;
}

std::string statuses(const Figures& f) {
  std::string out;
  for (const auto& [status, count] : f.statuses)
    out += (out.empty() ? "" : ", ") + std::to_string(count) + " x " +
           (status < 0 ? "curl error " + std::to_string(-status) : std::to_string(status));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned workers = std::max(1u, std::thread::hardware_concurrency() / 2);
  double scale = 1;
  std::string selected = "small,large,mask";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--workers") == 0) workers = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--scale") == 0) scale = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--inputs") == 0) selected = argv[i + 1];
  }
  if (VIPS_INIT(argv[0]) != 0) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  signal(SIGPIPE, SIG_IGN);

  char dir_template[] = "/tmp/serve-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  // Inputs from a real photo, as JPEG files the way cameras and phones send them.
  vips::VImage photo = vips::VImage::new_from_file(SW_PHOTOS_DIR "/astronaut.png")
                           .extract_band(0, vips::VImage::option()->set("n", 3));
  auto sized = [&](int w, int h) {
    return photo.resize(static_cast<double>(w) / photo.width(),
                        vips::VImage::option()->set(
                            "vscale", static_cast<double>(h) / photo.height()));
  };
  std::vector<Input> inputs(3);
  inputs[0].key = "small";
  inputs[1].key = "large";
  inputs[2].key = "mask";
  inputs[0].name = "640x480 cut-out";
  inputs[0].path = dir + "/640x480.jpg";
  sized(640, 480).jpegsave(inputs[0].path.data(), vips::VImage::option()->set("Q", 90));
  inputs[1].name = "12 MP cut-out";
  inputs[1].path = dir + "/4000x3000.jpg";
  sized(4000, 3000).jpegsave(inputs[1].path.data(), vips::VImage::option()->set("Q", 90));
  inputs[2].name = "720p mask";
  inputs[2].path = dir + "/1280x720.bgra";
  inputs[2].mask = true;
  inputs[2].w = 1280;
  inputs[2].h = 720;
  {
    size_t size = 0;
    void* rgb = sized(1280, 720).write_to_memory(&size);
    std::string bgra(size_t{1280} * 720 * 4, '\xff');
    const auto* p = static_cast<const unsigned char*>(rgb);
    for (size_t i = 0; i < size_t{1280} * 720 && i * 3 + 2 < size; ++i) {
      bgra[i * 4] = static_cast<char>(p[i * 3 + 2]);
      bgra[i * 4 + 1] = static_cast<char>(p[i * 3 + 1]);
      bgra[i * 4 + 2] = static_cast<char>(p[i * 3]);
    }
    g_free(rgb);
    write_file(inputs[2].path, bgra);
  }
  for (Input& input : inputs) {
    input.body = read_file(input.path);
    input.url_path = input.mask ? "/v1/mask?w=1280&h=720" : "/v1/cut";
  }

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("subject-serve against the client library, %u worker(s), loopback; load "
              "average at the start %.1f\n\n", workers, load[0]);
  const unsigned levels[] = {1, 2, 4, 16, 64};
  double rest_mb = 0, peak_mb = 0, serve_hwm = 0, worker_hwm = 0;
  std::vector<std::string> rows;
  for (const Input& input : inputs) {
    if (selected.find(input.key) == std::string::npos) continue;
    const bool large = input.key == "large";
    const int base = static_cast<int>((large ? 6 : 20) * scale);
    Service service(SW_SERVE_PATH, SW_WORKER_PATH, workers, 64);
    if (service.port == 0) {
      std::fprintf(stderr, "serve_bench: subject-serve did not start\n");
      return 1;
    }
    // Taking turns, one request at a time (after one of each to warm up).
    Figures direct, served;
    {
      subject_worker::Options options;
      options.worker_path = SW_WORKER_PATH;
      subject_worker::Client client(options);
      const std::string out = dir + "/direct";
      auto one_direct = [&] {
        const auto s = Clock::now();
        subject_worker::Result r = input.mask ? client.mask(input.path, out, input.w, input.h)
                                              : client.cut(input.path, out);
        direct.latencies_ms.push_back(ms_since(s));
        ++direct.statuses[r.ok ? 200 : 500];
      };
      double ignored = 0;
      one_direct();
      direct = Figures();
      run_service(service, input, 1, 1, &ignored);
      // A worker keeps the model's block for 5 s after a frame, for the next one.
      std::this_thread::sleep_for(std::chrono::seconds(6));
      rest_mb = std::max(rest_mb, service.rss_mb());
      const int pairs = std::max(base / 2, 3);
      for (int i = 0; i < pairs; ++i) {
        one_direct();
        Figures f = run_service(service, input, 1, 1, &ignored);
        served.latencies_ms.insert(served.latencies_ms.end(), f.latencies_ms.begin(),
                                   f.latencies_ms.end());
        for (const auto& [status, count] : f.statuses) served.statuses[status] += count;
      }
      std::printf("%s, one at a time, %d turns: direct p50 %.0f ms, service p50 %.0f ms, "
                  "service / direct %.3f (answers: %s)\n",
                  input.name.c_str(), pairs, percentile(direct.latencies_ms, 50),
                  percentile(served.latencies_ms, 50),
                  percentile(served.latencies_ms, 50) / percentile(direct.latencies_ms, 50),
                  statuses(served).c_str());
      std::fflush(stdout);
    }
    const double direct_rps = 1000.0 / percentile(direct.latencies_ms, 50) * workers;
    for (unsigned c : levels) {
      const int total = std::max(base, static_cast<int>(c));
      Figures f = run_service(service, input, c, total, &peak_mb);
      char row[512];
      std::snprintf(row, sizeof row,
                    "| %s | %u | %.2f | %.2f | %.3f | %.0f | %.0f | %.0f | %s |",
                    input.name.c_str(), c, direct_rps, f.rps(), f.rps() / direct_rps,
                    percentile(f.latencies_ms, 50), percentile(f.latencies_ms, 95),
                    percentile(f.latencies_ms, 99), statuses(f).c_str());
      rows.push_back(row);
      std::printf("%s\n", row);
      std::fflush(stdout);
    }
    serve_hwm = std::max(serve_hwm, status_mb(service.pid, "VmHWM:"));
    for (pid_t c : children(service.pid))
      worker_hwm = std::max(worker_hwm, status_mb(c, "VmHWM:"));
    service.stop();
  }
  std::printf("\n| input | concurrency | direct req/s | service req/s | service / direct | "
              "p50 ms | p95 ms | p99 ms | answers |\n"
              "|---|---|---|---|---|---|---|---|---|\n");
  for (const std::string& row : rows) std::printf("%s\n", row.c_str());
  std::printf("\nresident memory of subject-serve and its workers: %.0f MB at rest (after "
              "one request per worker), %.0f MB at peak under load\n", rest_mb, peak_mb);
  std::printf("peak of subject-serve alone: %.0f MB; peak of one worker: %.0f MB\n",
              serve_hwm, worker_hwm);

  // A queue of 8 at concurrency 64: every request answered, or refused with 503.
  if (selected.find("small") != std::string::npos) {
    Service service(SW_SERVE_PATH, SW_WORKER_PATH, workers, 8);
    double peak = 0;
    const int total = static_cast<int>(256 * scale);
    Figures f = run_service(service, inputs[0], 64, total, &peak);
    int accounted = 0;
    for (const auto& [status, count] : f.statuses)
      if (status == 200 || status == 503) accounted += count;
    std::printf("\nconcurrency 64, queue 8, %d requests of 640x480: %s in %.1f s; "
                "%d of %d answered or refused with 503, %d lost; peak %.0f MB\n",
                f.requests, statuses(f).c_str(), f.seconds, accounted, f.requests,
                f.requests - accounted, peak);
    const int status = service.stop();
    std::printf("subject-serve exit status after SIGTERM: %d\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }

  for (const char* name : {"640x480.jpg", "4000x3000.jpg", "1280x720.bgra"})
    unlink((dir + "/" + name).c_str());
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d != nullptr ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
  if (d != nullptr) closedir(d);
  rmdir(dir.c_str());
  curl_global_cleanup();
  vips_shutdown();
  return 0;
}
