// What a Server holds while it runs, and the steps of a request through it. Private to
// serve/: server.h is the interface. The steps live in files of their own:
//   server.cc     starting and stopping, libmicrohttpd's callbacks, connection
//                 deadlines, requests in flight, the access log;
//   routing.cc    a request's headers: its route, the token, the method;
//   responses.cc  answers and errors, the page, the health check;
//   upload.cc     the body: limits, the upload file, the form, the job it becomes;
//   job_reply.cc  a finished job turned into the answer, on the worker's thread.
//
// Threads: libmicrohttpd calls every handler on its one polling thread; the reaper
// thread shuts down connections past their deadline; a pool thread runs finish_job
// while the request's connection is suspended.

#ifndef SUBJECT_WORKER_SERVE_SERVER_STATE_H_
#define SUBJECT_WORKER_SERVE_SERVER_STATE_H_

#include <microhttpd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "serve/metrics.h"
#include "serve/options.h"
#include "serve/page_assets.h"
#include "serve/pool.h"
#include "serve/request.h"
#include "serve/server.h"

namespace subject_serve {

constexpr size_t kPostBuffer = 64 << 10;   // the multipart parser's working buffer
constexpr size_t kMaxFields = 32;          // form fields other than "file"
constexpr size_t kMaxFieldBytes = 1 << 10;
constexpr std::uint64_t kDiscardAllowance = 16 << 20;  // see receive()

// A connection's deadline for the bytes it owes: the headers, or the body.
struct Watch {
  int fd = -1;
  bool armed = false;
  Clock::time_point deadline;
};

struct Server::State {
  Options options;
  std::string token;
  std::string folder;  // the private folder
  std::atomic<std::uint64_t> next_id{0};
  std::unique_ptr<Pool> pool;
  MHD_Daemon* daemon = nullptr;
  int port = 0;

  std::atomic<bool> draining{false};
  std::mutex flight_mutex;
  std::condition_variable flight_done;
  unsigned in_flight = 0;

  std::mutex watch_mutex;
  std::map<MHD_Connection*, Watch> watches;
  std::condition_variable reaper_wake;
  bool reaper_stop = false;
  std::thread reaper;
  std::atomic<unsigned> connections{0};

  Metrics metrics;

  // --- connection deadlines (server.cc) ------------------------------------------------
  // Arms `c`'s deadline; unwatch() disarms it. A connection not known is left alone.
  void watch(MHD_Connection* c, Clock::time_point deadline);
  void unwatch(MHD_Connection* c);
  // The reaper thread's loop, until reaper_stop.
  void reap();

  // --- requests in flight (server.cc): drain() waits until none is left --------------
  void flight_begin(Request& r);
  void flight_end(Request& r);  // once for a counted request; after that nothing

  // --- answers (responses.cc) ----------------------------------------------------------
  // Queues `response` (taking it; null gives MHD_NO) with the headers every answer
  // carries; `size` is what the log shows as sent.
  MHD_Result send(Request& r, unsigned status, MHD_Response* response,
                  std::uint64_t size);
  // A copy of `body` with its Content-Type; null when out of memory.
  MHD_Response* buffer_response(const std::string& body, const char* type);
  MHD_Result send_text(Request& r, unsigned status, const std::string& body,
                       const char* type);
  // {"error": message} and a line feed.
  static std::string error_json(const std::string& message);
  // Answers `status` with error_json(message), and `header` if given: at once, or
  // after the body when it is still to come (see responses.cc for when).
  MHD_Result send_error(Request& r, unsigned status, const std::string& message,
                        const char* header = nullptr, const std::string& value = {});
  MHD_Result not_allowed(Request& r, const char* allow);
  MHD_Result send_asset(Request& r, const PageAsset& asset);
  MHD_Result send_health(Request& r);
  // The answer finish_job prepared.
  MHD_Result answer(Request& r);
  std::string too_large_text() const;
  MHD_Result too_large(Request& r);

  // --- the handler (routing.cc) --------------------------------------------------------
  // libmicrohttpd's access handler for `r`: its headers, then each piece of its body,
  // then the end of the body, then (after a resume) its answer.
  MHD_Result handle(Request& r, const char* method, const char* upload, size_t* size);
  // The headers: route, limits, token and method, then the route's own start.
  MHD_Result begin(Request& r, const char* method);
  // A query argument of `r`, or null.
  const char* query(Request& r, const char* key);

  // --- the body (upload.cc) ------------------------------------------------------------
  // Checks the parameters and opens the upload's file (and form parser).
  MHD_Result begin_upload(Request& r);
  // Keeps the first error found for `r`, answered once the body has been read.
  void fail(Request& r, unsigned status, std::string message);
  // Appends to the upload's file; a write error becomes the request's error.
  bool store(Request& r, const char* data, size_t size);
  // libmicrohttpd's post processor callback; `cls` is the Request.
  static MHD_Result form_field(void* cls, MHD_ValueKind, const char* key, const char*,
                               const char*, const char*, const char* data,
                               uint64_t offset, size_t size);
  MHD_Result receive(Request& r, const char* data, size_t size);
  // The whole body is in: checks the upload and submits its job, suspending `r`.
  MHD_Result finish_body(Request& r);

  // --- the job's outcome (job_reply.cc) ------------------------------------------------
  // On the worker's thread: turns the job's outcome into the answer, then resumes the
  // connection, after which the Request is not touched there again.
  void finish_job(Request& r, Job& job);
  // All of the file at `path` appended to `bytes`; false with `error` set if not.
  static bool read_file(const std::string& path, std::string& bytes, std::string& error);

  // --- completion, log, metrics (server.cc) --------------------------------------------
  // Logs `r`, counts it and deletes it.
  void completed(Request* r, MHD_RequestTerminationCode code);

  // --- libmicrohttpd's callbacks (server.cc); `cls` is the State ---------------------
  static void* on_request_line(void* cls, const char* uri, MHD_Connection* connection);
  static MHD_Result on_request(void* cls, MHD_Connection*, const char*,
                               const char* method, const char*, const char* upload,
                               size_t* size, void** con_cls);
  static void on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                           MHD_RequestTerminationCode code);
  static void on_connection(void* cls, MHD_Connection* connection, void**,
                            MHD_ConnectionNotificationCode code);
  static void on_log(void*, const char* format, va_list args);
};

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_SERVER_STATE_H_
