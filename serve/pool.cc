#include "serve/pool.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace subject_serve {

Pool::Pool(unsigned workers, unsigned queue_limit, subject_worker::Options worker_options)
    : queue_limit_(queue_limit),
      worker_options_(std::move(worker_options)),
      running_(workers) {
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this, i] { run(i); });
}

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool Pool::submit(std::shared_ptr<Job> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A job waits only while every worker is busy: the queue's limit counts those
    // that wait, not those being run.
    if (queue_.size() >= queue_limit_ + (workers() - busy_.load())) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void Pool::cancel(Job& job) {
  job.cancelled.store(true);
  std::lock_guard<std::mutex> lock(mutex_);
  for (Running& running : running_) {
    if (running.job != &job || !running.pidfd || running.killed) continue;
    running.killed =
        ::syscall(SYS_pidfd_send_signal, running.pidfd.get(), SIGKILL, nullptr, 0) == 0;
  }
}

unsigned Pool::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<unsigned>(queue_.size());
}

void Pool::run(unsigned index) {
  subject_worker::Client client(worker_options_);
  bool alive = false;
  auto start = [&] {
    std::string why = client.start();
    alive = why.empty();
    if (alive)
      ready_.fetch_add(1);
    else
      std::fprintf(stderr, "subject-serve: worker %u did not start: %s\n", index,
                   why.c_str());
  };
  start();
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
      busy_.fetch_add(1);
    }
    bool ran = false, killed = false;
    if (std::chrono::steady_clock::now() > job->deadline) {
      job->expired = true;
    } else if (!job->cancelled.load()) {
      ran = true;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const pid_t pid = client.pid();
        running_[index] = Running{
            job.get(),
            subject_worker::FileDescriptor(
                pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1),
            false};
      }
      job->result = job->kind == Job::Kind::kCut
                        ? client.cut(job->input, job->output)
                        : client.mask(job->input, job->output, job->width, job->height);
      std::lock_guard<std::mutex> lock(mutex_);
      killed = running_[index].killed;
      running_[index] = Running{};
    }
    // A worker killed by cancel() just after it answered is still to be reaped.
    if (killed) client.stop();
    const bool lost = killed || (ran && !job->result.ok && !job->result.refused);
    if (lost && alive) {
      // The client killed and reaped the worker (it died or did not answer in time).
      alive = false;
      ready_.fetch_sub(1);
    }
    // Free before the answer goes out, so that whoever reads the answer and then the
    // metrics sees the worker idle.
    busy_.fetch_sub(1);
    job->then(*job);
    job.reset();
    if (!alive) {
      restarts_.fetch_add(1);
      start();
    }
  }
  if (alive) ready_.fetch_sub(1);
}

}  // namespace subject_serve
