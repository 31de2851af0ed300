// A fixed set of subject-worker processes behind a bounded queue of jobs.

#ifndef SUBJECT_WORKER_SERVE_POOL_H_
#define SUBJECT_WORKER_SERVE_POOL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/file_descriptor.h"
#include "subject_worker/client.h"

namespace subject_serve {

struct Job {
  enum class Kind { kCut, kMask };
  Kind kind = Kind::kCut;
  std::string input;   // a file in the service's private folder
  std::string output;  // where the worker writes
  std::int64_t width = 0, height = 0;  // kMask only
  // Past it, a job still in the queue is answered without being run.
  std::chrono::steady_clock::time_point deadline;

  // Filled in before `then` is called.
  subject_worker::Result result;
  bool expired = false;  // waited in the queue past its deadline

  // Set by Pool::cancel: nobody waits for the outcome any more.
  std::atomic<bool> cancelled{false};

  // Called on the worker's thread once the job is done (or expired); the job's owner
  // keeps the Job alive until then.
  std::function<void(Job&)> then;
};

class Pool {
 public:
  // Starts `workers` threads, each with its worker process, started at once.
  Pool(unsigned workers, unsigned queue_limit, subject_worker::Options worker_options);
  // Runs the jobs still queued, then ends the workers.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues `job`, or returns false when the queue is full (the job is not taken).
  // The pool holds the pointer until job->then has run.
  bool submit(std::shared_ptr<Job> job);

  // Nobody waits for `job` any more: a queued job is not run, and a running one has
  // its worker killed (and started again). `then` is still called. Thread-safe.
  void cancel(Job& job);

  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
  unsigned queue_limit() const { return queue_limit_; }
  unsigned queued() const;
  unsigned busy() const { return busy_.load(); }
  // Workers whose process is running and has said it is ready.
  unsigned ready() const { return ready_.load(); }
  // Workers started again after dying or timing out.
  std::uint64_t restarts() const { return restarts_.load(); }

 private:
  // A worker thread's job while it runs, and a pidfd of its worker process (-1 if
  // none), so that cancel() signals that very process and never one that took its
  // number after it was reaped.
  struct Running {
    Job* job = nullptr;
    subject_worker::FileDescriptor pidfd;
    bool killed = false;
  };

  void run(unsigned index);

  const unsigned queue_limit_;
  const subject_worker::Options worker_options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::atomic<unsigned> busy_{0};
  std::atomic<unsigned> ready_{0};
  std::atomic<std::uint64_t> restarts_{0};
  std::vector<Running> running_;  // by thread; under mutex_
  std::vector<std::thread> threads_;
};

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_POOL_H_
