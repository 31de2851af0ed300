// The connections subject-serve has open, each with its deadline for the bytes it owes
// (the headers, or the body). A reaper thread shuts down those past their deadline,
// and tells when a client waiting for a job's answer has gone (libmicrohttpd does not
// look at a suspended connection).

#ifndef SUBJECT_WORKER_SERVE_CONNECTIONS_H_
#define SUBJECT_WORKER_SERVE_CONNECTIONS_H_

#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <functional>
#include <mutex>
#include <thread>

namespace subject_serve {

class Connections {
 public:
  using Clock = std::chrono::steady_clock;

  Connections() = default;
  // Stops the reaper.
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Starts the reaper thread. `limit`: connections open at once. One more is let in,
  // and then the one idle the longest (no request under way) is closed to make room,
  // so that a server full of idle connections still takes new clients (and health
  // checks). See opened().
  void start(unsigned limit);

  // What libmicrohttpd is to be told: the limit, with the room for one more.
  unsigned daemon_limit() const { return limit_ + 1; }

  // libmicrohttpd's notices: `c` opened, armed with `deadline`; `c` closed; a request
  // on `c` began, or ended.
  void opened(MHD_Connection* c, Clock::time_point deadline);
  void closed(MHD_Connection* c);
  void request_began(MHD_Connection* c);
  void request_ended(MHD_Connection* c);
  unsigned open() const { return open_.load(); }

  // Arms `c`'s deadline; unwatch() disarms it. A connection not known is left alone.
  void watch(MHD_Connection* c, Clock::time_point deadline);
  void unwatch(MHD_Connection* c);

  // While `c` waits for its answer: `gone` is called once, on the reaper's thread,
  // if its client closes or resets the connection. release() ends the wait.
  void hold(MHD_Connection* c, std::function<void()> gone);
  void release(MHD_Connection* c);

 private:
  struct Watch {
    int fd = -1;
    bool armed = false;
    Clock::time_point deadline;
    std::function<void()> gone;
    bool idle = true;               // no request under way
    Clock::time_point idle_since;
  };
  void reap();

  unsigned limit_ = 0;
  std::mutex mutex_;
  std::map<MHD_Connection*, Watch> watches_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread reaper_;
  std::atomic<unsigned> open_{0};
};

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_CONNECTIONS_H_
