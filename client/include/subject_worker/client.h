// Host-side client for subject-worker: starts the worker as a child process, speaks its
// line protocol over pipes, and returns each request's outcome as a typed result.
//
//   subject_worker::Client client;
//   subject_worker::Result r = client.cut("photo.jpg", "photo.png");
//   if (r.ok)
//     std::printf("%lld x %lld\n", (long long)r.width, (long long)r.height);
//   else if (!r.no_subject())  // or r.kind: ResultKind says what went wrong
//     std::fprintf(stderr, "%s\n", r.error.c_str());
//
// Threading rules:
// - A Client has no thread of its own and installs no signal handler. Every call runs
//   on the calling thread and blocks it until the worker answers, the timeout passes or
//   the worker dies.
// - One Client serves one request at a time and is not safe to call from two threads
//   at once. Use one Client per thread to run workers side by side (each Client has
//   its own worker process); a Client may be moved to another thread between calls.
// - Clients may be created and used concurrently from different threads: pipes are
//   made close-on-exec, so a worker started by one thread never holds another
//   worker's pipes open.
// - The client reaps its own child with waitpid(pid). A host that sets SIGCHLD to
//   SIG_IGN or reaps every child with waitpid(-1) takes that away; the client then
//   still works, but cannot tell how the worker ended.
// - Writing to a worker that has died would raise SIGPIPE; the client blocks SIGPIPE
//   on the calling thread for the length of each write and discards the pending
//   signal, so the host's own SIGPIPE handling is left as it was.

#ifndef SUBJECT_WORKER_CLIENT_H_
#define SUBJECT_WORKER_CLIENT_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace subject_worker {

// The worker's message for a picture in which it found no subject.
inline constexpr char kNoSubjectMessage[] = "No subject found in this photo.";

// What became of a request, as a program branches on it; the words for people are in
// Result::error. The client maps the worker's replies onto these in one place.
enum class ResultKind {
  kOk,
  // The worker refused the request (Result::refused is true):
  kCannotReadInput,    // "Could not open this image." (missing, not a picture, cut short)
  kNoSubject,          // "No subject found in this photo."
  kBadFrame,           // "Bad video frame.": the frame file is shorter than w x h x 4
  kOutOfMemory,        // "Out of memory.": no frame buffer could be made
  kCannotWriteOutput,  // a system error on the output path, or an output that names
                       // one of the worker's own streams
  kSystemError,        // any other refusal: a system error on another path (an
                       // unreadable frame file), or a reply with no reason
  // No answer came (Result::refused is false):
  kBadRequest,   // the request could not be sent (paths that are not valid UTF-8)
  kCannotStart,  // the worker was not found, could not be started, or was not ready
  kTimedOut,     // no reply within Options::request_timeout; the worker was stopped
  kWorkerDied,   // the worker died during the request, or wrote a line too long
  kBadReply,     // the worker's reply lacks "ok", or a cut-out's size
};

// A short name for `kind`, for logs ("no subject", "timed out").
const char* result_kind_name(ResultKind kind);

// The outcome of one request.
struct Result {
  // The worker did the job. `width` and `height` are the cut-out's size in pixels
  // (0 for a mask request).
  bool ok = false;
  std::int64_t width = 0;
  std::int64_t height = 0;

  // When !ok: what went wrong, in words a person can read. Programs branch on `kind`,
  // never on these words.
  std::string error;
  // When !ok: true when the worker itself refused the request (its reply said
  // "ok":false and `error` is its message, for example "Could not open this image."
  // or a system message naming the path); false when the client could not get an
  // answer at all (the worker could not be started, died, or did not answer in time).
  bool refused = false;
  ResultKind kind = ResultKind::kOk;

  // A failed result of `kind` with `message`; `refused` follows from the kind.
  static Result failure(ResultKind kind, std::string message);

  // The worker answered that the picture has no subject.
  bool no_subject() const { return kind == ResultKind::kNoSubject; }
  bool cannot_read_input() const { return kind == ResultKind::kCannotReadInput; }
  bool bad_frame() const { return kind == ResultKind::kBadFrame; }
  bool out_of_memory() const { return kind == ResultKind::kOutOfMemory; }
  bool cannot_write_output() const { return kind == ResultKind::kCannotWriteOutput; }
  bool timed_out() const { return kind == ResultKind::kTimedOut; }
  // The worker is gone (it died, did not answer, or never started); the client starts
  // another on the next request.
  bool worker_lost() const {
    return kind == ResultKind::kCannotStart || kind == ResultKind::kTimedOut ||
           kind == ResultKind::kWorkerDied;
  }
};

struct Options {
  // The subject-worker executable. Empty: "subject-worker" in the folder of the running
  // program (/proc/self/exe), or else the first one on PATH.
  std::string worker_path;
  // How long a freshly started worker may take to write its ready line.
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(30)};
  // How long one request may take, from sending it to its reply.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
};

// One worker process and the requests sent to it, one at a time.
//
// The worker is started on the first request (or by start()). If it cannot be started,
// dies, or does not answer within the timeout, that request's Result says so
// (ok == false, refused == false), the process is killed and reaped, and the next
// request starts a fresh worker. Replies are matched to requests by an id that the
// client chooses.
//
// A moved-from Client may only be destroyed or assigned to.
//
// Paths are sent as the absolute paths they name from the host's working directory at
// the time of the call. They must be valid UTF-8, as the protocol carries text.
class Client {
 public:
  explicit Client(Options options = {});
  // Closes the worker's stdin, lets it exit (killing it if it does not within a
  // second) and reaps it.
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the worker unless it is running, and waits for its ready line. Returns an
  // empty string when the worker is ready, or else why it is not.
  std::string start();

  // Cuts the subject of the picture at `input` into a PNG at `output`.
  Result cut(const std::string& input, const std::string& output);

  // Turns the raw BGRA frame (`width` x `height`, 4 bytes a pixel, rows packed) at
  // `input` into a mask of one byte a pixel at `output`.
  Result mask(const std::string& input, const std::string& output, std::int64_t width,
              std::int64_t height);

  // The running worker's process id, or -1 when none is running.
  pid_t pid() const;

  // Ends the running worker as the destructor does; the next request starts another.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The executable that Options{} would run, or an empty string when there is none: the
// first of subject-worker beside the running program, lib/subject-worker/subject-worker
// in the folder above the program's (where an installation puts it), and
// subject-worker on PATH.
std::string default_worker_path();

// The first subject-worker on PATH, or an empty string.
std::string worker_on_path();

}  // namespace subject_worker

#endif  // SUBJECT_WORKER_CLIENT_H_
