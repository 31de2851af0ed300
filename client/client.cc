/*
 * Runs cut and mask jobs in a separate worker process and turns each outcome into a typed Result.
 * Client forwards to Impl, whose send() starts a worker when none is running, writes the request
 * as one JSON line and reads lines until one carries the request's id; interpret() then sorts that
 * reply. A request that gets no answer goes through lost(), which ends the worker so that the next
 * send() starts afresh. These steps share one process and one channel, so calls on one Client must
 * not overlap.
 */
#include "subject_worker/client.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "client/worker_channel.h"
#include "client/worker_process.h"

namespace subject_worker {
namespace {

using nlohmann::json;

constexpr char kWorkerName[] = "subject-worker";
constexpr std::chrono::milliseconds kExitGrace{1000};

bool executable(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

// The protocol carries paths as text: a relative path is made absolute here, so that
// it means the same whether or not the host changed its working folder after the worker
// started.
std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  // When the working folder cannot be read, the path goes out as it was given.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string base = cwd;
  // The root folder's name already ends in a slash, so "a.png" becomes "/a.png" there, not
  // "//a.png".
  if (base.back() != '/') base += '/';
  return base + path;
}

// The worker's messages for its jobs' own errors (docs/protocol.md); every other
// refusal carries a system message that ends with the path it concerns.
constexpr struct {
  const char* message;
  ResultKind kind;
} kJobErrors[] = {
    {"Could not open this image.", ResultKind::kCannotReadInput},
    {kNoSubjectMessage, ResultKind::kNoSubject},
    {"Bad video frame.", ResultKind::kBadFrame},
    {"Out of memory.", ResultKind::kOutOfMemory},
};
constexpr char kOwnStreamPrefix[] = "Output is one of the worker's own streams: ";

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What the worker's refusal `message` of a request whose output is `output` means.
ResultKind refusal_kind(const std::string& message, const std::string& output) {
  for (const auto& e : kJobErrors)
    if (message == e.message) return e.kind;
  // `output` must be the absolute path that was sent, as it is compared letter by letter. The ": "
  // in front keeps out a longer path with the same ending: for output "/b.png", a message ending
  // in ": /a/b.png" stays a system error.
  if (message.rfind(kOwnStreamPrefix, 0) == 0 || ends_with(message, ": " + output))
    return ResultKind::kCannotWriteOutput;
  return ResultKind::kSystemError;
}

}  // namespace

const char* result_kind_name(ResultKind kind) {
  // In ResultKind's order.
  static constexpr const char* kNames[] = {
      "done",         "cannot read the input", "no subject",
      "bad frame",    "out of memory",         "cannot write the output",
      "system error", "bad request",           "the worker did not start",
      "timed out",    "the worker died",       "bad reply"};
  // A value outside the table gives "unknown" instead of a read past its end.
  const auto i = static_cast<size_t>(kind);
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "unknown";
}

Result Result::failure(ResultKind kind, std::string message) {
  Result r;
  r.kind = kind;
  r.error = std::move(message);
  // A new kind that stands for a refusal must be added to this list, or `refused` stays false for
  // it.
  r.refused = kind == ResultKind::kCannotReadInput || kind == ResultKind::kNoSubject ||
              kind == ResultKind::kBadFrame || kind == ResultKind::kOutOfMemory ||
              kind == ResultKind::kCannotWriteOutput || kind == ResultKind::kSystemError;
  return r;
}

std::string default_worker_path() {
  char self[PATH_MAX];
  // readlink() writes no ending null, so the string below is built from the length it returns.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    // Keeps the slash: "/opt/app/bin/host" becomes "/opt/app/bin/", to which the worker's name is
    // simply appended.
    dir.erase(dir.rfind('/') + 1);
    if (executable(dir + kWorkerName)) return dir + kWorkerName;
    // Installed: the program in bin/, the worker in lib/subject-worker/.
    std::string installed = dir + "../lib/subject-worker/" + kWorkerName;
    if (executable(installed)) return installed;
  }
  return worker_on_path();
}

std::string worker_on_path() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t begin = 0;
  // The test is <= so that an empty last entry still gets its turn. With "/usr/bin:" (9
  // characters) the second round begins at 9, finds an empty entry and looks in the current
  // folder; `begin` is then 10 and the loop ends.
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(begin, end - begin);
    if (dir.empty()) dir = ".";
    if (executable(dir + "/" + kWorkerName)) return dir + "/" + kWorkerName;
    begin = end + 1;
  }
  return "";
}

namespace {

std::string line_limit_text() { return std::to_string(kMaxLine >> 20) + " MiB"; }

// The result of a reply line that carries the request's id.
Result interpret(const json& reply, const json& request, bool expect_size) {
  Result r;
  auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean())
    return Result::failure(ResultKind::kBadReply,
                           "the worker's reply has no \"ok\": " + reply.dump());
  if (*ok == false) {
    auto error = reply.find("error");
    // The worker did answer, so this counts as a refusal, and the worker is kept for the next
    // request.
    if (error == reply.end() || !error->is_string())
      return Result::failure(ResultKind::kSystemError, "refused without a reason");
    std::string message = error->get<std::string>();
    const std::string output = request.at("output").get<std::string>();
    const ResultKind kind = refusal_kind(message, output);  // before message moves
    return Result::failure(kind, std::move(message));
  }
  // Only a cut-out must report its size; for a mask, width and height stay 0 and the reply's
  // fields are not looked at.
  if (expect_size) {
    auto w = reply.find("width");
    auto h = reply.find("height");
    if (w == reply.end() || h == reply.end() || !w->is_number_integer() ||
        !h->is_number_integer())
      return Result::failure(ResultKind::kBadReply,
                             "the worker's reply has no size: " + reply.dump());
    r.width = w->get<std::int64_t>();
    r.height = h->get<std::int64_t>();
  }
  r.ok = true;
  return r;
}

}  // namespace

// The worker's life (started on demand, replaced after a failure) and the requests
// sent to it, one at a time.
struct Client::Impl {
  Options options;
  std::string worker;  // the executable, once resolved
  WorkerProcess process;
  // Must stay declared after `process`: members are initialized in the order of declaration, and
  // this one is given `process`.
  WorkerChannel channel{process};
  // Goes on counting when a worker is replaced, so no two requests of this Impl share an id.
  std::uint64_t next_id = 1;

  explicit Impl(Options o) : options(std::move(o)) {}
  ~Impl() { stop(); }

  std::string reap(std::chrono::milliseconds grace) {
    channel.forget_stdout();
    return process.reap(grace);
  }

  void stop() {
    if (process.pid() < 0) return;
    // Closing stdin comes before the wait, as the end of its input is what tells the worker to
    // exit within the grace.
    process.close_stdin();
    reap(kExitGrace);
  }

  std::string start() {
    if (process.pid() >= 0) return "";
    channel.forget_stderr();
    // Resolved once and then kept, so later changes to PATH have no effect. When nothing was found
    // the string stays empty, and the next call searches again.
    if (worker.empty())
      worker = options.worker_path.empty() ? default_worker_path() : options.worker_path;
    if (worker.empty())
      return std::string(kWorkerName) +
             " was not found next to this program, in ../lib/subject-worker/ from it, "
             "or on PATH";
    std::string failed = process.spawn(worker);
    if (!failed.empty()) return failed;
    return wait_ready();
  }

  // Waits for the ready line of the worker just started; "" or why it is not ready.
  std::string wait_ready() {
    // One deadline covers all lines read here, so a worker that keeps writing other lines cannot
    // extend it.
    auto deadline = Clock::now() + options.ready_timeout;
    std::string line;
    Stop why = Stop::kEnded;
    while (channel.read_line(deadline, line, &why)) {
      // With exceptions off, text that is not JSON gives a discarded value, which is no object;
      // such a line is skipped and the wait goes on.
      json ready = json::parse(line, nullptr, false);
      if (ready.is_object() && ready.value("ready", false) == true) {
        process.close_stderr();
        return "";
      }
    }
    // After a timeout or an overlong line the worker may still be running and has no reason to
    // exit by itself, hence the grace of 0.
    if (why == Stop::kTimedOut) {
      reap(std::chrono::milliseconds(0));
      return worker + " was not ready within " + seconds_text(options.ready_timeout);
    }
    if (why == Stop::kTooLong) {
      reap(std::chrono::milliseconds(0));
      return worker + " wrote a line longer than " + line_limit_text() +
             " before it was ready, and was stopped";
    }
    // The output has ended, so the worker is probably exiting: what it said on stderr is gathered
    // for up to 200 ms, and the reap with a real grace gives the words for how it ended.
    channel.collect_last_words(Clock::now() + std::chrono::milliseconds(200));
    std::string how = reap(kExitGrace);
    std::string said = channel.last_words();
    return worker + " ended before it was ready (" + how + ")" +
           (said.empty() ? "" : ": " + said);
  }

  // Sends `request` (without its id) and waits for the reply that carries its id.
  Result send(json request, bool expect_size) {
    std::string failed = start();
    if (!failed.empty()) return Result::failure(ResultKind::kCannotStart, failed);

    const std::string id = std::to_string(next_id++);
    request["id"] = id;
    std::string line;
    try {
      // dump() escapes line breaks inside strings, so a path that contains one still makes a
      // single line. It throws on text that is not UTF-8; nothing has been written by then, and
      // the worker stays usable.
      line = request.dump() + "\n";
    } catch (const json::exception&) {
      return Result::failure(ResultKind::kBadRequest,
                             "the paths must be valid UTF-8 to be sent to the worker");
    }

    // Writing the request and waiting for its reply share this one deadline.
    auto deadline = Clock::now() + options.request_timeout;
    bool timed_out = false;
    if (!channel.write_all(line, deadline, &timed_out))
      return lost(timed_out ? Stop::kTimedOut : Stop::kEnded);

    std::string reply_line;
    Stop why = Stop::kEnded;
    while (channel.read_line(deadline, reply_line, &why)) {
      json reply = json::parse(reply_line, nullptr, false);
      if (!reply.is_object()) continue;
      auto found = reply.find("id");
      // The id was sent as a string and must come back as one: a reply with the number 7 does not
      // answer request "7". Lines that do not match are dropped without ending the wait.
      if (found == reply.end() || !found->is_string() || *found != id) continue;
      return interpret(reply, request, expect_size);
    }
    return lost(why);
  }

  // Ends a worker that gave no answer, and says why.
  Result lost(Stop why) {
    if (why == Stop::kTimedOut) {
      reap(std::chrono::milliseconds(0));
      return Result::failure(ResultKind::kTimedOut,
                             "the worker did not answer within " +
                                 seconds_text(options.request_timeout) +
                                 " and was stopped; the next request starts a new one");
    }
    if (why == Stop::kTooLong) {
      reap(std::chrono::milliseconds(0));
      return Result::failure(ResultKind::kWorkerDied,
                             "the worker wrote a line longer than " + line_limit_text() +
                                 " and was stopped; the next request starts a new one");
    }
    // Here the worker's end of the pipe is gone, so it gets the grace to finish exiting, and `how`
    // can tell its own end.
    std::string how = reap(kExitGrace);
    return Result::failure(ResultKind::kWorkerDied,
                           "the worker died during the request (" + how +
                               "); the next request starts a new one");
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defaulted here, where Impl is a complete type, because unique_ptr needs that to delete it.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
// The Impl that is replaced is destroyed, which stops its worker first.
Client& Client::operator=(Client&&) noexcept = default;

std::string Client::start() { return impl_->start(); }

Result Client::cut(const std::string& input, const std::string& output) {
  return impl_->send({{"input", absolute(input)}, {"output", absolute(output)}}, true);
}

Result Client::mask(const std::string& input, const std::string& output,
                    std::int64_t width, std::int64_t height) {
  return impl_->send({{"input", absolute(input)},
                      {"output", absolute(output)},
                      {"mask", true},
                      {"w", width},
                      {"h", height}},
                     false);
}

pid_t Client::pid() const { return impl_->process.pid(); }

void Client::stop() { impl_->stop(); }

}  // namespace subject_worker
